// Arbitrary bytes as one command line: the reader must never crash, and a line whose first
// token is not a command word must produce no output at all.

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/command_line.h"
#include "recorder/control/recorder_program.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using namespace corvena;

class CountingSink final : public recorder::EventSink {
 public:
  void emit(const Event&) override { ++count; }
  int count = 0;
};

bool isCommandWord(const std::string& word) {
  static const std::set<std::string> words = {
      "START", "STOP", "CANCEL", "PAUSE", "RESUME", "SWITCH", "MIC_ON", "MIC_OFF",
      "SYSAUDIO_ON", "SYSAUDIO_OFF", "MIC_REPAIR", "SYSAUDIO_REPAIR", "HEALTH_SCOPE", "DETECT",
      "QUIT", "SYSAUDIO_STATUS", "SYSAUDIO_REQUEST", "PCM", "PCM_V2"};
  return words.count(word) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  runtime::SimRuntime runtime;
  CountingSink events;
  const auto world = audio::sim::SimAudioWorld::create(runtime);
  recorder::RecorderProgram program(runtime, events, *world, [] { return std::string(); },
                                    [] { std::abort(); });
  // Only the reading thread's part runs: the queued recorder work is never executed, so no
  // file named by a fuzzed path is ever created.
  program.handleLine(line);

  const auto tokens = recorder::tokenizeCommandLine(recorder::stripLineEnding(line));
  if ((tokens.empty() || !isCommandWord(tokens[0])) && events.count != 0) std::abort();
  return 0;
}
