// The drop bridge on streams made up in time: what a server drops is bridged with as much
// silence, and nothing else is (late arrivals, bursts after a stall, a stall's lost seconds,
// a server clock slightly ahead).

#include "platform/audio/pulse/drop_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvena::audio::pulse {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kChunk = 1920;  // 40 ms fragments
constexpr uint64_t kMs = 1'000'000;

// What happens to the stream from `atMs` on.
struct Event {
  enum Kind { drop, late, stall, stallLost } kind;
  uint64_t atMs;
  uint64_t amount;     // frames dropped; or ms late / stalled
  uint64_t forMs = 0;  // how long arrivals are late
};

struct StreamRun {
  int64_t bridged = 0;  // silence put in, less what was taken back
};

// A source capturing `seconds` at kRate (its clock `ppm` fast), delivered a fragment at a time.
StreamRun stream(double seconds, const std::vector<Event>& events, double ppm = 0) {
  DropBridge bridge(kRate);
  StreamRun run;
  const auto total = static_cast<uint64_t>(seconds * kRate);
  for (uint64_t captured = kChunk; captured <= total; captured += kChunk) {
    // The fragment is complete when its last frame was captured; it arrives a little later.
    uint64_t arrival = static_cast<uint64_t>(captured * 1e9 / kRate / (1 + ppm * 1e-6)) + 3 * kMs;
    uint64_t frames = kChunk;
    for (const auto& e : events) {
      const uint64_t at = e.atMs * kMs;
      if (e.kind == Event::drop && arrival >= at && arrival < at + 40 * kMs) frames -= e.amount;
      if (e.kind == Event::late && arrival >= at && arrival < at + e.forMs * kMs)
        arrival += e.amount * kMs;
      // Held back by a stall and handed over at once when it ends (or lost with it).
      if ((e.kind == Event::stall || e.kind == Event::stallLost) && arrival >= at &&
          arrival < at + e.amount * kMs) {
        if (e.kind == Event::stallLost) frames = 0;
        arrival = at + e.amount * kMs;
      }
    }
    if (frames > 0) run.bridged += bridge.onChunk(arrival, frames);
    EXPECT_GE(run.bridged, 0);
  }
  return run;
}

TEST(DropBridge, BridgesWhatTheServerDroppedAndNothingElse) {
  const struct {
    const char* what;
    std::vector<Event> events;
    double ppm;
    int64_t bridgedAtLeast;
    int64_t bridgedAtMost;
  } cases[] = {
      {"a steady stream", {}, 0, 0, 0},
      {"one quantum dropped", {{Event::drop, 3000, 1024}}, 0, 1024, 1024},
      {"three quanta in one go, then two more later",
       {{Event::drop, 3000, 1024},
        {Event::drop, 3040, 1024},
        {Event::drop, 3080, 1024},
        {Event::drop, 7000, 1024},
        {Event::drop, 7040, 1024}},
       0,
       5 * 1024,
       5 * 1024},
      {"arrivals 30 ms late for half a second", {{Event::late, 4000, 30, 500}}, 0, 0, 0},
      // Indistinguishable from a dropped stretch: the file keeps the wall clock either way.
      {"arrivals 30 ms late for good", {{Event::late, 4000, 30, 100'000}}, 0, 0, 1440},
      {"arrivals 30 ms late for 4 s, then on time again", {{Event::late, 3000, 30, 4000}}, 0, 0, 0},
      {"a 2 s stall whose frames arrive at once after it", {{Event::stall, 3000, 2000}}, 0, 0, 0},
      {"a 2 s stall whose frames are lost: the recorder's own checks fill it",
       {{Event::stallLost, 3000, 2000}},
       0,
       0,
       0},
      {"a server clock 200 ppm ahead", {}, 200, 0, 0},
      {"a dropped quantum on a clock 200 ppm ahead", {{Event::drop, 3000, 1024}}, 200, 900, 1024},
  };
  for (const auto& c : cases) {
    const StreamRun run = stream(12, c.events, c.ppm);
    EXPECT_GE(run.bridged, c.bridgedAtLeast) << c.what;
    EXPECT_LE(run.bridged, c.bridgedAtMost) << c.what;
  }
}

// Two channels handed over in pieces that split frames: silence goes in, and is taken back, in
// whole frames where a frame begins, so the channels never swap.
TEST(DropBridge, AdjustsStereoOnlyInWholeFramesAtAFramesStart) {
  DropBridge bridge(kRate, 2);
  uint64_t delivered = 0;  // samples the caller holds, silence included
  int64_t net = 0;
  for (uint64_t t = 1; t <= 300; ++t) {
    // 40 ms of stereo in two pieces of 1919 and 1921 samples; the first piece lost at 3 s, and
    // arrivals 30 ms late from 6 s to 9 s.
    const uint64_t arrival = t * 40 * kMs + (t >= 150 && t < 225 ? 30 * kMs : 0);
    for (const uint64_t samples : {uint64_t{1919}, uint64_t{1921}}) {
      if (t == 75 && samples == 1919) continue;
      const int64_t adjust = bridge.onChunk(arrival, samples);
      if (adjust != 0) {
        EXPECT_EQ(delivered % 2, 0u) << "adjusted mid-frame at " << t;
        EXPECT_EQ(adjust % 2, 0) << "not whole frames at " << t;
      }
      delivered += samples + adjust;
      net += adjust;
    }
  }
  EXPECT_NEAR(static_cast<double>(net), 1919.0, 64.0);
}

TEST(DropBridge, ResetForgetsTheOldStreamsPace) {
  DropBridge bridge(kRate);
  for (uint64_t t = 1; t <= 100; ++t) bridge.onChunk(t * 40 * kMs, kChunk);
  bridge.reset();
  // The new stream starts much later and far behind the old one's count: nothing is missing.
  uint64_t bridged = 0;
  for (uint64_t t = 1; t <= 100; ++t)
    bridged += bridge.onChunk(60'000 * kMs + t * 40 * kMs, kChunk);
  EXPECT_EQ(bridged, 0u);
}

}  // namespace
}  // namespace corvena::audio::pulse
