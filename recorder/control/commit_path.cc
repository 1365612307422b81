// The one path by which a microphone block reaches the recording.

#include "recorder/control/recorder.h"

#include <mutex>

namespace corvena::recorder {

std::optional<CommitResult> Recorder::commitSourceFrame(std::span<const float> samples,
                                                        uint64_t generation,
                                                        const SessionFence& session,
                                                        const std::shared_ptr<WavWriter>& writer) {
  std::lock_guard lock(sourceCommitLock_);
  if (generation != sources_.sourceGeneration) return std::nullopt;

  std::vector<float> mix;
  if (sources_.microphoneRecordingEnabled) {
    mix.assign(samples.begin(), samples.end());
  } else {
    mix.assign(samples.size(), 0.0f);
  }
  // The system audio of the same span is mixed into `mix` for `session` here, and the block is
  // handed with its frame index to the source tracks and the analyzer feed, once they exist.
  (void)session;

  if (!writer) return CommitResult{0, 0, false, std::nullopt};
  const auto result = writer->append(mix);
  // Source health accounting of the committed block happens here once it is tracked.
  return result;
}

void Recorder::handleMicWriteFailure(uint64_t callbackGeneration) {
  env_.controlQueue->async([weak = weak_from_this(), callbackGeneration] {
    const auto self = weak.lock();
    if (!self || !self->session_.recording || self->currentMicGeneration() != callbackGeneration) {
      return;
    }
    Event warn = makeEvent("warn");
    warn["code"] = "write_failed";
    warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
    self->env_.events.emit(warn);
    self->stop("write_failed");
  });
}

}  // namespace corvena::recorder
