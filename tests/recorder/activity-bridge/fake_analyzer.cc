// A stand-in for the activity analyzer that the bridge tests start in its place. Its first
// argument is a JSON script; the arguments after it are the ones the bridge passed:
//
// {
//   "record": "path",          every byte read from standard input, as received
//   "arguments": "path",       the bridge's arguments, one per line
//   "pidFile": "path",         this process's id
//   "ignoreTerm": false,       ignore the polite termination request
//   "readInput": true,         false: never read standard input
//   "pipeBytes": 1048576,      grows the input pipe before the pid file is written, so blocks
//                              larger than a default pipe never wait for this process to be
//                              scheduled (a busy machine would miss the bridge's write deadline)
//   "readOnceClosed": false,   read standard input only once the bridge has closed it, as an
//                              analyzer that fell behind (the pipe fills up meanwhile)
//   "stopAfterChunks": 3,      stop reading after this many chunks
//   "lines": "text",           written to the lines file (activity path + "l.tmp")
//   "document": "text",        written to the activity path
//   "cleanDocument": false,    file mode: a complete, not partial document for the finish's
//                              duration; stdout mode: one silence segment and the document line
//   "stdout": "text",          written to standard output
//   "then": "exit",            "exit", "kill" (SIGKILL itself) or "hang"
//   "exitStatus": 0
// }

#include "analyzer/frame_format.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

bool readExact(uint8_t* out, size_t length) {
  while (length > 0) {
    const ssize_t n = ::read(STDIN_FILENO, out, length);
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

struct Received {
  bool finished = false;
  uint64_t durationFrames = 0;
};

// Reads messages until the finish, the end of input, or `stopAfterChunks` chunks.
Received readStream(std::ofstream* record, long stopAfterChunks) {
  Received received;
  for (long chunks = 0; stopAfterChunks < 0 || chunks < stopAfterChunks;) {
    std::vector<uint8_t> message(corvena::activity::kFrameHeaderBytes);
    size_t length = 0;
    if (!readExact(message.data(), message.size()) ||
        !corvena::activity::FrameMessageByteLength(message.data(), &length)) {
      break;
    }
    message.resize(length);
    const bool complete = readExact(message.data() + 32, length - 32);
    if (record)
      record->write(reinterpret_cast<const char*>(message.data()), complete ? length : 32);
    if (record) record->flush();
    corvena::activity::FrameMessage decoded;
    if (!complete || !corvena::activity::DecodeFrameMessage(message, &decoded)) break;
    if (decoded.finish) {
      received = {true, decoded.durationFrames};
      break;
    }
    ++chunks;
  }
  return received;
}

// Returns once every writer of standard input has closed it; what they wrote is still unread.
void waitForInputToClose() {
  pollfd input{STDIN_FILENO, 0, 0};  // the end of the writers is reported without asking
  while ((input.revents & POLLHUP) == 0) {
    if (::poll(&input, 1, -1) < 0) input.revents = 0;
  }
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

json cleanDocument(uint64_t durationFrames, bool withSegments) {
  json segments = json::array();
  if (withSegments && durationFrames > 0) {
    segments.push_back({{"startFrame", 0}, {"endFrame", durationFrames}, {"activity", "silence"}});
  }
  return {{"schemaVersion", 1},
          {"sampleRate", 16000},
          {"frameSamples", 320},
          {"durationFrames", durationFrames},
          {"analysis", {{"partial", false}, {"droppedFrames", 0}}},
          {"segments", segments}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream scriptFile(argv[1]);
  const json script = json::parse(scriptFile);
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const bool stdoutMode = arguments.size() == 1 && arguments[0] == "--activity-stdout";
  const std::string activityPath = arguments.size() == 2 ? arguments[1] : "";

  if (script.value("ignoreTerm", false)) std::signal(SIGTERM, SIG_IGN);
  if (script.contains("pipeBytes"))
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, script["pipeBytes"].get<int>());
  if (script.contains("pidFile")) {
    // Renamed into place, so a reader never finds the file without the whole number in it.
    const std::string pidFile = script["pidFile"];
    writeText(pidFile + ".tmp", std::to_string(::getpid()));
    std::rename((pidFile + ".tmp").c_str(), pidFile.c_str());
  }
  if (script.contains("arguments")) {
    std::string text;
    for (const auto& a : arguments) text += a + "\n";
    writeText(script["arguments"], text);
  }

  Received received;
  if (script.value("readOnceClosed", false)) waitForInputToClose();
  if (script.value("readInput", true)) {
    std::ofstream record;
    if (script.contains("record"))
      record.open(script["record"].get<std::string>(), std::ios::binary);
    received =
        readStream(record.is_open() ? &record : nullptr, script.value("stopAfterChunks", -1L));
  }

  if (script.contains("lines")) writeText(activityPath + "l.tmp", script["lines"]);
  if (script.contains("document")) writeText(activityPath, script["document"]);
  if (script.value("cleanDocument", false) && received.finished) {
    if (stdoutMode) {
      if (received.durationFrames > 0) {
        std::printf("%s\n", json({{"startFrame", 0},
                                  {"endFrame", received.durationFrames},
                                  {"activity", "silence"}})
                                .dump()
                                .c_str());
      }
      std::printf("%s\n", cleanDocument(received.durationFrames, false).dump().c_str());
    } else {
      writeText(activityPath, cleanDocument(received.durationFrames, true).dump() + "\n");
    }
  }
  if (script.contains("stdout")) std::fputs(script["stdout"].get<std::string>().c_str(), stdout);
  std::fflush(stdout);

  const std::string then = script.value("then", "exit");
  if (then == "kill") std::raise(SIGKILL);
  if (then == "hang") {
    for (;;) ::pause();
  }
  return script.value("exitStatus", 0);
}
