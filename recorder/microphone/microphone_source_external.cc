// The host-supplied microphone: the "external" start, the intake of the blocks the host sends
// and the repair cycle. Each repair raises the microphone generation, which the host reads as
// "externalEpoch" and tags its blocks with, so audio of a torn-down stream never lands after
// the repair point; meanwhile the recovery write clock keeps the timeline with silence, and the
// first block of the new epoch takes it over.

#include "recorder/common/event_sink.h"
#include "recorder/microphone/external_mic_pcm.h"
#include "recorder/microphone/microphone_source.h"

namespace corvena::recorder {

// Every refusal is silent: the host learns of problems from "state", "sourceHealth" and "warn".
bool MicrophoneSource::acceptsExternalMicBlock(size_t bytes, double sampleRate,
                                               std::optional<uint64_t> expectedEpoch) {
  if (!session_.recording() || !mic_.externalMicSource || session_.paused()) return false;
  if (!isAcceptedExternalMicRate(sampleRate)) return false;
  if (bytes == 0 || bytes % 2 != 0) return false;
  if (expectedEpoch) {
    if (*expectedEpoch != currentMicGeneration()) return false;
  } else if (!session_.healthSessionId().empty()) {
    return false;  // a host that names a health scope tags its blocks with the epoch
  }
  return mic_.captureDeviceState == CaptureDeviceState::active || mic_.repair.micRepairInFlight;
}

void MicrophoneSource::appendExternalMicPCM(const std::vector<uint8_t>& data, double sampleRate,
                                            std::optional<uint64_t> expectedEpoch) {
  assertOnControlQueue();
  if (!acceptsExternalMicBlock(data.size(), sampleRate, expectedEpoch)) return;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    micLastCallback_ = session_.runtime().uptimeSeconds();
  }
  const auto decoded = decodeExternalMicPcm(data);
  if (!decoded) return;
  const auto samples = resampleExternalMicBlock(*decoded, sampleRate);

  // While a repair waits for its first block, this block must prove that audio of the new
  // epoch reaches the file.
  std::shared_ptr<MicCaptureReadiness> readiness;
  if (mic_.repair.micRepairInFlight) {
    const auto writer = recording_.writer();
    readiness = std::make_shared<MicCaptureReadiness>(session_.runtime(),
                                                      writer ? writer->dataByteCount() : 0);
  }
  if (!session_.paused()) commitExternalMicBlock(samples, currentMicGeneration(), readiness.get());
  if (readiness) settleExternalMicRepair(*readiness);
}

// Commits one resampled block of epoch `epoch`; after a repair, through the write clock's
// claim, so the block lands right after the silence the clock has written.
void MicrophoneSource::commitExternalMicBlock(const std::vector<float>& samples, uint64_t epoch,
                                              MicCaptureReadiness* readiness) {
  const SessionFence fence = session_.currentFence();
  const std::shared_ptr<WavWriter> writer = recording_.writer();
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    micLastConverted_ = session_.runtime().uptimeSeconds();
  }
  const uint64_t sourceGeneration = session_.currentSourceGeneration();
  const auto commit = [&](std::span<const float> block) {
    return recording_.commitSourceFrame(block, sourceGeneration, fence, writer);
  };

  std::optional<WavWriter::AppendResult> result;
  bool claimed = false;
  if (readiness && writer) {
    const MicClaimRequest request{fence,   writer,    &systemAudio_.mixGate(),
                                  samples, readiness, epoch};
    const auto claim = recoveryWriteClock_->claim(request, claimCommit(epoch, commit));
    claimed =
        claim.outcome != MicClaimOutcome::notClaimed && claim.outcome != MicClaimOutcome::dropped;
    result = claim.commit;
  }
  if (!claimed) {
    {
      runtime::NamedLockGuard lock(micGenerationLock_);
      if (micGeneration_ != epoch) return;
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
void MicrophoneSource::settleExternalMicRepair(MicCaptureReadiness& readiness) {
  const auto result = readiness.result();
  if (!result) {
    readiness.resolveTimeout();  // the repair waits for the next block
    return;
  }
  if (*result == MicCaptureReadinessResult::writeFailed) {
    recording_.emitMicrophoneHealth(SourceHealthKind::repairAttemptFinished, "not_available",
                                    "failed");
    mic_.repair.micRepairInFlight = false;
    recording_.stopAfterWriteFailure();
    return;
  }
  if (*result != MicCaptureReadinessResult::ready || !mic_.repair.micRepairInFlight) return;
  stopMicRecoveryWriteClock();
  mic_.captureDeviceState = CaptureDeviceState::active;
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
  recording_.emitMicrophoneHealth(SourceHealthKind::repairAttemptFinished, "first_commit",
                                  "link_restored_signal_unverified");
  // The level meter follows the new epoch; left on the old one it would stay dark for the rest
  // of the session.
  audioLevelPublisher_->begin(currentMicGeneration());
  session_.emitRecordingState(false);
}

void MicrophoneSource::beginExternalMicRecovery() {
  assertOnControlQueue();
  const double now = session_.runtime().uptimeSeconds();
  auto& repair = mic_.repair;
  if (repair.micRepairInFlight) return;
  // A host that fell silent left the file where its last block ended: the silence starts there,
  // not when the stall was noticed.
  std::optional<uint64_t> timelineEndNanos;
  timelineEndNanos = lastConvertedNanos();

  if (!repair.micRepairBudget.admit(now)) {
    repair.micRepairRetryAt = repair.micRepairBudget.nextRetry(now);
    mic_.captureDeviceState = CaptureDeviceState::recoveryFailed;
    startMicRecoveryWriteClock(timelineEndNanos);
    recording_.emitMicrophoneHealth(SourceHealthKind::repairBackoff, "budget_exhausted");
    session_.emitRecordingState(false);
    return;
  }
  repair.micRepairRetryAt.reset();
  ++repair.micRepairAttempt;
  repair.micRepairInFlight = true;
  raiseMicGeneration();  // blocks of the old epoch are refused from here on
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  recording_.restartMicSignalHealth();
  startMicRecoveryWriteClock(timelineEndNanos);
  session_.emitRecordingState(false);  // the host reads the new epoch from it
  recording_.emitMicrophoneHealth(SourceHealthKind::repairAttemptStarted, repair.micRepairReason);
  recording_.emitMicrophoneHealth(SourceHealthKind::externalMicrophoneRepair,
                                  repair.micRepairReason);
}

// Pausing ends a repair in flight: its epoch is retired, and resume begins a new one at once.
void MicrophoneSource::pauseExternalMicRepair() {
  assertOnControlQueue();
  if (!mic_.externalMicSource || !mic_.repair.micRepairInFlight) return;
  recording_.emitMicrophoneHealth(SourceHealthKind::repairAttemptFinished, "paused", "cancelled");
  mic_.repair.micRepairInFlight = false;
  raiseMicGeneration();
  mic_.repair.micRepairRetryAt = session_.runtime().uptimeSeconds();
}

bool MicrophoneSource::resumeExternalMic() {
  if (!mic_.externalMicSource || mic_.captureDeviceState == CaptureDeviceState::active) {
    return false;
  }
  startMicRecoveryWriteClock();
  const bool microphoneEnabled = session_.microphoneRecordingEnabled();
  const auto& repair = mic_.repair;
  const bool due =
      !repair.micRepairRetryAt || session_.runtime().uptimeSeconds() >= *repair.micRepairRetryAt;
  if (microphoneEnabled && !repair.micRepairInFlight && due) beginExternalMicRecovery();
  session_.emitRecordingState(false);
  return true;
}

}  // namespace corvena::recorder
