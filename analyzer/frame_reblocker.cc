/*
 * Cuts incoming chunks into 320-sample frames and carries the remainder in the pending buffers
 * from one Push to the next. nextFrame_ is the first position not yet received: a chunk may start
 * there or later, and a later start discards the partial frame and records the hole. Finish
 * reports the tail and closes the object for good. A refused call returns ok = false and leaves
 * the state as it was.
 */
#include "analyzer/frame_reblocker.h"

#include <algorithm>
#include <limits>

namespace corvena::activity {

void FrameReblocker::AddUnknown(FrameBatch& batch, std::uint64_t start, std::uint64_t end,
                                const char* reason) {
  if (start >= end) return;
  if (!batch.unknown.empty()) {
    UnknownRange& last = batch.unknown.back();
    // Joins touching ranges with the same reason. With 100 samples pending from 320 and a chunk at
    // 1000, [320, 420) and [420, 1000) become one range.
    if (last.end == start && last.reason == reason) {
      last.end = end;
      return;
    }
  }
  batch.unknown.push_back(UnknownRange{start, end, reason});
}

void FrameReblocker::FlushPartial(FrameBatch& batch, const char* reason) {
  if (pendingCount_ == 0) return;
  AddUnknown(batch, pendingStart_, pendingStart_ + pendingCount_, reason);
  pendingCount_ = 0;
  // The availability flags restart at true because Push combines them with AND, the change flag at
  // false because it uses OR. A change dropped with a partial frame in Push is covered by gap_,
  // since the classifier resets on either.
  pendingMicrophoneAvailable_ = true;
  pendingSystemAvailable_ = true;
  pendingSystemSourceChanged_ = false;
}

FrameBatch FrameReblocker::Push(const SourceChunk& chunk) {
  FrameBatch batch;
  const std::uint64_t n = chunk.microphone.size();
  // The length test subtracts because startFrame + n could wrap around.
  if (finished_ || chunk.system.size() != n || chunk.startFrame < nextFrame_ ||
      n > std::numeric_limits<std::uint64_t>::max() - chunk.startFrame) {
    batch.ok = false;
    return batch;
  }
  if (chunk.startFrame > nextFrame_) {
    FlushPartial(batch, "frame_gap");
    AddUnknown(batch, nextFrame_, chunk.startFrame, "frame_gap");
    // Stays set until the next complete frame is emitted, which may be in a later Push.
    gap_ = true;
  }
  batch.frames.reserve((pendingCount_ + n) / kAnalysisFrameSamples);
  // Copies runs of samples at a time; equivalent to appending one sample after another.
  std::uint64_t i = 0;
  while (i < n) {
    if (pendingCount_ == 0) pendingStart_ = chunk.startFrame + i;
    // With 300 samples pending, a chunk of 1600 is taken as 20, four times 320, then 300 left
    // pending.
    const std::uint64_t take =
        std::min<std::uint64_t>(n - i, kAnalysisFrameSamples - pendingCount_);
    std::copy_n(chunk.microphone.begin() + static_cast<std::ptrdiff_t>(i), take,
                pendingMicrophone_.begin() + pendingCount_);
    std::copy_n(chunk.system.begin() + static_cast<std::ptrdiff_t>(i), take,
                pendingSystem_.begin() + pendingCount_);
    pendingCount_ += static_cast<std::uint32_t>(take);
    // One unavailable contribution marks the whole frame unavailable, even if the rest of its
    // samples came from available chunks.
    pendingMicrophoneAvailable_ = pendingMicrophoneAvailable_ && chunk.microphoneAvailable;
    pendingSystemAvailable_ = pendingSystemAvailable_ && chunk.systemAvailable;
    pendingSystemSourceChanged_ = pendingSystemSourceChanged_ || chunk.systemSourceChanged;
    i += take;
    if (pendingCount_ == kAnalysisFrameSamples) {
      AnalysisFrame& frame = batch.frames.emplace_back();
      frame.startFrame = pendingStart_;
      frame.microphone = pendingMicrophone_;
      frame.system = pendingSystem_;
      frame.echoReference = pendingSystem_;
      frame.microphoneAvailable = pendingMicrophoneAvailable_;
      frame.systemAvailable = pendingSystemAvailable_;
      frame.afterGap = gap_;
      frame.systemSourceChanged = pendingSystemSourceChanged_;
      pendingCount_ = 0;
      pendingMicrophoneAvailable_ = true;
      pendingSystemAvailable_ = true;
      pendingSystemSourceChanged_ = false;
      gap_ = false;
    }
  }
  nextFrame_ = chunk.startFrame + n;
  return batch;
}

FrameBatch FrameReblocker::Finish(std::uint64_t durationFrames) {
  FrameBatch batch;
  // A duration shorter than what was received is refused without finishing, so Finish can be
  // called again.
  if (finished_ || durationFrames < nextFrame_) {
    batch.ok = false;
    return batch;
  }
  FlushPartial(batch, "partial_tail");
  AddUnknown(batch, nextFrame_, durationFrames, "partial_tail");
  finished_ = true;
  return batch;
}

}  // namespace corvena::activity
