// corvena-recorder: reads commands on standard input, writes JSON event lines on standard
// output, and exits with status 0.

#include "platform/audio/pulse/pulse_audio_platform.h"
#include "platform/audio/pulse/pulse_process_audio.h"
#include "platform/audio/sim/scenario.h"
#include "platform/audio/sim/sim_process_audio.h"
#include "platform/runtime/real/real_runtime.h"
#include "recorder/activity-bridge/activity_bridge.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder_program.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

// The analyzer of a session: the program CORVENA_ACTIVITY_ANALYZER_PATH names, read at every
// start, else the one installed with the recorder, found from the executable the kernel ran
// (the command line's first word need not be a path to it).
recorder::ActivityFeedFactory activityBridges(runtime::Runtime& runtime,
                                              recorder::EventSink& events) {
  return [&runtime, &events](const std::string& audioPath,
                             bool previewOnly) -> std::shared_ptr<recorder::ActivityFeed> {
    const char* override = std::getenv("CORVENA_ACTIVITY_ANALYZER_PATH");
    std::error_code ignored;
    const auto analyzer = recorder::chooseAnalyzerExecutable(
        override != nullptr ? std::optional<std::string>(override) : std::nullopt,
        std::filesystem::read_symlink("/proc/self/exe", ignored).string());
    if (!analyzer) return nullptr;
    return recorder::ActivityBridge::create(runtime, events, {audioPath, previewOnly, *analyzer});
  };
}

// The simulated world named by CORVENA_SIM_AUDIO_SCENARIO (tests and demos without sound
// hardware), else the machine's audio through its sound server.
std::shared_ptr<audio::AudioPlatform> makeAudioPlatform(runtime::Runtime& runtime) {
  const auto scenario = audio::sim::scenarioPathFromEnvironment();
  if (!scenario) return audio::pulse::makePulseAudioPlatform(runtime);
  auto load = audio::sim::loadScenarioFile(runtime, *scenario);
  if (!load.world) {
    std::fprintf(stderr, "corvena-recorder: %s: %s\n", scenario->c_str(), load.error.c_str());
    ::_exit(2);
  }
  return load.world;
}

// In the simulated world no process uses audio; else the sound server's streams.
std::shared_ptr<audio::ProcessAudio> makeProcessAudio(runtime::Runtime& runtime) {
  if (audio::sim::scenarioPathFromEnvironment())
    return std::make_shared<audio::sim::SimProcessAudio>();
  return audio::pulse::makePulseProcessAudio(runtime);
}

}  // namespace

int main() {
  // A reader of our output that goes away must not kill the recorder mid-session.
  std::signal(SIGPIPE, SIG_IGN);

  runtime::RealRuntime runtime;
  recorder::LineEventChannel events(stdout);
  const auto audioPlatform = makeAudioPlatform(runtime);
  recorder::RecorderProgram program(runtime, events, *audioPlatform, sourceActivityMode, endProcess,
                                    activityBridges(runtime, events), makeProcessAudio(runtime));
  program.announceReady();
  recorder::runCommandReader(program, stdin);
  endProcess();
}
