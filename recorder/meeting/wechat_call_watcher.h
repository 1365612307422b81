#pragma once
// Watches WeChat's own processes for a call. WeChat records for voice messages and previews
// too, so it enters the meeting presence only through what `WeChatMeetingPolicy` admits, and
// its call ends only on `WeChatEndEvidence`. While a candidate or an end is being judged, its
// processes are read every 250 ms (and on every change of the processes' audio) instead of
// every 2 s. Every step is reported as "meetingDetectionHealth".

#include "platform/audio/process_audio.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/meeting/meeting_presence.h"
#include "recorder/meeting/meeting_queue.h"
#include "recorder/meeting/meeting_route_migration.h"
#include "recorder/meeting/meeting_snapshot.h"
#include "recorder/meeting/wechat_meeting_policy.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvena::recorder {

// Runs on the detector's queue (asserted); its fields are confined to it. Ends a call through
// the presence's and the route migration's methods.
class WeChatCallWatcher {
 public:
  // `sample` takes one whole snapshot (the detector's).
  WeChatCallWatcher(runtime::Runtime& runtime, const MeetingQueue& queue,
                    audio::ProcessAudio& processAudio, RecorderDeviceRouteState& routeState,
                    EventSink& events, MeetingPresence& presence,
                    MeetingRouteMigration& routeMigration, std::function<void()> sample);

  // Reads WeChat's host processes with their activity; `observedAtMs` is when.
  WeChatObservation observe();
  int64_t observedAtMs() const;
  // Cross-checks the observation against the generic snapshot (marking it incomplete on a
  // disagreement), judges the end of an active call and returns WeChat's presence.
  WeChatMeetingPolicy::Presence admit(const MeetingAudioSnapshot& snapshot,
                                      WeChatObservation& observation, int64_t nowMs,
                                      int64_t receivedAtMs);
  // After the presence logic: reports a confirmed call or a candidate and plans the next read.
  void afterSnapshot(const MeetingAudioSnapshot& snapshot, const WeChatObservation& observation,
                     std::optional<MeetingProvider> activeBefore,
                     WeChatMeetingPolicy::Presence presence, int64_t nowMs);
  // The processes' audio changed: WeChat may be starting or ending a call.
  void processesChanged();
  // The detector stopped: the evidence is forgotten and no read is pending.
  void reset();

 private:
  void failObservation(const char* reason);
  void updateEnd(const WeChatObservation& observation,
                 const RecorderDeviceRouteState::Snapshot& route, int64_t nowMs,
                 int64_t receivedAtMs);
  void endCall();
  void emitHealth(const std::string& stage, const std::string& reason,
                  const WeChatObservation& observation, bool routeStable, int64_t evidenceSpanMs);
  void reportConfirmed(int64_t nowMs);
  void reportCandidate(const WeChatObservation& observation,
                       const RecorderDeviceRouteState::Snapshot& route, int64_t nowMs);
  std::string diagnosticKey(const std::string& stage, const std::string& reason,
                            const WeChatObservation& observation, bool routeStable) const;
  void scheduleRead(int64_t afterMs);
  void readCandidate();
  void cancelWake();

  runtime::Runtime& runtime_;
  const MeetingQueue& queue_;
  audio::ProcessAudio& processAudio_;
  RecorderDeviceRouteState& routeState_;
  EventSink& events_;
  MeetingPresence& presence_;
  MeetingRouteMigration& routeMigration_;
  const std::function<void()> sample_;

  WeChatMeetingPolicy policy_;
  WeChatEndEvidence endEvidence_;
  std::string observationReason_ = "complete";
  int64_t observationAtMs_ = 0;
  std::string diagnosticKey_;
  std::optional<runtime::DelayedWork> wake_;
  int64_t lastFastReadMs_ = 0;
  int64_t lastDiagnosticMs_ = -1000;
};

}  // namespace corvena::recorder
