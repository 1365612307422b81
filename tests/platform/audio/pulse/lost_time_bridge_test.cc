#include "platform/audio/pulse/lost_time_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvena::audio::pulse {
namespace {

constexpr double kRate = 48'000;

// A capture stream as the server delivers it: cycles of `cycleFrames` captured on the device's
// clock, each handed over `latency` plus a little scheduling jitter after its end.
struct StreamScript {
  std::string name;
  double seconds = 30;
  uint32_t cycleFrames = 1024;
  double driftPpm = 0;  // the device's clock against ours, slower when positive
  std::vector<std::pair<double, uint32_t>> drops;  // at second, frames dropped by the server
  double stallFrom = -1, stallTo = -1;  // deliveries held back (our process or the server busy)
  double firstSecondExtraLag = 0;       // a stream that starts up slowly, then settles
  double expectedLostMs = 0;
};

// Plays the script through the bridge; the silence it answered, in milliseconds.
double bridgedMs(const StreamScript& script) {
  LostTimeBridge bridge(kRate);
  uint64_t captured = 0;
  uint64_t bridged = 0;
  size_t nextDrop = 0;
  uint32_t jitterSeed = 12345;
  while (true) {
    captured += script.cycleFrames;
    const double capturedAt = captured / kRate * (1 + script.driftPpm * 1e-6);
    if (capturedAt > script.seconds) break;
    uint32_t frames = script.cycleFrames;
    if (nextDrop < script.drops.size() && capturedAt >= script.drops[nextDrop].first) {
      const uint32_t dropped = script.drops[nextDrop++].second;
      frames = dropped >= frames ? 0 : frames - dropped;
      captured += dropped >= script.cycleFrames ? dropped - script.cycleFrames : 0;
      if (frames == 0) continue;
    }
    jitterSeed = jitterSeed * 1664525u + 1013904223u;
    double arrival = capturedAt + 0.002 + (jitterSeed >> 8) % 6000 / 1e6;  // 2 to 8 ms
    if (capturedAt < 1.0) arrival += script.firstSecondExtraLag;
    if (capturedAt >= script.stallFrom && capturedAt < script.stallTo) arrival = script.stallTo;
    bridged += bridge.delivered(arrival, frames);
  }
  return bridged / kRate * 1000;
}

TEST(LostTimeBridge, FillsWhatTheServerDroppedAndNothingElse) {
  const std::vector<StreamScript> scripts = {
      {.name = "a steady stream"},
      {.name = "steady in large cycles", .cycleFrames = 4096},
      {.name = "one cycle dropped", .drops = {{5.0, 1024}}, .expectedLostMs = 21.33},
      {.name = "three cycles dropped at once", .drops = {{5.0, 3072}}, .expectedLostMs = 64},
      {.name = "cycles dropped every two seconds",
       .drops = {{4.0, 1024}, {6.0, 2048}, {8.0, 1024}, {10.0, 1024}},
       .expectedLostMs = 106.67},
      {.name = "a device clock 100 ppm slow for ten minutes", .seconds = 600, .driftPpm = 100},
      {.name = "a device clock 100 ppm fast for ten minutes", .seconds = 600, .driftPpm = -100},
      {.name = "deliveries held back for 700 ms", .stallFrom = 5.0, .stallTo = 5.7},
      {.name = "deliveries held back for 3 s", .stallFrom = 5.0, .stallTo = 8.0},
      {.name = "a slow first second", .firstSecondExtraLag = 0.085},
      {.name = "a stall of half a second is not a dropped cycle", .drops = {{5.0, 24'000}}},
  };
  for (const auto& script : scripts) {
    EXPECT_NEAR(bridgedMs(script), script.expectedLostMs, 0.5) << script.name;
  }
}

TEST(LostTimeBridge, AStreamWithoutARateIsLeftAlone) {
  LostTimeBridge bridge(0);
  EXPECT_EQ(bridge.delivered(0.0, 1024), 0u);
  EXPECT_EQ(bridge.delivered(10.0, 1024), 0u);
}

}  // namespace
}  // namespace corvena::audio::pulse
