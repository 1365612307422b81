#pragma once
// How much later than its time a tap's audio must sit on the timeline so that no microphone
// block finds it short, forecast from the two schedules as they are learnt.
//
// Each side runs ahead of or behind the wall clock by an amount that cycles with its own
// buffering: the microphone's blocks take time in lumps of varying size, the tap hands over its
// buffers in lumps at its own ticks. The block that needs the most is one that meets both at
// their worst; the two cycles drift against each other, so that block may come seconds later,
// as a step of the tap's audio later on the timeline after the echo canceller has learnt where
// it was. Each side's own worst shows within a few of its own cycles, though: a block that finds
// the tap short tells how far each side is from its worst at that moment, and the sum is the
// latency still to take so that every phase is covered.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvena::recorder {

// A value type, not thread-safe: its owner keeps it under its own lock.
class MixLatencyForecast {
 public:
  // Starts afresh from now: the two clocks drift apart, so only recent schedules tell.
  void restart(uint64_t nowNanos);
  // The tap handed over `frames`.
  void noteDelivery(uint64_t nowNanos, size_t frames);
  // The timeline took a block of `frames` at its time.
  void noteBlock(uint64_t nowNanos, size_t frames);
  // The timeline took a block of time already passed: the microphone side's phase is unknown
  // until its blocks keep pace again.
  void forgetBlocks();
  // Right after a block: how much more latency covers the worst phase of both sides seen since
  // the restart (none before it).
  size_t headroomFrames(uint64_t nowNanos) const;

 private:
  int64_t clockFrames(uint64_t nowNanos) const;

  std::optional<uint64_t> originNanos_;
  int64_t deliveredFrames_ = 0;
  int64_t consumedFrames_ = 0;
  // The most the tap has been behind the clock (just before a delivery), and the most the
  // timeline has been ahead of it (right after a block), and where it was after the last block.
  std::optional<int64_t> tapBehindMost_;
  std::optional<int64_t> timelineAheadMost_;
  int64_t timelineAheadLast_ = 0;
};

}  // namespace corvena::recorder
