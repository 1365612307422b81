// corvena-recorder: reads commands on standard input, writes JSON event lines on standard
// output, and exits with status 0.

#include "platform/audio/logind_keep_awake.h"
#include "platform/audio/sim/scenario.h"
#include "platform/audio/system_audio_permission.h"
#include "platform/runtime/real/real_runtime.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder_program.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace corvena;

// Ends the process at once with status 0: the recorder's threads may still be running, so no
// static destructors are run.
[[noreturn]] void endProcess() {
  std::fflush(stdout);
  ::_exit(0);
}

std::string sourceActivityMode() {
  const char* value = std::getenv("CORVENA_SOURCE_ACTIVITY_MODE");
  return value != nullptr ? value : "";
}

// The machine's audio: the Linux consent answer and the logind keep-awake. This build has no
// sound-server backend yet, so capture sees a world without any input device, and starts fail
// for want of a usable input format.
class MachineAudioPlatform final : public audio::AudioPlatform {
 public:
  explicit MachineAudioPlatform(runtime::Runtime& runtime)
      : noDevices_(audio::sim::SimAudioWorld::create(runtime)) {}
  std::shared_ptr<audio::CaptureEngine> makeCaptureEngine() override {
    return noDevices_->makeCaptureEngine();
  }
  audio::Hardware& hardware() override { return noDevices_->hardware(); }
  audio::SystemAudioPermission& systemAudioPermission() override { return permission_; }
  audio::KeepAwake& keepAwake() override { return keepAwake_; }

 private:
  std::shared_ptr<audio::sim::SimAudioWorld> noDevices_;
  audio::LinuxSystemAudioPermission permission_;
  audio::LogindKeepAwake keepAwake_;
};

// The simulated world named by CORVENA_SIM_AUDIO_SCENARIO (tests and demos without sound
// hardware), else the machine's audio.
std::shared_ptr<audio::AudioPlatform> makeAudioPlatform(runtime::Runtime& runtime) {
  const auto scenario = audio::sim::scenarioPathFromEnvironment();
  if (!scenario) return std::make_shared<MachineAudioPlatform>(runtime);
  auto load = audio::sim::loadScenarioFile(runtime, *scenario);
  if (!load.world) {
    std::fprintf(stderr, "corvena-recorder: %s: %s\n", scenario->c_str(), load.error.c_str());
    ::_exit(2);
  }
  return load.world;
}

}  // namespace

int main() {
  // A reader of our output that goes away must not kill the recorder mid-session.
  std::signal(SIGPIPE, SIG_IGN);

  runtime::RealRuntime runtime;
  recorder::LineEventChannel events(stdout);
  const auto audioPlatform = makeAudioPlatform(runtime);
  recorder::RecorderProgram program(runtime, events, *audioPlatform, sourceActivityMode,
                                    endProcess);
  program.announceReady();
  recorder::runCommandReader(program, stdin);
  endProcess();
}
