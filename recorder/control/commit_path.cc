// The one path by which a microphone block reaches the recording.

#include "recorder/control/recorder.h"

#include <mutex>

namespace corvena::recorder {

std::optional<CommitResult> Recorder::commitSourceFrame(std::span<const float> samples,
                                                        uint64_t generation,
                                                        const SessionFence& session,
                                                        const std::shared_ptr<WavWriter>& writer) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  if (generation != sources_.sourceGeneration) return std::nullopt;

  auto& microphone = commitMicrophoneScratch_;
  if (sources_.microphoneRecordingEnabled) {
    microphone.assign(samples.begin(), samples.end());
  } else {
    microphone.assign(samples.size(), 0.0f);
  }
  auto& mix = commitMixScratch_;
  mix.assign(microphone.begin(), microphone.end());
  // The buffered system audio of the same span; available when it covers the whole block.
  auto& system = commitSystemScratch_;
  system.resize(samples.size());
  const auto mixed = systemAudio_.mixGate().mix(mix, session, system);
  std::optional<std::span<const float>> systemAudio;
  if (mixed) systemAudio = system;
  const bool systemAvailable = mixed && *mixed == samples.size();
  const bool systemSourceChanged = systemAudio_.mixGate().takeSourceChange(session);

  if (!writer) {
    if (mix.empty()) {
      health_.accountCommittedBlockHealth(sourceCommitLock_, sources_, samples, microphone,
                                          systemAudio, systemAvailable, mix);
    }
    return CommitResult{0, 0, false, std::nullopt};
  }
  // Runs under the writer's lock, so the feeds see the blocks in the file's order and with its
  // frame indices.
  WavWriter::CommitCallback onCommitted;
  if (feeds_.sourceTrackWriter || feeds_.activityBridge) {
    onCommitted = [&](uint64_t startFrame, int frameCount) REQUIRES(sourceCommitLock_) {
      if (static_cast<size_t>(frameCount) != microphone.size()) return;
      if (feeds_.sourceTrackWriter)
        feeds_.sourceTrackWriter->submit(startFrame, microphone, systemAudio);
      if (feeds_.activityBridge) {
        feeds_.activityBridge->submit(startFrame, microphone, systemAudio, systemAvailable,
                                      systemSourceChanged);
      }
    };
  }
  const auto result = writer->append(mix, onCommitted);
  if (result.failed || static_cast<size_t>(result.committedFrames) < mix.size()) return result;
  health_.accountCommittedBlockHealth(sourceCommitLock_, sources_, samples, microphone, systemAudio,
                                      systemAvailable, mix);
  return result;
}

void Recorder::observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                             bool hadSignal) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  if (session.helperGeneration != helperGeneration_ || !sources_.systemAudioRecordingEnabled)
    return;
  health_.observeWriteClockSystemCommit(sourceCommitLock_, session, frames, hadSignal);
}

}  // namespace corvena::recorder
