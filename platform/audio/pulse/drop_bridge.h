#pragma once
// Keeps a capture stream on the wall clock through blocks the sound server drops. PipeWire
// loses one to three graph quanta (about 21 ms each) from every capture stream when a client
// joins or leaves and the graph's quantum changes; nothing reports it, so a file made of the
// frames alone would run short. The bridge compares the frames delivered with the time they
// arrived over a window and answers, for each chunk, how many frames of silence stand for
// what went missing before it.
//
// Arrival is bursty (a fragment at a time, late by up to the stream's latency), so only the
// lowest shortfall over a window counts as lost, and only when two windows in a row agree:
// jitter or a busy machine raises the shortfall for a while, a drop raises it for good. Gaps longer
// than `maxBridgedNanos` are stalls, which the recorder's own health checks handle (and fill); the
// bridge then takes the new pace as it is.

#include <cstdint>
#include <optional>

namespace corvena::audio::pulse {

// Not thread-safe: its owner guards it.
class DropBridge {
 public:
  struct Settings {
    uint64_t windowNanos = 1'000'000'000;
    uint64_t minBridgedNanos = 10'000'000;   // less is jitter or clock skew
    uint64_t maxBridgedNanos = 500'000'000;  // more is a stall
  };
  explicit DropBridge(uint32_t sampleRate) : DropBridge(sampleRate, Settings{}) {}
  DropBridge(uint32_t sampleRate, Settings settings);

  // A chunk of `frames` arrived at `nowNanos` (monotonic): the frames of silence to put before
  // it. Counts them as delivered.
  uint64_t onChunk(uint64_t nowNanos, uint64_t frames);
  void reset();

  uint64_t bridgedFrames() const { return bridged_; }

 private:
  int64_t framesIn(uint64_t nanos) const;

  uint32_t rate_;
  Settings settings_;
  std::optional<uint64_t> startNanos_;
  uint64_t delivered_ = 0;
  uint64_t windowStartNanos_ = 0;
  std::optional<int64_t> windowLowest_;  // the lowest shortfall seen in this window
  std::optional<int64_t> baseline_;      // the shortfall of a stream that lost nothing
  std::optional<int64_t> pendingLoss_;   // a loss seen in one window, bridged if the next agrees
  uint64_t bridged_ = 0;
};

}  // namespace corvena::audio::pulse
