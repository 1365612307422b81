#pragma once
// The recorder process: its process-wide objects, built once in a fixed order, and the
// command reader that turns each input line into a dispatcher call.

#include "platform/audio/audio_platform.h"
#include "platform/audio/process_audio.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/control/command_dispatcher.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder.h"
#include "recorder/meeting/meeting_detector.h"
#include "recorder/microphone/audio_route_observer.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

namespace corvena::recorder {

// Built and driven on the reading thread; the objects it owns live for the whole process.
class RecorderProgram {
 public:
  // Without `startActivityFeed`, sessions record without activity analysis; without
  // `processAudio`, "DETECT" finds no meetings.
  RecorderProgram(runtime::Runtime& runtime, EventSink& events, audio::AudioPlatform& audio,
                  std::function<std::string()> sourceActivityMode, std::function<void()> endProcess,
                  ActivityFeedFactory startActivityFeed = {},
                  std::shared_ptr<audio::ProcessAudio> processAudio = nullptr);

  // Emits "ready"; the process then feeds every input line to handleLine.
  void announceReady();
  // Parses one line (its line ending included or not) and acts on it; invalid lines, and lines
  // that are not UTF-8, are ignored without output.
  void handleLine(std::string_view line);

  RecorderCommandDispatcher& controller() { return controller_; }
  Recorder& recorder() { return *rec_; }
  AudioRouteObserver& routeObserver() { return *routeObserver_; }

 private:
  EventSink& events_;
  audio::SystemAudioPermission& permission_;

  // Process-wide objects in the order they must be built.
  std::shared_ptr<runtime::SerialQueue> recorderControlQueue_;
  std::shared_ptr<runtime::SerialQueue> micRebuildReadinessQueue_;
  std::shared_ptr<runtime::SerialQueue> micEngineRetirementQueue_;
  RecorderActivityState recorderActivity_;
  RecorderDeviceRouteState recorderDeviceRouteState_;
  const std::shared_ptr<AudioRouteObserver> routeObserver_;
  const std::shared_ptr<audio::ProcessAudio> processAudio_;
  const std::shared_ptr<MeetingDetector> meetingDetector_;  // null without process audio
  const std::shared_ptr<Recorder> rec_;
  RecorderCommandDispatcher controller_;
};

// Reads lines from `in` until it ends, feeding each to the program.
void runCommandReader(RecorderProgram& program, std::FILE* in);

}  // namespace corvena::recorder
