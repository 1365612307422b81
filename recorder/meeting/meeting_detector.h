#pragma once
// Tells the host when a meeting application starts or stops using audio, so that it can offer
// or keep a recording; it never starts or stops one itself. Every 2 s it reads which processes
// run audio input and output, resolves the ones that record to meeting providers, keeps one
// provider as the active meeting and reports changes. An end is reported only after a grace
// period on a settled audio route, since switching a headset makes applications drop and
// reopen the microphone.
//
// The detector composes three parts that share its queue: the presence (the sampler, who
// records, the active meeting), the route migration (whether a gone provider's meeting has
// ended, with the providers' route rules) and the WeChat call watcher. Each owns its state and
// reaches the others through their methods; the detector glues one snapshot through them.

#include "platform/audio/process_audio.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/meeting/meeting_presence.h"
#include "recorder/meeting/meeting_provider_resolver.h"
#include "recorder/meeting/meeting_queue.h"
#include "recorder/meeting/meeting_route_migration.h"
#include "recorder/meeting/meeting_snapshot.h"
#include "recorder/meeting/wechat_call_watcher.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace corvena::recorder {

// What a test may read of the detector's state.
struct MeetingDetectorStatus {
  bool running = false;
  std::optional<MeetingProvider> active;
  PresencePhase phase = PresencePhase::idle;
  std::set<MeetingProvider> notifiedProviders;
  uint64_t observedRouteGeneration = 0;
  bool graceScheduled = false;
};

// Every operation runs on the serial queue "meeting.detect"; the public calls only post to it
// and may come from any thread. Work posted or delayed on it does nothing once the detector is
// gone.
class MeetingDetector {
 public:
  static std::shared_ptr<MeetingDetector> create(runtime::Runtime& runtime,
                                                 audio::ProcessAudio& processAudio,
                                                 RecorderDeviceRouteState& routeState,
                                                 RecorderActivityState& recorderActivity,
                                                 EventSink& events);

  void start();
  void stop();
  // The audio route changed: sample now and once more 500 ms later.
  void routeChanged();
  // The recorder rebuilt the system-audio capture of a meeting recording after its device was lost.
  void noteSystemAudioMigration();

  // Waits for the detector's queue and reads its state.
  MeetingDetectorStatus status();

 private:
  MeetingDetector(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                  RecorderDeviceRouteState& routeState, RecorderActivityState& recorderActivity,
                  EventSink& events);

  void startOnQueue();
  void stopOnQueue();
  void tick();
  void finishAudioSnapshot(const MeetingAudioSnapshot& snapshot, WeChatObservation wechat,
                           int64_t nowMs);
  void followPresence(const MeetingAudioSnapshot& snapshot, const PresenceOutcome& outcome);

  runtime::Runtime& runtime_;
  MeetingQueue queue_;
  const MeetingProviderResolver providerResolver_;
  MeetingPresence presence_;
  MeetingRouteMigration routeMigration_;
  WeChatCallWatcher callWatcher_;
};

}  // namespace corvena::recorder
