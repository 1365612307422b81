// The health monitor's system-audio steps: the data-health record of the attached tap read
// every second (signal confirmed, 30 s of digital silence reported, a stalled conversion or mix
// rebuilt once per tap), the retry after a repair cooldown, the heartbeat's liveness answer,
// and the host's repair command. Everything here runs on the control queue.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

namespace {

constexpr double kSignalFreshSeconds = 2;
constexpr double kManualRepairDebounceSeconds = 2;

}  // namespace

void Recorder::runSystemDataHealthSteps(double now) {
  auto& sa = systemAudio_;
  if (session_.paused || !systemAudioRecordingEnabled()) return;
  if (sa.dataHealthRetryAt && now >= *sa.dataHealthRetryAt && !sa.systemAudioRebuilding &&
      !sa.pendingSystemAttach && !sa.activeSystemTap) {
    sa.dataHealthRetryAt.reset();
    requestSystemAudioAttach("sysaudio_stalled", "system audio recovery pending");
  }
  if (!session_.meeting || sa.systemAudioRebuilding || !sa.activeSystemTap) return;
  const SystemAttachToken token = sa.activeSystemTap->token;
  const auto snapshot = sa.mixGate->healthSnapshot(token);
  if (!snapshot) return;
  const auto decision = snapshot->decision(now);

  if (snapshot->lastCallback && now - *snapshot->lastCallback < kSignalFreshSeconds && !decision &&
      session_.systemAudioSignalState != "signal_detected") {
    session_.systemAudioSignalState = "signal_detected";
    emitSystemHealth("signal", "nonzero_detected", std::nullopt, std::nullopt);
    emitRecordingState(false);
  }
  if (!decision) return;
  if (*decision == "suspected_silence") {
    const auto& state = session_.systemAudioSignalState;
    if (state != "signal_detected" && state != "unknown") return;
    session_.systemAudioSignalState = "suspected_silence";
    ++session_.systemAudioSilenceEpisode;
    emitSystemHealth("suspected", "suspected_silence", std::nullopt, std::nullopt);
    emitRecordingState(false);
    return;
  }
  // One fault report and one repair per tap.
  if (sa.systemHealthFaultToken == token) return;
  sa.systemHealthFaultToken = token;
  sa.dataHealthRecoveryActive = true;
  sa.dataHealthRecoveryReason = *decision;
  emitSystemHealth("fault", *decision, std::nullopt, std::nullopt);
  rebuildSystemAudio(*decision);
}

void Recorder::handleSystemLiveness(const SystemAttachToken& checked, SystemTapLiveness liveness) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  sa.systemLivenessCheckPending = false;
  if (!session_.recording || !sa.activeSystemTap || sa.activeSystemTap->token != checked) return;
  if (liveness == SystemTapLiveness::healthy) {
    sa.sysDeadWarned = false;
    return;
  }
  if (sa.sysDeadWarned) return;
  sa.sysDeadWarned = true;
  rebuildSystemAudio(liveness);
}

void Recorder::repairSystemAudio() {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  if (!systemAudioWanted() || session_.paused || sa.systemAudioRebuilding || sa.pendingSystemAttach)
    return;
  const double now = env_.runtime.uptimeSeconds();
  if (now - sa.lastManualSystemRepairAt < kManualRepairDebounceSeconds) return;
  sa.lastManualSystemRepairAt = now;
  const bool healthSession = !session_.healthSessionId.empty();
  // In a health session the automatic repairs' cooldown holds manual ones too.
  if (healthSession && sa.dataHealthRetryAt && *sa.dataHealthRetryAt > now) return;
  sa.dataHealthRecoveryActive = healthSession;
  sa.dataHealthRecoveryReason = "manual_repair";
  sa.dataHealthRetryAt.reset();
  if (sa.activeSystemTap) {
    rebuildSystemAudio(std::string("manual_repair"));
    return;
  }
  emitSystemHealth("repair_requested", "manual_repair", std::nullopt, std::nullopt);
  session_.systemAudioSignalState = "awaiting_signal";
  upgradeToMeeting();
}

}  // namespace corvena::recorder
