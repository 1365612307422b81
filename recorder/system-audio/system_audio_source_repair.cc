// The system-audio source's health steps: the data-health record of the attached tap read
// every second (signal confirmed, 30 s of digital silence reported, a stalled conversion or mix
// rebuilt once per tap), the retry after a repair cooldown, a repair confirmed by its first
// frame, the heartbeat's liveness probe, the host's repair command, and what the session reports
// of them. Everything here runs on the control queue.

#include "recorder/system-audio/system_audio_source.h"

#include "recorder/common/source_health_kind.h"

#include <limits>

namespace corvena::recorder {

namespace {

// A callback older than this no longer counts as evidence of signal: at uptime 100, one at 98.5 is
// fresh and one at 98 is not.
constexpr double kSignalFreshSeconds = 2;
constexpr double kManualRepairDebounceSeconds = 2;

}  // namespace

void SystemAudioSource::resetSystemHealthForSession() {
  assertOnControlQueue();
  auto& sa = state_;
  sa.sysDeadWarned = false;
  sa.systemAudioSignalState = SignalState::unknown;
  sa.systemAudioSilenceEpisode = 0;
  sa.systemHealthFaultToken.reset();
  sa.systemHealthBudget = SystemAudioRepairBudget{};
  sa.systemHealthAttempt = 0;
  sa.systemHealthAttemptActive = false;
  sa.dataHealthRecoveryActive = false;
  sa.dataHealthRetryAt.reset();
  // Minus infinity makes the elapsed time infinite, so the first manual repair of a session passes
  // the debounce even at a small uptime.
  sa.lastManualSystemRepairAt = -std::numeric_limits<double>::infinity();
}

// Closes an attempt that is still open as cancelled; the cleared flag makes a second call do
// nothing.
void SystemAudioSource::reportSystemRepairHealthEnded() {
  if (!state_.systemHealthAttemptActive) return;
  session_.emitSystemSourceHealth(SourceHealthKind::repairAttemptFinished, "session_ended",
                                  "cancelled");
  state_.systemHealthAttemptActive = false;
}

void SystemAudioSource::finishSystemRepairOnFirstFrame() {
  assertOnControlQueue();
  auto& sa = state_;
  // During a rebuild the attempt stays open, so a frame seen earlier cannot confirm it before the
  // new tap is attached.
  if (!sa.systemHealthAttemptActive || sa.systemAudioRebuilding) return;
  if (!session_.systemSignalSeenFrame()) return;
  // A committed frame proves that data flows again, not that it carries sound, hence the
  // unverified result.
  session_.emitSystemSourceHealth(SourceHealthKind::repairAttemptFinished, "first_commit",
                                  "link_restored_signal_unverified");
  sa.systemHealthAttemptActive = false;
}

// Order matters: the retry runs first because it needs no tap attached, while the data-health part
// below needs one. A pause skips both but keeps the retry time, so an overdue retry runs on the
// first tick after resuming.
void SystemAudioSource::runSystemDataHealthSteps(double now) {
  assertOnControlQueue();
  auto& sa = state_;
  if (session_.paused() || !systemAudioRecordingEnabled()) return;
  if (sa.dataHealthRetryAt && now >= *sa.dataHealthRetryAt && !sa.systemAudioRebuilding &&
      !sa.pendingSystemAttach && !sa.activeSystemTap) {
    // Cleared before the request, so the next tick does not ask for a second attach on the same
    // expired cooldown.
    sa.dataHealthRetryAt.reset();
    requestSystemAudioAttach("sysaudio_stalled", "system audio recovery pending");
  }
  if (!session_.meeting() || sa.systemAudioRebuilding || !sa.activeSystemTap) return;
  const SystemAttachToken token = sa.activeSystemTap->token;
  const auto snapshot = mixGate_->healthSnapshot(token);
  if (!snapshot) return;
  const auto decision = snapshot->decision(now);

  // The state check makes this fire on the change to signalDetected, not on each healthy second.
  if (snapshot->lastCallback && now - *snapshot->lastCallback < kSignalFreshSeconds && !decision &&
      state_.systemAudioSignalState != SignalState::signalDetected) {
    state_.systemAudioSignalState = SignalState::signalDetected;
    emitSystemHealth(SystemHealthPhase::signal, "nonzero_detected", std::nullopt, std::nullopt);
    session_.emitRecordingState(false);
  }
  if (!decision) return;
  if (*decision == SystemDataDecision::suspectedSilence) {
    const SignalState state = state_.systemAudioSignalState;
    // Silence is reported from signalDetected or unknown. A rebuilt tap still in awaitingSignal is
    // not reported, and ongoing silence stays one episode; the counter rises again after signal
    // has returned in between.
    if (state != SignalState::signalDetected && state != SignalState::unknown) return;
    state_.systemAudioSignalState = SignalState::suspectedSilence;
    ++state_.systemAudioSilenceEpisode;
    emitSystemHealth(SystemHealthPhase::suspected, "suspected_silence", std::nullopt, std::nullopt);
    session_.emitRecordingState(false);
    return;
  }
  // One fault report and one repair per tap.
  if (sa.systemHealthFaultToken == token) return;
  // Recorded before the rebuild, which can return early and leave this tap attached; the next tick
  // then stops at the check above.
  sa.systemHealthFaultToken = token;
  sa.dataHealthRecoveryActive = true;
  const std::string reason = systemDataDecisionText(*decision);
  sa.dataHealthRecoveryReason = reason;
  emitSystemHealth(SystemHealthPhase::fault, reason, std::nullopt, std::nullopt);
  rebuildSystemAudio(reason);
}

// A probe at a time, of a tap that is confirmed and not being rebuilt.
void SystemAudioSource::checkSystemLiveness() {
  assertOnControlQueue();
  auto& sa = state_;
  if (!session_.meeting() || sa.systemAudioRebuilding || sa.systemLivenessCheckPending ||
      !sa.activeSystemTap) {
    return;
  }
  // Blocks further probes until handleSystemLiveness clears it.
  sa.systemLivenessCheckPending = true;
  // Copied because the tap may be replaced before the answer arrives; the handler compares it with
  // the tap attached then.
  const SystemAttachToken token = sa.activeSystemTap->token;
  coordinator_->checkAlive(sa.activeSystemTap->lease,
                           postedBack([this, token](SystemTapLiveness liveness) {
                             assertOnControlQueue();
                             handleSystemLiveness(token, liveness);
                           }));
}

void SystemAudioSource::handleSystemLiveness(const SystemAttachToken& checked,
                                             SystemTapLiveness liveness) {
  assertOnControlQueue();
  auto& sa = state_;
  // Cleared ahead of the early returns; otherwise a stale answer would leave the flag set and stop
  // later heartbeats from probing.
  sa.systemLivenessCheckPending = false;
  if (!session_.recording() || !sa.activeSystemTap || sa.activeSystemTap->token != checked) return;
  if (liveness == SystemTapLiveness::healthy) {
    sa.sysDeadWarned = false;
    return;
  }
  // Also set by handleSystemTapFormatChange, whose own probe leads to the rebuild, so the
  // heartbeat does not start another for the same tap.
  if (sa.sysDeadWarned) return;
  sa.sysDeadWarned = true;
  // The liveness overload also notes a migration when the device was lost, which the overload
  // taking a reason does not.
  rebuildSystemAudio(liveness);
}

void SystemAudioSource::repairSystemAudio() {
  assertOnControlQueue();
  auto& sa = state_;
  if (!systemAudioWanted() || session_.paused() || sa.systemAudioRebuilding ||
      sa.pendingSystemAttach)
    return;
  const double now = session_.runtime().uptimeSeconds();
  if (now - sa.lastManualSystemRepairAt < kManualRepairDebounceSeconds) return;
  // Stamped before the cooldown check, so a request the cooldown refuses still starts a new
  // debounce: after one at 50, another at 51.5 is ignored and one at 52 goes on.
  sa.lastManualSystemRepairAt = now;
  const bool healthSession = session_.healthSessionActive();
  // In a health session the automatic repairs' cooldown holds manual ones too.
  if (healthSession && sa.dataHealthRetryAt && *sa.dataHealthRetryAt > now) return;
  sa.dataHealthRecoveryActive = healthSession;
  sa.dataHealthRecoveryReason = "manual_repair";
  // Outside a health session a cooldown still running is dropped here; inside one, only an expired
  // time gets this far.
  sa.dataHealthRetryAt.reset();
  if (sa.activeSystemTap) {
    rebuildSystemAudio(std::string("manual_repair"));
    return;
  }
  // With no tap there is nothing to release, so the session is asked to become a meeting again.
  // The signal state is set here because rebuildSystemAudio, which sets it on the other path, is
  // not called.
  emitSystemHealth(SystemHealthPhase::repairRequested, "manual_repair", std::nullopt, std::nullopt);
  state_.systemAudioSignalState = SignalState::awaitingSignal;
  session_.upgradeToMeeting();
}

// ---- what the session reports ----

SignalState SystemAudioSource::signalState() const {
  assertOnControlQueue();
  return state_.systemAudioSignalState;
}

int64_t SystemAudioSource::silenceEpisode() const {
  assertOnControlQueue();
  return state_.systemAudioSilenceEpisode;
}

bool SystemAudioSource::recovering() const {
  assertOnControlQueue();
  return state_.systemAudioRebuilding;
}

// Excludes recovering(), so the two are not true together; both are false when no tap is attached
// and no rebuild is running.
bool SystemAudioSource::capturing() const {
  assertOnControlQueue();
  return state_.activeSystemTap && !state_.systemAudioRebuilding;
}

int64_t SystemAudioSource::repairAttempt() const {
  assertOnControlQueue();
  return state_.systemHealthAttempt;
}

bool SystemAudioSource::repairAttemptActive() const {
  assertOnControlQueue();
  return state_.systemHealthAttemptActive;
}

// Refers into the state, so the text changes with the next repair; copy it to keep it.
const std::string& SystemAudioSource::repairReason() const {
  assertOnControlQueue();
  return state_.dataHealthRecoveryReason;
}

// Empty when no retry is waiting: the retry itself, an accepted manual repair and the session
// reset each clear it.
std::optional<double> SystemAudioSource::repairRetryAt() const {
  assertOnControlQueue();
  return state_.dataHealthRetryAt;
}

}  // namespace corvena::recorder
