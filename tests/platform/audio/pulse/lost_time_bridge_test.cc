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
  std::string name{};
  double seconds = 30;
  uint32_t cycleFrames = 1024;
  double driftPpm = 0;  // the device's clock against ours, slower when positive
  std::vector<std::pair<double, uint32_t>> drops{};  // at second, frames dropped by the server
  double stallFrom = -1, stallTo = -1;  // deliveries held back (our process or the server busy)
  double firstSecondExtraLag = 0;       // a stream that starts up slowly, then settles
  double talkFrom = -1, talkTo = -1;    // someone speaks (loud deliveries) ...
  double pauseFrom = -1, pauseTo = -1;  // ... but for this pause
  double expectedLostMs = 0;
};

struct Bridged {
  double ms = 0;
  double firstFilledAt = -1;  // the capture time after which silence was first appended
};

// Plays the script through the bridge: the silence it answered, and where.
Bridged bridge(const StreamScript& script) {
  LostTimeBridge lostTime(kRate);
  uint64_t captured = 0;
  uint64_t bridged = 0;
  size_t nextDrop = 0;
  uint32_t jitterSeed = 12345;
  Bridged result;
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
    const bool talking = capturedAt >= script.talkFrom && capturedAt < script.talkTo &&
                         !(capturedAt >= script.pauseFrom && capturedAt < script.pauseTo);
    const size_t filled = lostTime.delivered(arrival, frames, !talking);
    if (filled > 0 && result.firstFilledAt < 0) result.firstFilledAt = capturedAt;
    bridged += filled;
  }
  result.ms = bridged / kRate * 1000;
  return result;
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
    EXPECT_NEAR(bridge(script).ms, script.expectedLostMs, 0.5) << script.name;
  }
}

// The loss is found seconds after it happened; the silence then goes where it cuts no word.
TEST(LostTimeBridge, TheSilenceWaitsForAPauseInTheTalk) {
  StreamScript talk{.drops = {{5.0, 1024}}, .talkFrom = 0, .talkTo = 30};
  talk.pauseFrom = 10.0;
  talk.pauseTo = 10.5;
  const Bridged inPause = bridge(talk);
  EXPECT_NEAR(inPause.ms, 21.33, 0.5);
  EXPECT_GE(inPause.firstFilledAt, 10.3);
  EXPECT_LT(inPause.firstFilledAt, 10.5);

  talk.pauseFrom = talk.pauseTo = -1;  // no pause at all: filled once it waited long enough
  const Bridged unpaused = bridge(talk);
  EXPECT_NEAR(unpaused.ms, 21.33, 0.5);
  EXPECT_GT(unpaused.firstFilledAt, 13.0);
  EXPECT_LT(unpaused.firstFilledAt, 5.0 + 3.0 + 8.1);
}

TEST(LostTimeBridge, AStreamWithoutARateIsLeftAlone) {
  LostTimeBridge bridge(0);
  EXPECT_EQ(bridge.delivered(0.0, 1024, true), 0u);
  EXPECT_EQ(bridge.delivered(10.0, 1024, true), 0u);
}

}  // namespace
}  // namespace corvena::audio::pulse
