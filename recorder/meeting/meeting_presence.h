#pragma once
// Which meeting providers use the microphone, and which of them is the active meeting. Samples
// the processes' audio every 2 s (and soon after a capture starts while no meeting is active),
// reports who records ("micUsers"), announces a provider that starts a meeting and ends the
// active one when another provider has taken the microphone over. Whether a gone provider's
// meeting has ended is the route migration's decision, which this part reports as an absence.

#include "platform/audio/process_audio.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/meeting/incomplete_snapshot_hold.h"
#include "recorder/meeting/meeting_provider_resolver.h"
#include "recorder/meeting/meeting_queue.h"
#include "recorder/meeting/meeting_snapshot.h"
#include "recorder/meeting/wechat_meeting_policy.h"
#include "recorder/microphone/device_route_state.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace corvena::recorder {

// What a snapshot decided about the active meeting, for the route migration.
struct PresenceOutcome {
  enum class Kind {
    // WeChat's call is judged by its own evidence: nothing to decide here.
    undecided,
    // No provider and no active meeting.
    idle,
    // `provider` is kept or became the active meeting; `previous` was active before.
    present,
    // The active `provider` is gone and no other provider records; `complete`: the snapshot
    // counts towards its absence.
    absent,
  };
  Kind kind = Kind::undecided;
  MeetingProvider provider = MeetingProvider::zoom;
  std::optional<MeetingProvider> previous;
  bool complete = false;
};

// Runs on the detector's queue (asserted); its fields are confined to it.
class MeetingPresence {
 public:
  static constexpr runtime::Nanos kSamplingPeriod = std::chrono::seconds(2);

  // `sample` takes one whole snapshot (the detector's); `processesChanged` hears of every
  // change of the processes' audio, on the queue.
  struct Hooks {
    std::function<void()> sample;
    std::function<void()> processesChanged;
  };

  MeetingPresence(runtime::Runtime& runtime, const MeetingQueue& queue,
                  audio::ProcessAudio& processAudio, RecorderDeviceRouteState& routeState,
                  RecorderActivityState& recorderActivity, EventSink& events,
                  const MeetingProviderResolver& resolver, Hooks hooks);

  // The sampler: the 2 s timer and the process listener.
  void startSampling();
  void stopSampling();
  bool isSampling() const;

  // Reads which processes run audio now.
  MeetingAudioSnapshot read() const;
  // The presence logic of one snapshot, with WeChat's presence as its policy says.
  PresenceOutcome handleSnapshot(const MeetingAudioSnapshot& snapshot,
                                 std::optional<WeChatMeetingPolicy::Presence> wechatPresence);

  std::optional<MeetingProvider> active() const;
  const std::set<MeetingProvider>& notifiedProviders() const;
  // The meeting ended after its grace period: everything is forgotten, so a provider still
  // recording is announced again.
  void forgetMeeting();
  // The active call of `provider` ended on its own evidence; the others stay noted.
  void endCall(MeetingProvider provider);
  // The detector stopped: the meeting is forgotten without an end.
  void reset();

  // The identity of one process, as the resolver sees it.
  static MeetingProcessIdentity processIdentity(const audio::AudioProcess& process);

 private:
  void handleProcessAudioChange(audio::ProcessAudioChange change);
  void reportMicUsers(const std::set<std::string>& micUsers);
  std::set<MeetingProvider> presentProviders(
      const MeetingAudioSnapshot& snapshot,
      std::optional<WeChatMeetingPolicy::Presence> wechatPresence) const;
  void countNotifiedAbsences(const std::set<MeetingProvider>& present, bool complete);
  bool countsAsComplete(const MeetingAudioSnapshot& snapshot,
                        const std::set<MeetingProvider>& present);
  void reportIncompleteSnapshot(const MeetingAudioSnapshot& snapshot, MeetingProvider provider);
  std::optional<MeetingProvider> chooseProvider(const std::set<MeetingProvider>& present);
  PresenceOutcome selectProvider(const MeetingAudioSnapshot& snapshot, MeetingProvider h,
                                 std::optional<MeetingProvider> prev, bool activeWasAbsent);
  void note(MeetingProvider provider);
  void emitWithApp(const char* name, MeetingProvider provider);

  runtime::Runtime& runtime_;
  const MeetingQueue& queue_;
  audio::ProcessAudio& processAudio_;
  RecorderDeviceRouteState& routeState_;
  RecorderActivityState& recorderActivity_;
  EventSink& events_;
  const MeetingProviderResolver& resolver_;
  const Hooks hooks_;

  std::unique_ptr<runtime::RepeatingTimer> timer_;
  std::optional<uint64_t> processListener_;
  // The sampling a capture start asked for, after the start's moment has settled.
  std::optional<runtime::DelayedWork> earlyWake_;
  IncompleteSnapshotHold incompleteHold_;
  std::optional<MeetingProvider> active_;
  std::set<MeetingProvider> notifiedProviders_;
  std::map<MeetingProvider, int> providerAbsenceObservations_;
  int activeAbsenceObservations_ = 0;
  std::set<std::string> lastMicUsers_;
};

}  // namespace corvena::recorder
