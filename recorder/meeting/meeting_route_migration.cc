/*
 * Decides, snapshot by snapshot, whether a gap in the active provider's recording ends the
 * meeting. notePresent cancels a pending end and tracks the accepted route in
 * observedRouteGeneration_; noteAbsent compares the snapshot with it and either holds the meeting,
 * which cancels the grace timer, or marks an end candidate and makes sure the timer runs. runGrace
 * checks the conditions again before it emits the end. phase_ carries each outcome into the next
 * decision, so the order of the checks matters.
 */
#include "recorder/meeting/meeting_route_migration.h"

#include <chrono>
#include <set>
#include <string>

namespace corvena::recorder {

namespace {

using namespace std::chrono_literals;

constexpr auto kGracePeriod = 3s;

// Providers known to stop and restart capture when the audio route changes.
bool isRouteMigrationProtected(MeetingProvider provider) {
  return provider == MeetingProvider::teams || provider == MeetingProvider::safari ||
         provider == MeetingProvider::chrome;
}

}  // namespace

MeetingRouteMigration::MeetingRouteMigration(runtime::Runtime& runtime, const MeetingQueue& queue,
                                             RecorderDeviceRouteState& routeState,
                                             EventSink& events,
                                             const MeetingProviderResolver& resolver,
                                             MeetingPresence& presence)
    : runtime_(runtime),
      queue_(queue),
      routeState_(routeState),
      events_(events),
      resolver_(resolver),
      presence_(presence) {}

PresencePhase MeetingRouteMigration::phase() const {
  queue_.assertOn();
  return phase_;
}

uint64_t MeetingRouteMigration::observedRouteGeneration() const {
  queue_.assertOn();
  return observedRouteGeneration_;
}

bool MeetingRouteMigration::graceScheduled() const {
  queue_.assertOn();
  return graceWork_.has_value();
}

// A grace timer still pending is left to run: the idle phase makes runGrace report no end.
void MeetingRouteMigration::noteNoMeeting() {
  queue_.assertOn();
  phase_ = PresencePhase::idle;
  lastObservationWasCompleteAbsence_ = false;
}

// The accepted route and the Safari and Slack records stay as they are. When the next meeting
// starts with no previous provider, routeBookkeeping accepts its route afresh.
void MeetingRouteMigration::reset() {
  queue_.assertOn();
  cancelGrace();
  phase_ = PresencePhase::idle;
  lastObservationWasCompleteAbsence_ = false;
}

// ---- The active provider is gone ----

void MeetingRouteMigration::noteAbsent(const MeetingAudioSnapshot& snapshot, MeetingProvider a,
                                       bool complete) {
  queue_.assertOn();
  const auto& route = snapshot.route;
  const uint64_t g = route.generation;
  const uint64_t now = runtime_.monotonicNanos();
  // Pending means a generation not yet accepted, or a migration the last observation left open.
  // With 4 accepted, a snapshot of generation 5 is pending.
  const bool routePending =
      g != observedRouteGeneration_ || phase_ == PresencePhase::routeMigrating;

  // Must run before the window is tested, since it may open the window for this very snapshot.
  if (a == MeetingProvider::safari) noteSafariRouteChange(route);
  const bool safariWindow = a == MeetingProvider::safari && safariWindowOpen(g, now);
  // A gap restarts the recovery count, so the stable observations recoverProtectedRoute needs must
  // come without an absence between them.
  if (isRouteMigrationProtected(a)) {
    routeRecoveryObservationGeneration_ = g;
    routeRecoveryStableInputObservations_ = 0;
  }
  // Slack is asked before the completeness checks because its output can hold the meeting even on
  // an incomplete snapshot.
  if (a == MeetingProvider::slack && slackHolds(snapshot, complete, routePending, now)) return;
  if (!complete || !route.complete) {
    return holdUncertain(g == observedRouteGeneration_ ? PresencePhase::unknown
                                                       : PresencePhase::routeMigrating);
  }
  if (!route.stable) return migrate();
  // Safari's migration lasts its window; after it, Safari's gap ends like any other, or a
  // meeting whose system audio once moved could never end.
  if (isRouteMigrationProtected(a) && routePending &&
      (a != MeetingProvider::safari || safariWindow)) {
    return migrate();
  }
  if (a == MeetingProvider::safari && !safariWindow) {
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
  }
  // A new route needs a second look: with 4 accepted and Zoom in endCandidate, the first settled
  // absence on 5 only sets routeMigrating, and the next one accepts 5 and goes on to the grace
  // period.
  if (g != observedRouteGeneration_) {
    if (phase_ != PresencePhase::routeMigrating) return migrate();
    observedRouteGeneration_ = g;
  }
  lastObservationWasCompleteAbsence_ = true;
  phase_ = PresencePhase::endCandidate;
  // A timer already running is kept, so repeated absences do not push the end further away.
  if (!graceWork_) scheduleGrace(a, g);
}

// A route change not yet accepted opens Safari's migration window at the moment it happened.
void MeetingRouteMigration::noteSafariRouteChange(const RecorderDeviceRouteState::Snapshot& route) {
  const uint64_t g = route.generation;
  const uint64_t t = route.routeChangedAtNanos;
  // Once the window belongs to this generation its start is left alone; otherwise each further
  // snapshot would overwrite a start set by noteSystemAudioMigration.
  if (observedRouteGeneration_ != g && g != 0 && t != 0 && safariRouteMigrationGeneration_ != g) {
    safariRouteMigrationGeneration_ = g;
    safariRouteMigrationStartedAtNanos_ = t;
  }
}

bool MeetingRouteMigration::safariWindowOpen(uint64_t generation, uint64_t now) const {
  // The order test comes before the subtraction because unsigned values would wrap. A window
  // started at 10 s is open at 14.9 s and closed at 15 s.
  return safariRouteMigrationGeneration_ == generation && safariRouteMigrationStartedAtNanos_ &&
         now >= *safariRouteMigrationStartedAtNanos_ &&
         now - *safariRouteMigrationStartedAtNanos_ < safariRouteMigrationWindowNanos_;
}

// Slack's gaps during a route change, while it keeps playing: once such a gap was held, the
// meeting holds for as long as Slack plays.
bool MeetingRouteMigration::slackHolds(const MeetingAudioSnapshot& snapshot, bool complete,
                                       bool routePending, uint64_t now) {
  const uint64_t t = snapshot.route.routeChangedAtNanos;
  // A change at 20 s still protects a silent gap at 30 s, but no longer at 35 s, and only while
  // the route is pending. The test t <= now keeps the unsigned subtraction from wrapping.
  const bool recentChange =
      t != 0 && t <= now && now - t < slackCompleteGapProtectionNanos_ && routePending;
  const bool output = snapshot.outputProviders.contains(MeetingProvider::slack);
  const bool outputDuringChange = output && routePending;
  const bool holds =
      outputDuringChange || recentChange || (slackOutputMaintainsActiveMeeting_ && output);
  if (!holds) return false;
  holdUncertain(complete && snapshot.route.complete ? PresencePhase::routeMigrating
                                                    : PresencePhase::unknown);
  // Only output heard during a pending change sets this flag; a recent change alone does not. It
  // lasts until Slack's route is accepted or another provider is present.
  if (outputDuringChange) slackOutputMaintainsActiveMeeting_ = true;
  return true;
}

void MeetingRouteMigration::migrate() {
  holdUncertain(PresencePhase::routeMigrating);
}

// Cancelling the timer means a later certain absence starts a full new grace period instead of
// using up the rest of the old one.
void MeetingRouteMigration::holdUncertain(PresencePhase phase) {
  cancelGrace();
  lastObservationWasCompleteAbsence_ = false;
  phase_ = phase;
}

void MeetingRouteMigration::cancelGrace() {
  if (graceWork_) graceWork_->cancel();
  graceWork_.reset();
}

void MeetingRouteMigration::scheduleGrace(MeetingProvider provider, uint64_t generation) {
  graceWork_ =
      queue_.after(kGracePeriod, [this, provider, generation] { runGrace(provider, generation); });
}

// The end stands only if nothing changed since it was scheduled: the same provider still gone,
// the same settled route.
void MeetingRouteMigration::runGrace(MeetingProvider provider, uint64_t generation) {
  queue_.assertOn();
  // Cleared first, since a finished timer left here would stop noteAbsent from scheduling another.
  graceWork_.reset();
  // Read anew because the route may have changed during the wait without a snapshot reaching this
  // object.
  const auto fresh = routeState_.snapshot();
  if (presence_.active() == provider && phase_ == PresencePhase::endCandidate &&
      lastObservationWasCompleteAbsence_ && fresh.complete && fresh.stable &&
      fresh.generation == generation) {
    presence_.forgetMeeting();
    phase_ = PresencePhase::idle;
    lastObservationWasCompleteAbsence_ = false;
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
    events_.emit(makeEvent("meetingEnd"));
    return;
  }
  // The end is withdrawn, not retried here. If the timer was set on generation 5 and the route is
  // now 6, the next settled absence of a provider such as Zoom finds routeMigrating, accepts 6 and
  // starts a new timer.
  if (presence_.active()) phase_ = PresencePhase::routeMigrating;
}

// ---- The active provider records ----

void MeetingRouteMigration::notePresent(const MeetingAudioSnapshot& snapshot, MeetingProvider h,
                                        std::optional<MeetingProvider> prev) {
  queue_.assertOn();
  cancelGrace();
  lastObservationWasCompleteAbsence_ = false;
  // Set before the bookkeeping, which may replace it with routeMigrating while a protected
  // provider is still recovering.
  phase_ = PresencePhase::active;
  routeBookkeeping(snapshot, h, prev);
}

void MeetingRouteMigration::routeBookkeeping(const MeetingAudioSnapshot& snapshot,
                                             MeetingProvider h,
                                             std::optional<MeetingProvider> prev) {
  const uint64_t g = snapshot.route.generation;
  if (h != MeetingProvider::slack) slackOutputMaintainsActiveMeeting_ = false;
  if (h == MeetingProvider::safari) {
    noteSafariRouteChange(snapshot.route);
  } else {
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
  }
  // A new meeting, or a different provider, has no earlier route to migrate from, so the current
  // one is accepted at once. An unchanged generation is accepted again, which also clears leftover
  // recovery counts.
  if (!prev || *prev != h || observedRouteGeneration_ == g) return acceptRoute(g, h);
  if (isRouteMigrationProtected(h)) return recoverProtectedRoute(snapshot.route, h);
  acceptRouteIfRecordingFromDefault(snapshot, h);
}

// A provider that drops capture on every route change has recovered once it has recorded
// through 3 complete, stable snapshots of the new route.
void MeetingRouteMigration::recoverProtectedRoute(const RecorderDeviceRouteState::Snapshot& route,
                                                  MeetingProvider h) {
  const uint64_t g = route.generation;
  // The count belongs to one generation; observations of an older route must not help a newer one
  // to be accepted.
  if (routeRecoveryObservationGeneration_ != g) {
    routeRecoveryObservationGeneration_ = g;
    routeRecoveryStableInputObservations_ = 0;
  }
  if (!route.complete || !route.stable) {
    routeRecoveryStableInputObservations_ = 0;
    phase_ = PresencePhase::routeMigrating;
    return;
  }
  // On a new route the first and second settled snapshots leave the phase at routeMigrating; the
  // third accepts the route, and the phase stays active as notePresent set it.
  if (++routeRecoveryStableInputObservations_ >= routeRecoveryRequiredStableInputObservations_) {
    acceptRoute(g, h);
  } else {
    phase_ = PresencePhase::routeMigrating;
  }
}

// Any other provider has moved with the route once it records from the new default input.
void MeetingRouteMigration::acceptRouteIfRecordingFromDefault(const MeetingAudioSnapshot& snapshot,
                                                              MeetingProvider h) {
  const auto& route = snapshot.route;
  if (!route.defaultInputUID || !route.complete || !route.stable) return;
  std::set<std::string> devices;
  for (const MeetingProcessIdentity& identity : snapshot.identities) {
    if (resolver_.resolve(identity) != h) continue;
    // With one process's devices unreadable nothing is decided; the generation stays unaccepted,
    // so the next snapshot with the provider present tries again.
    if (!identity.deviceUIDs) return;
    devices.insert(identity.deviceUIDs->begin(), identity.deviceUIDs->end());
  }
  if (devices.contains(*route.defaultInputUID)) acceptRoute(route.generation, h);
}

// Leaves phase_ to the callers. Later snapshots of this generation no longer count as a route
// change.
void MeetingRouteMigration::acceptRoute(uint64_t generation, MeetingProvider h) {
  observedRouteGeneration_ = generation;
  routeRecoveryObservationGeneration_.reset();
  routeRecoveryStableInputObservations_ = 0;
  if (h == MeetingProvider::slack) slackOutputMaintainsActiveMeeting_ = false;
}

// ---- System audio moved ----

// Safari's meeting audio follows the system output; a burst of migrations keeps the start of
// the first until its window has passed.
void MeetingRouteMigration::noteSystemAudioMigration() {
  queue_.assertOn();
  if (presence_.active() != MeetingProvider::safari) return;
  const auto route = routeState_.snapshot();
  const uint64_t now = runtime_.monotonicNanos();
  safariRouteMigrationGeneration_ = route.generation;
  // Migrations at 10 s and 13 s share the start at 10 s, so the window closes at 15 s; one at 15 s
  // starts a new window. The - 1 makes this limit agree with the strict comparison in
  // safariWindowOpen. A start later than now is replaced.
  if (!safariRouteMigrationStartedAtNanos_ || *safariRouteMigrationStartedAtNanos_ > now ||
      now - *safariRouteMigrationStartedAtNanos_ > safariRouteMigrationWindowNanos_ - 1) {
    safariRouteMigrationStartedAtNanos_ = now;
  }
  migrate();
}

}  // namespace corvena::recorder
