#pragma once
// Whether the active meeting has really ended. A provider that stops recording may have ended
// its meeting, or the user may have switched the audio route (a headset, a Bluetooth device),
// which makes meeting applications drop the microphone for a moment. So an end is reported only
// after a 3 s grace on a complete, stable and accepted route; Teams, Safari and Chrome, which
// drop capture whenever the route changes, wait for their new route to settle; Safari is held
// for 5 s after its system audio moved; Slack is held while it keeps playing during a route
// change. The route the active meeting records on is tracked while its provider is present.

#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/meeting/meeting_presence.h"
#include "recorder/meeting/meeting_provider_resolver.h"
#include "recorder/meeting/meeting_queue.h"
#include "recorder/meeting/meeting_snapshot.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdint>
#include <optional>

namespace corvena::recorder {

enum class PresencePhase { idle, active, endCandidate, routeMigrating, unknown };

// Runs on the detector's queue (asserted); its fields are confined to it. Ends a meeting
// through the presence's methods.
class MeetingRouteMigration {
 public:
  MeetingRouteMigration(runtime::Runtime& runtime, const MeetingQueue& queue,
                        RecorderDeviceRouteState& routeState, EventSink& events,
                        const MeetingProviderResolver& resolver, MeetingPresence& presence);

  // `h` is kept or became the active meeting; `prev` was active before this snapshot.
  void notePresent(const MeetingAudioSnapshot& snapshot, MeetingProvider h,
                   std::optional<MeetingProvider> prev);
  // The active provider `a` is gone and no other provider records; `complete`: the snapshot
  // counts towards its absence.
  void noteAbsent(const MeetingAudioSnapshot& snapshot, MeetingProvider a, bool complete);
  // No provider records and no meeting is active.
  void noteNoMeeting();
  // The meeting is over without this part's end (a call ended on its own evidence, or the
  // detector stopped): nothing pending remains.
  void reset();
  // The recorder rebuilt a meeting recording's system-audio capture because its device was lost.
  void noteSystemAudioMigration();

  PresencePhase phase() const;
  uint64_t observedRouteGeneration() const;
  bool graceScheduled() const;

 private:
  void noteSafariRouteChange(const RecorderDeviceRouteState::Snapshot& route);
  bool safariWindowOpen(uint64_t generation, uint64_t now) const;
  bool slackHolds(const MeetingAudioSnapshot& snapshot, bool complete, bool routePending,
                  uint64_t now);
  void routeBookkeeping(const MeetingAudioSnapshot& snapshot, MeetingProvider h,
                        std::optional<MeetingProvider> prev);
  void recoverProtectedRoute(const RecorderDeviceRouteState::Snapshot& route, MeetingProvider h);
  void acceptRouteIfRecordingFromDefault(const MeetingAudioSnapshot& snapshot, MeetingProvider h);
  void acceptRoute(uint64_t generation, MeetingProvider h);
  void migrate();
  void holdUncertain(PresencePhase phase);
  void cancelGrace();
  void scheduleGrace(MeetingProvider provider, uint64_t generation);
  void runGrace(MeetingProvider provider, uint64_t generation);

  runtime::Runtime& runtime_;
  const MeetingQueue& queue_;
  RecorderDeviceRouteState& routeState_;
  EventSink& events_;
  const MeetingProviderResolver& resolver_;
  MeetingPresence& presence_;

  PresencePhase phase_ = PresencePhase::idle;
  std::optional<runtime::DelayedWork> graceWork_;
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
};

}  // namespace corvena::recorder
