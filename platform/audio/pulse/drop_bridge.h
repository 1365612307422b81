#pragma once
// Keeps a capture stream on the wall clock through blocks the sound server drops. PipeWire
// loses one to three graph quanta (about 21 ms each) from every capture stream when a client
// joins or leaves and the graph's quantum changes; nothing reports it, so a file made of the
// frames alone would run short. The bridge compares the frames delivered with the time they
// arrived over a window and answers, for each chunk, how many frames of silence stand for
// what went missing before it.
//
// Arrival is bursty (a fragment at a time, late by up to the stream's latency), so only the
// lowest shortfall over a window counts, and only when two windows in a row agree. A stream that
// turns late for good (its latency grew, or a busy machine ran its loop late) looks like a drop
// for a while: what was bridged then is taken back, frame for frame, once arrivals are on time
// again, so the file follows the wall clock either way and never runs ahead of it for long.
// Gaps longer than `maxBridgedNanos` are stalls, which the recorder's own health checks handle
// (and fill); the bridge then takes the new pace as it is.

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
  // Counts interleaved samples of `channels` channels: the server may hand over part of a frame.
  explicit DropBridge(uint32_t sampleRate, uint32_t channels = 1)
      : DropBridge(sampleRate, channels, Settings{}) {}
  DropBridge(uint32_t sampleRate, uint32_t channels, Settings settings);

  // A chunk of `samples` arrived at `nowNanos` (monotonic). Positive: the samples of silence to
  // put before it; negative: the samples to skip at its start (never more than it holds),
  // taking back silence bridged earlier. Always whole frames, and only where a frame begins.
  int64_t onChunk(uint64_t nowNanos, uint64_t samples);
  void reset();

  // Silence bridged and not taken back, in samples.
  uint64_t bridgedSamples() const { return credit_; }

 private:
  int64_t samplesIn(uint64_t nanos) const;

  uint32_t rate_;  // samples a second, all channels
  uint32_t channels_;
  Settings settings_;
  std::optional<uint64_t> startNanos_;
  uint64_t delivered_ = 0;
  uint64_t windowStartNanos_ = 0;
  std::optional<int64_t> windowLowest_;  // the lowest shortfall seen in this window
  std::optional<int64_t> baseline_;      // the shortfall of a stream that lost nothing
  std::optional<int64_t> pendingLoss_;   // a loss seen in one window, bridged if the next agrees
  std::optional<int64_t> pendingGain_;   // likewise, samples ahead of the baseline
  uint64_t credit_ = 0;                  // bridged samples not taken back yet
  uint64_t toInsert_ = 0;                // silence waiting for a chunk that starts a frame
  uint64_t toSkip_ = 0;                  // samples still to take back
};

}  // namespace corvena::audio::pulse
