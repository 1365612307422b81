// The microphone's use of the recovery write clock: starting it where the lost microphone left
// the file's timeline, stopping it, and the claim by which a rebuilt microphone's (or a repaired
// host stream's) first buffer takes the timeline back.

#include "recorder/microphone/microphone_source.h"

namespace corvena::recorder {

// Keeps the file's timeline running with silence (and the system audio of each span) while the
// microphone is not active; a write failure ends the session as a failed microphone write does.
void MicrophoneSource::startMicRecoveryWriteClock(std::optional<uint64_t> timelineEndNanos) {
  assertOnControlQueue();
  recording_.resetSourceAudioHealth();
  const auto writer = recording_.writer();
  if (!session_.recording() || session_.paused() || !writer ||
      mic_.captureDeviceState == CaptureDeviceState::active) {
    return;
  }
  const SessionFence session = session_.currentFence();
  const std::weak_ptr<WavWriter> failingWriter = writer;
  recoveryWriteClock_->start(
      session, writer, systemAudio_.mixGate(),
      [this, alive = session_.lifetime(), session](int64_t frames, bool hadSignal) {
        if (const auto owner = alive.lock())
          recording_.observeWriteClockSystemCommit(session, frames, hadSignal);
      },
      [this, alive = session_.lifetime(), queue = session_.controlQueue(), failingWriter] {
        queue->async([this, alive, failingWriter] {
          if (const auto owner = alive.lock()) stopSessionAfterClockWriteFailure(failingWriter);
        });
      },
      timelineEndNanos);
}

// Only the session whose file failed ends.
void MicrophoneSource::stopSessionAfterClockWriteFailure(
    const std::weak_ptr<WavWriter>& failingWriter) {
  if (!session_.recording() || recording_.writer() != failingWriter.lock()) return;
  recording_.stopAfterWriteFailure();
}

void MicrophoneSource::stopMicRecoveryWriteClock() {
  recoveryWriteClock_->stop();
}

void MicrophoneSource::catchUpWriteClock() {
  recoveryWriteClock_->catchUp();
}

void MicrophoneSource::withSourceChange(const std::function<void()>& body) {
  recoveryWriteClock_->withSourceChange(body);
}

MicClaimCommit MicrophoneSource::claimCommit(
    uint64_t generation,
    std::function<std::optional<WavWriter::AppendResult>(std::span<const float>)> commit) {
  return {[this, generation](const std::function<void()>& body) {
            runtime::NamedLockGuard lock(micGenerationLock_);
            if (micGeneration_ != generation) return false;
            body();
            return true;
          },
          std::move(commit), [this] { return session_.microphoneRecordingEnabled(); }};
}

// While a rebuilt engine's readiness is pending, its buffer may take the timeline over from the
// recovery write clock: the clock writes the silent gap up to now and commits the buffer right
// after it (the engine's audio thread).
bool MicrophoneSource::claimMicRecoveryWriteClock(const MicClaimRequest& request,
                                                  uint64_t sourceGeneration,
                                                  std::optional<WavWriter::AppendResult>& result) {
  const auto commit = claimCommit(request.captureGeneration, [&](std::span<const float> samples) {
    return recording_.commitSourceFrame(samples, sourceGeneration, request.session, request.writer);
  });
  auto claimed = recoveryWriteClock_->claim(request, commit);
  if (claimed.outcome == MicClaimOutcome::notClaimed) return false;
  result = claimed.commit;
  return true;
}

}  // namespace corvena::recorder
