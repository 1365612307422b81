// The host-supplied microphone: the "external" start, the intake of the blocks the host sends
// and the repair cycle. Each repair raises the microphone generation, which the host reads as
// "externalEpoch" and tags its blocks with, so audio of a torn-down stream never lands after
// the repair point; meanwhile the recovery write clock keeps the timeline with silence, and the
// first block of the new epoch takes it over.

#include "recorder/control/recorder.h"
#include "recorder/microphone/external_mic_pcm.h"

#include <mutex>

namespace corvena::recorder {

namespace {

std::optional<uint64_t> nanosOf(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return static_cast<uint64_t>(*seconds * 1e9);
}

}  // namespace

void Recorder::startExternalMic(const std::string& path,
                                const std::function<bool()>& shouldContinue) {
  assertOnControlQueue();
  if (session_.recording || path.empty() || !shouldContinue()) return;
  if (!openSession(RecordingMode::mic, path)) return;
  resetMicEngine();
  session_.externalMicSource = true;
  if (!shouldContinue()) {
    cleanup();
    return;
  }

  // Nothing is opened or awaited: the session records from the first accepted block.
  session_.recording = true;
  if (!session_.activityToken) {
    session_.activityToken = env_.audio.keepAwake().begin("Corvena recording in progress");
  }
  startHeartbeatAndStorageGuard();
  health_.noteMicTimelineResumesNow();  // the file's timeline starts now, with or without a block
  audioLevelPublisher_->begin(currentMicGeneration());
  emitRecordingState(false);
}

// Every refusal is silent: the host learns of problems from "state", "sourceHealth" and "warn".
bool Recorder::acceptsExternalMicBlock(size_t bytes, double sampleRate,
                                       std::optional<uint64_t> expectedEpoch) {
  if (!session_.recording || !session_.externalMicSource || session_.paused) return false;
  if (!isAcceptedExternalMicRate(sampleRate)) return false;
  if (bytes == 0 || bytes % 2 != 0) return false;
  if (expectedEpoch) {
    if (*expectedEpoch != currentMicGeneration()) return false;
  } else if (!session_.healthSessionId.empty()) {
    return false;  // a host that names a health scope tags its blocks with the epoch
  }
  return mic_.captureDeviceState == CaptureDeviceState::active || mic_.repair.micRepairInFlight;
}

void Recorder::appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                                    std::optional<uint64_t> expectedEpoch) {
  assertOnControlQueue();
  if (!acceptsExternalMicBlock(data.size(), sampleRate, expectedEpoch)) return;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    mic_.micLastCallback = env_.runtime.uptimeSeconds();
  }
  const auto decoded = decodeExternalMicPcm(data);
  if (!decoded) return;
  const auto samples = resampleExternalMicBlock(*decoded, sampleRate);

  // While a repair waits for its first block, this block must prove that audio of the new
  // epoch reaches the file.
  std::shared_ptr<MicCaptureReadiness> readiness;
  if (mic_.repair.micRepairInFlight) {
    readiness = std::make_shared<MicCaptureReadiness>(
        env_.runtime, session_.writer ? session_.writer->dataByteCount() : 0);
  }
  if (!session_.paused) commitExternalMicBlock(samples, currentMicGeneration(), readiness.get());
  if (readiness) settleExternalMicRepair(*readiness);
}

// Commits one resampled block of epoch `epoch`; after a repair, through the write clock's
// claim, so the block lands right after the silence the clock has written.
void Recorder::commitExternalMicBlock(const std::vector<float>& samples, uint64_t epoch,
                                      MicCaptureReadiness* readiness) {
  const SessionFence fence = currentFence();
  const std::shared_ptr<WavWriter> writer = session_.writer;
  uint64_t sourceGeneration = 0;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    mic_.micLastConverted = env_.runtime.uptimeSeconds();
    sourceGeneration = sources_.sourceGeneration;
  }
  const auto commit = [&](std::span<const float> block) {
    return commitSourceFrame(block, sourceGeneration, fence, writer);
  };

  std::optional<CommitResult> result;
  bool claimed = false;
  if (readiness && writer) {
    const MicClaimRequest request{fence,   writer,    &systemAudio_.mixGate(),
                                  samples, readiness, epoch};
    const MicClaimCommit claimCommit{[this, epoch](const std::function<void()>& body) {
                                       runtime::NamedLockGuard lock(mic_.micGenerationLock);
                                       if (mic_.micGeneration != epoch) return false;
                                       body();
                                       return true;
                                     },
                                     commit, [this] { return microphoneRecordingEnabled(); }};
    const auto claim = mic_.recoveryWriteClock->claim(request, claimCommit);
    claimed =
        claim.outcome != MicClaimOutcome::notClaimed && claim.outcome != MicClaimOutcome::dropped;
    result = claim.commit;
  }
  if (!claimed) {
    {
      runtime::NamedLockGuard lock(mic_.micGenerationLock);
      if (mic_.micGeneration != epoch) return;
      result = commit(samples);
    }
    if (!result) return;
    if (result->failed) {
      if (readiness) {
        readiness->failWrite();
      } else {
        handleMicWriteFailure(epoch);
      }
      return;
    }
    if (readiness) readiness->observe(static_cast<int64_t>(samples.size()), result->bytes);
  }
  if (result && !result->failed && result->committedFrames > 0 && result->level) {
    audioLevelPublisher_->observe(*result->level, epoch);
  }
}

// What a block that arrived during a repair made of it.
void Recorder::settleExternalMicRepair(MicCaptureReadiness& readiness) {
  const auto result = readiness.result();
  if (!result) {
    readiness.resolveTimeout();  // the repair waits for the next block
    return;
  }
  if (*result == MicCaptureReadinessResult::writeFailed) {
    health_.emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                             "not_available", "failed");
    mic_.repair.micRepairInFlight = false;
    Event warn = makeEvent("warn");
    warn["code"] = "write_failed";
    warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
    env_.events.emit(warn);
    stop("write_failed");
    return;
  }
  if (*result != MicCaptureReadinessResult::ready || !mic_.repair.micRepairInFlight) return;
  stopMicRecoveryWriteClock();
  mic_.captureDeviceState = CaptureDeviceState::active;
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
  health_.emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                           "first_commit", "link_restored_signal_unverified");
  // The level meter follows the new epoch; left on the old one it would stay dark for the rest
  // of the session.
  audioLevelPublisher_->begin(currentMicGeneration());
  emitRecordingState(false);
}

void Recorder::beginExternalMicRecovery() {
  assertOnControlQueue();
  const double now = env_.runtime.uptimeSeconds();
  auto& repair = mic_.repair;
  if (repair.micRepairInFlight) return;
  // A host that fell silent left the file where its last block ended: the silence starts there,
  // not when the stall was noticed.
  std::optional<uint64_t> timelineEndNanos;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    timelineEndNanos = nanosOf(mic_.micLastConverted);
  }

  if (!repair.micRepairBudget.admit(now)) {
    repair.micRepairRetryAt = repair.micRepairBudget.nextRetry(now);
    mic_.captureDeviceState = CaptureDeviceState::recoveryFailed;
    startMicRecoveryWriteClock(timelineEndNanos);
    health_.emitSourceHealth(SourceHealthKind::repairBackoff, SourceKind::microphone,
                             "budget_exhausted");
    emitRecordingState(false);
    return;
  }
  repair.micRepairRetryAt.reset();
  ++repair.micRepairAttempt;
  repair.micRepairInFlight = true;
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;  // blocks of the old epoch are refused from here on
  }
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  health_.restartMicSignalHealth();
  startMicRecoveryWriteClock(timelineEndNanos);
  emitRecordingState(false);  // the host reads the new epoch from it
  health_.emitSourceHealth(SourceHealthKind::repairAttemptStarted, SourceKind::microphone,
                           repair.micRepairReason);
  health_.emitSourceHealth(SourceHealthKind::externalMicrophoneRepair, SourceKind::microphone,
                           repair.micRepairReason);
}

// Pausing ends a repair in flight: its epoch is retired, and resume begins a new one at once.
void Recorder::pauseExternalMicRepair() {
  if (!session_.externalMicSource || !mic_.repair.micRepairInFlight) return;
  health_.emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                           "paused", "cancelled");
  mic_.repair.micRepairInFlight = false;
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  mic_.repair.micRepairRetryAt = env_.runtime.uptimeSeconds();
}

bool Recorder::resumeExternalMic() {
  if (!session_.externalMicSource || mic_.captureDeviceState == CaptureDeviceState::active) {
    return false;
  }
  session_.paused = false;
  startMicRecoveryWriteClock();
  bool microphoneEnabled = false;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    microphoneEnabled = sources_.microphoneRecordingEnabled;
  }
  const auto& repair = mic_.repair;
  const bool due =
      !repair.micRepairRetryAt || env_.runtime.uptimeSeconds() >= *repair.micRepairRetryAt;
  if (microphoneEnabled && !repair.micRepairInFlight && due) beginExternalMicRecovery();
  emitRecordingState(false);
  return true;
}

}  // namespace corvena::recorder
