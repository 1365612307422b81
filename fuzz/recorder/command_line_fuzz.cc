// Arbitrary bytes as the recorder's standard input, one command per line, run in virtual time
// on a simulated microphone. For every input:
// - a line whose first token is not a command word produces no output at all;
// - every event the recorder answers with reaches the output as one line of valid JSON (an
//   event the channel cannot write is an answer lost);
// - a "done" that names a file names the file that was recorded, and no file is left behind
//   that no "done" named;
// - QUIT, sent after the input, ends the process.
// Each line takes 100 ms of virtual time (a blank line is a pause). The commands really run,
// so a START records; every path it names is kept inside a scratch directory (its "/" become
// "_"), which is emptied after each input.

#include "common/event.h"
#include "fuzz/scratch_directory.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/command_line.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder_program.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace corvena;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kBetweenLines = 100ms;
constexpr auto kQuitLimit = 20s;

bool isCommandWord(const std::string& word) {
  static const std::set<std::string> words = {"START",
                                              "STOP",
                                              "CANCEL",
                                              "PAUSE",
                                              "RESUME",
                                              "SWITCH",
                                              "MIC_ON",
                                              "MIC_OFF",
                                              "SYSAUDIO_ON",
                                              "SYSAUDIO_OFF",
                                              "MIC_REPAIR",
                                              "SYSAUDIO_REPAIR",
                                              "HEALTH_SCOPE",
                                              "DETECT",
                                              "QUIT",
                                              "SYSAUDIO_STATUS",
                                              "SYSAUDIO_REQUEST",
                                              "PCM",
                                              "PCM_V2"};
  return words.count(word) != 0;
}

const fs::path& scratchDirectory() {
  return fuzzing::scratchDirectory("command-line-fuzz");
}

void emptyScratchDirectory() {
  for (const auto& entry : fs::directory_iterator(scratchDirectory())) fs::remove_all(entry.path());
}

// The line with a START's path moved into the scratch directory; other lines unchanged.
std::string confined(std::string_view line) {
  const std::string_view body = recorder::stripLineEnding(line);
  const auto tokens = recorder::tokenizeCommandLine(body);
  if (tokens.size() != 3 || tokens[0] != "START") return std::string(line);
  std::string name = tokens[2];
  std::replace(name.begin(), name.end(), '/', '_');
  return "START " + tokens[1] + " " + (scratchDirectory() / "").string() + name +
         std::string(line.substr(body.size()));
}

// Writes every event through the process's own event channel into memory, and checks what a
// "done" reports while the file is still there.
class CheckedOutput final : public recorder::EventSink {
 public:
  CheckedOutput() : out_(::open_memstream(&buffer_, &size_)), channel_(out_) {}
  ~CheckedOutput() override {
    std::fclose(out_);
    std::free(buffer_);
  }
  void emit(const Event& event) override {
    ++emitted;
    checkDone(event);
    channel_.emit(event);
  }
  // Every event emitted is exactly one line of the output, a JSON object with its name.
  void checkLines() {
    std::fflush(out_);
    const std::string_view text(buffer_, size_);
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      if (end == std::string_view::npos) std::abort();  // a line left unfinished
      const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (line.is_discarded() || !line.is_object() || !line.contains("event") ||
          !line["event"].is_string()) {
        std::abort();
      }
      ++lines;
      start = end + 1;
    }
    if (lines != emitted) std::abort();  // an answer was lost
  }
  // Every file in the scratch directory is one a "done" reported.
  void checkNothingLeftBehind() const {
    for (const auto& entry : fs::directory_iterator(scratchDirectory())) {
      if (reported_.count(entry.path().string()) == 0) std::abort();
    }
  }
  size_t emitted = 0;

 private:
  void checkDone(const Event& event) {
    if (!event.is_object() || event.value("event", "") != "done") return;
    const auto path = event.find("path");
    if (path == event.end() || !path->is_string()) std::abort();
    const auto& text = path->get_ref<const std::string&>();
    if (text.empty()) return;
    if (text.find('\0') != std::string::npos || !fs::is_regular_file(text)) std::abort();
    reported_.insert(text);
  }

  std::set<std::string> reported_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* out_;
  recorder::LineEventChannel channel_;
};

std::shared_ptr<audio::sim::SimAudioWorld> worldWithAMicrophone(runtime::Runtime& runtime) {
  auto world = audio::sim::SimAudioWorld::create(runtime);
  audio::sim::SimDevice mic;
  mic.id = 1;
  mic.uid = "fuzz-mic";
  mic.format = {48'000, 1, audio::SampleKind::float32, false};
  mic.waveform = audio::sim::Waveform::tone(440, 0.5);
  world->addDevice(mic);
  world->setDefaultDevice(audio::DefaultDeviceRole::input, mic.id);
  return world;
}

void runInput(std::string_view input) {
  runtime::SimRuntime runtime;
  CheckedOutput output;
  const auto world = worldWithAMicrophone(runtime);
  bool ended = false;
  recorder::RecorderProgram program(
      runtime, output, *world, [] { return std::string(); }, [&ended] { ended = true; });
  program.announceReady();

  for (size_t start = 0; start < input.size() && !ended;) {
    const size_t newline = input.find('\n', start);
    const size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
    const std::string_view line = input.substr(start, end - start);
    start = end;

    const size_t before = output.emitted;
    program.handleLine(confined(line));
    const auto tokens = recorder::tokenizeCommandLine(recorder::stripLineEnding(line));
    if ((tokens.empty() || !isCommandWord(tokens[0])) && output.emitted != before) std::abort();
    runtime.runFor(kBetweenLines);
  }
  if (!ended) {
    program.handleLine("QUIT\n");
    if (!runtime.runUntil([&ended] { return ended; }, kQuitLimit)) std::abort();
  }
  output.checkLines();
  output.checkNothingLeftBehind();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runInput(std::string_view(reinterpret_cast<const char*>(data), size));
  emptyScratchDirectory();
  return 0;
}
