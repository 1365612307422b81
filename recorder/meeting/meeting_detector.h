#pragma once
// Tells the host when a meeting application starts or stops using audio, so that it can offer
// or keep a recording; it never starts or stops one itself. Every 2 s it reads which processes
// run audio input and output, resolves the ones that record to meeting providers, keeps one
// provider as the active meeting and reports changes. An end is reported only after a grace
// period on a settled audio route, since switching a headset makes applications drop and
// reopen the microphone.

#include "platform/audio/process_audio.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/meeting/incomplete_snapshot_hold.h"
#include "recorder/meeting/meeting_provider_resolver.h"
#include "recorder/meeting/wechat_meeting_policy.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvena::recorder {

enum class PresencePhase { idle, active, endCandidate, routeMigrating, unknown };

// What a test may read of the detector's state.
struct MeetingDetectorStatus {
  bool running = false;
  std::optional<MeetingProvider> active;
  PresencePhase phase = PresencePhase::idle;
  std::set<MeetingProvider> notifiedProviders;
  uint64_t observedRouteGeneration = 0;
  bool graceScheduled = false;
};

// Every operation runs on the serial queue "meeting.detect" (`q_`), which confines every field;
// the public calls only post to it. Delayed work holds the detector weakly.
class MeetingDetector : public std::enable_shared_from_this<MeetingDetector> {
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

  // The identity of one process, as the resolver sees it.
  static MeetingProcessIdentity processIdentity(const audio::AudioProcess& process);

 private:
  struct AudioSnapshot {
    std::set<std::string> micUsers;
    std::set<MeetingProvider> outputProviders;
    std::vector<MeetingProcessIdentity> identities;
    bool recordingActive = false;
    bool enumerationComplete = false;
    // Why it is incomplete: the first failed read's reason, as the health reports name it.
    std::string incompleteReason;
    RecorderDeviceRouteState::Snapshot route;
  };
  using WeChatPresence = WeChatMeetingPolicy::Presence;

  MeetingDetector(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                  RecorderDeviceRouteState& routeState, RecorderActivityState& recorderActivity,
                  EventSink& events);

  void startOnQueue();
  void stopOnQueue();
  void tick();
  void handleProcessAudioChange(audio::ProcessAudioChange change);
  AudioSnapshot readSnapshot(bool& formalEmpty);
  void finishAudioSnapshot(const AudioSnapshot& snapshot, WeChatObservation wechat,
                           bool formalEmpty, int64_t nowMs);
  void handleSnapshot(const AudioSnapshot& snapshot, std::optional<WeChatPresence> wechatPresence);
  bool countsAsComplete(const AudioSnapshot& snapshot, const std::set<MeetingProvider>& present);
  void reportIncompleteSnapshot(const AudioSnapshot& snapshot, MeetingProvider provider);
  void selectProvider(const AudioSnapshot& snapshot, MeetingProvider h,
                      std::optional<MeetingProvider> prev, bool activeWasAbsent);
  void emitWithApp(const char* name, MeetingProvider provider);

  // Meeting end and route migration.
  void handleActiveAbsence(const AudioSnapshot& snapshot, bool enumerationComplete);
  void routeBookkeeping(const AudioSnapshot& snapshot, MeetingProvider h,
                        std::optional<MeetingProvider> prev);
  void acceptRoute(uint64_t generation, MeetingProvider h);
  void migrate();
  void cancelGrace();
  void scheduleGrace(MeetingProvider provider, uint64_t generation);
  void runGrace(MeetingProvider provider, uint64_t generation);
  void noteSystemAudioMigrationOnQueue();

  // WeChat.
  WeChatObservation observeWeChatAudio();
  void failWeChatObservation(const char* reason);
  void updateWeChatEnd(const WeChatObservation& observation,
                       const RecorderDeviceRouteState::Snapshot& route, int64_t nowMs,
                       int64_t receivedAtMs);
  void endWeChatCall();
  void emitWeChatHealth(const std::string& stage, const std::string& reason,
                        const WeChatObservation& observation, bool routeStable,
                        int64_t evidenceSpanMs);
  std::string weChatActivityReason(const WeChatObservation& observation) const;
  std::string weChatDiagnosticKey(const std::string& stage, const std::string& reason,
                                  const WeChatObservation& observation, bool routeStable) const;
  void reportWeChatCandidate(const WeChatObservation& observation,
                             const RecorderDeviceRouteState::Snapshot& route, int64_t nowMs);
  void scheduleWeChatCandidate(int64_t afterMs);
  void readWeChatCandidate();
  void wakeForWeChat();
  void cancelWeChatWake();

  runtime::Runtime& runtime_;
  audio::ProcessAudio& processAudio_;
  RecorderDeviceRouteState& routeState_;
  RecorderActivityState& recorderActivity_;
  EventSink& events_;
  const std::shared_ptr<runtime::SerialQueue> q_;
  const MeetingProviderResolver providerResolver_;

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
  std::optional<runtime::DelayedWork> graceWork_;
  PresencePhase phase_ = PresencePhase::idle;
  uint64_t observedRouteGeneration_ = 0;
  bool lastObservationWasCompleteAbsence_ = false;
  static constexpr uint64_t safariRouteMigrationWindowNanos_ = 5'000'000'000;
  std::optional<uint64_t> safariRouteMigrationGeneration_;
  std::optional<uint64_t> safariRouteMigrationStartedAtNanos_;
  bool slackOutputMaintainsActiveMeeting_ = false;
  static constexpr uint64_t slackCompleteGapProtectionNanos_ = 15'000'000'000;
  std::optional<uint64_t> routeRecoveryObservationGeneration_;
  int routeRecoveryStableInputObservations_ = 0;
  static constexpr int routeRecoveryRequiredStableInputObservations_ = 3;

  WeChatMeetingPolicy wechatPolicy_;
  WeChatEndEvidence wechatEndEvidence_;
  std::string wechatObservationReason_ = "complete";
  int64_t wechatObservationAtMs_ = 0;
  std::string wechatDiagnosticKey_;
  std::optional<runtime::DelayedWork> wechatWake_;
  uint64_t wechatWakeGeneration_ = 0;
  int64_t wechatLastFastReadMs_ = 0;
  int64_t wechatLastDiagnosticMs_ = -1000;
};

}  // namespace corvena::recorder
