// The ring and the mix gate: what is kept, where it lands in a microphone block, and which
// samples are admitted at all.

#include "recorder/system-audio/system_audio_mix_gate.h"

#include "platform/runtime/sim/sim_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

namespace corvena::recorder {
namespace {

std::vector<float> ramp(size_t count, float first = 1) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  for (auto& v : values) v /= 100'000;  // small, so that nothing clamps
  return values;
}

TEST(SystemAudioRing, AFullRingKeepsTheNewestSamples) {
  SystemAudioRing ring(100);
  ring.append(ramp(100));
  ring.append(ramp(10, 101));
  EXPECT_EQ(ring.availableFrames(), 100u);
  std::vector<float> block(1, 0.0f);
  ring.mix(block);
  EXPECT_FLOAT_EQ(block[0], 11 / 100'000.0f);  // the 11th oldest of before
}

TEST(SystemAudioRing, ABlockLongerThanTheBufferedAudioGetsItAtItsFrontWithTheValidCount) {
  SystemAudioRing ring(1'000);
  ring.append(std::vector<float>(100, 0.25f));
  std::vector<float> block(320, 0.5f);
  std::vector<float> contribution(320, 9.0f);
  EXPECT_EQ(ring.mix(block, contribution), 100u);
  for (size_t i = 0; i < 320; ++i) {
    EXPECT_FLOAT_EQ(block[i], i < 100 ? 0.75f : 0.5f) << i;
    EXPECT_FLOAT_EQ(contribution[i], i < 100 ? 0.25f : 0.0f) << i;
  }
  EXPECT_EQ(ring.availableFrames(), 0u);
  EXPECT_TRUE(ring.lastMixHadSignal());
}

TEST(SystemAudioRing, MixingIntoTheTailChangesOnlyTheLastSamples) {
  SystemAudioRing ring(1'000);
  ring.append(ramp(100));
  std::vector<float> block(320, 0.0f);
  EXPECT_EQ(ring.mixRecentIntoTail(block), 100u);
  for (size_t i = 0; i < 220; ++i) EXPECT_EQ(block[i], 0.0f) << i;
  for (size_t i = 220; i < 320; ++i) EXPECT_FLOAT_EQ(block[i], (i - 219) / 100'000.0f) << i;
}

TEST(SystemAudioRing, SumsAreClampedToFullScale) {
  const struct {
    float microphone, system, mixed;
  } cases[] = {
      {0.8f, 0.5f, 1.0f}, {-0.8f, -0.5f, -1.0f}, {0.25f, -0.5f, -0.25f}, {1.0f, 0.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(mixSample(c.microphone, c.system), c.mixed);
  EXPECT_TRUE(std::isnan(mixSample(NAN, 0.5f)));
}

TEST(SystemAudioRing, SilenceIsNotSignal) {
  SystemAudioRing ring(10);
  ring.append(std::vector<float>{0.0f, -0.0f, INFINITY});
  std::vector<float> block(3, 0.0f);
  ring.mix(block);
  EXPECT_FALSE(ring.lastMixHadSignal());
}

class MixGate : public ::testing::Test {
 protected:
  runtime::SimRuntime runtime_;
  SystemAudioMixGate gate_{runtime_};
  const SessionFence session_{7, 1};
  const SystemAttachToken token_{session_, 1};
};

// The record of signal belongs to one mix: a silent or empty mix after one with signal has none.
TEST(SystemAudioRing, EachMixReportsOnlyTheSignalItTook) {
  struct Case {
    const char* name;
    std::vector<float> second;  // buffered for the second mix
    bool intoTail;
  };
  const Case cases[] = {
      {"silent samples", std::vector<float>(10, 0.0f), false},
      {"nothing buffered", {}, false},
      {"silent samples into the tail", std::vector<float>(10, 0.0f), true},
      {"nothing buffered into the tail", {}, true},
  };
  for (const auto& c : cases) {
    SystemAudioRing ring(100);
    ring.append(std::vector<float>(10, 0.25f));
    std::vector<float> block(10, 0.0f);
    ring.mix(block);
    ASSERT_TRUE(ring.lastMixHadSignal()) << c.name;
    ring.append(c.second);
    if (c.intoTail) {
      ring.mixRecentIntoTail(block);
    } else {
      ring.mix(block);
    }
    EXPECT_FALSE(ring.lastMixHadSignal()) << c.name;
  }
}

TEST_F(MixGate, ConsecutiveBlocksTakeTheSystemAudioOnExactSamplePositions) {
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  gate_.append(ramp(1'000), token_);
  std::vector<float> first(320, 0.0f), second(320, 0.0f);
  EXPECT_EQ(gate_.mix(first, session_), 320u);
  EXPECT_EQ(gate_.mix(second, session_), 320u);
  for (size_t i = 0; i < 320; ++i) {
    EXPECT_FLOAT_EQ(first[i], (i + 1) / 100'000.0f);
    EXPECT_FLOAT_EQ(second[i], (i + 321) / 100'000.0f);
  }
  const auto health = gate_.healthSnapshot(token_);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->consumedFrames, 640);
}

TEST_F(MixGate, OnlyBlocksThatTookSignalCountAsConsumedSignal) {
  using namespace std::chrono_literals;
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  gate_.append(std::vector<float>(100, 0.25f), token_);
  std::vector<float> block(100, 0.0f);
  gate_.mix(block, session_);
  const double signalAt = runtime_.uptimeSeconds();
  runtime_.runFor(1s);
  gate_.append(std::vector<float>(100, 0.0f), token_);
  gate_.mix(block, session_);
  const auto health = gate_.healthSnapshot(token_);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->lastConsumedSignal, signalAt);
  EXPECT_EQ(health->fields(runtime_.uptimeSeconds())["consumedSignalAgeMs"], 1000);
}

// Converted audio that never reaches the mix is a stall of the mix only while microphone
// blocks keep asking for system audio; without blocks it is the microphone side that stopped.
TEST_F(MixGate, AudioLeftUnmixedIsAMixStallOnlyWhileBlocksAskForIt) {
  using namespace std::chrono_literals;
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  const auto fields = systemTapFormatFields({48'000, 2, audio::SampleKind::float32, true});
  // Noted as converted, never appended: the ring has nothing to hand out.
  gate_.observe(token_, true, 160, std::nullopt, fields, nullptr, true);
  runtime_.runFor(3500ms);
  gate_.observe(token_, true, 160, std::nullopt, fields, nullptr, true);
  const auto decisionNow = [&] {
    return gate_.healthSnapshot(token_)->decision(runtime_.uptimeSeconds());
  };
  EXPECT_EQ(decisionNow(), std::nullopt);
  std::vector<float> block(320, 0.0f);
  gate_.mix(block, session_);
  EXPECT_EQ(decisionNow(), SystemDataDecision::mixStalled);
}

TEST_F(MixGate, WithoutAnActiveTokenTheBlockIsLeftAlone) {
  gate_.beginSession(session_);
  std::vector<float> block(320, 0.5f);
  EXPECT_FALSE(gate_.mix(block, session_));
  EXPECT_EQ(block, std::vector<float>(320, 0.5f));
}

TEST_F(MixGate, ATokenOfAnOlderSessionIsRefused) {
  gate_.beginSession(session_);
  const SystemAttachToken old{{7, 0}, 5};
  EXPECT_FALSE(gate_.activate(old));
  gate_.append(ramp(100), old);
  EXPECT_FALSE(gate_.hasReceivedFrames(old));
  std::vector<float> block(10, 0.0f);
  EXPECT_FALSE(gate_.mix(block, session_));
}

TEST_F(MixGate, SamplesOfAnOldTokenNeverReachTheMix) {
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  gate_.invalidate(session_);  // a rebuild
  const SystemAttachToken next{session_, 2};
  ASSERT_TRUE(gate_.activate(next));
  gate_.append(std::vector<float>(100, 0.5f), token_);  // the old tap's last callback
  EXPECT_FALSE(gate_.hasReceivedFrames(next));
  std::vector<float> block(100, 0.0f);
  EXPECT_EQ(gate_.mix(block, session_), 0u);
  EXPECT_EQ(block, std::vector<float>(100, 0.0f));
}

TEST_F(MixGate, WhilePausedFramesAreNotedButNotBufferedNorMixed) {
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  gate_.append(std::vector<float>(50, 0.5f), token_);
  gate_.setPaused(true, session_);
  gate_.append(std::vector<float>(100, 0.5f), token_);
  EXPECT_TRUE(gate_.hasReceivedFrames(token_));
  std::vector<float> block(100, 0.0f);
  EXPECT_FALSE(gate_.mix(block, session_));
  EXPECT_FALSE(gate_.healthSnapshot(token_));
  gate_.setPaused(false, session_);
  // Nothing from before or during the pause is left to mix (the tap delivers, so the block
  // still counts as covered, by silence).
  EXPECT_TRUE(gate_.mix(block, session_));
  EXPECT_EQ(block, std::vector<float>(100, 0.0f));
  EXPECT_EQ(gate_.healthSnapshot(token_)->consumedFrames, 0);
}

TEST_F(MixGate, UnlocatableAudioIsThrownAwayNotCounted) {
  gate_.beginSession(session_);
  ASSERT_TRUE(gate_.activate(token_));
  gate_.append(std::vector<float>(100, 0.5f), token_);
  std::vector<float> block(100, 0.0f);
  gate_.mixRecentIntoTail(block, session_, true);
  EXPECT_EQ(block, std::vector<float>(100, 0.0f));
  EXPECT_EQ(gate_.healthSnapshot(token_)->consumedFrames, 0);
  gate_.mix(block, session_);
  EXPECT_EQ(block, std::vector<float>(100, 0.0f));
  EXPECT_EQ(gate_.healthSnapshot(token_)->consumedFrames, 0);
}

// A tap replaced or switched off while the microphone side is behind (stalled, or the write
// clock catching up): what it delivered stays owed to the timeline, and the time until the next
// tap captures is silence, so the next tap's audio lands at its own time.
class MixGateAcrossTaps : public MixGate {
 protected:
  void SetUp() override {
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
  }
  const SystemAttachToken next_{session_, 2};
};

TEST_F(MixGateAcrossTaps, TheRetiredTapsAudioThenTheSilenceBetweenThenTheNewTapsAudio) {
  using namespace std::chrono_literals;
  gate_.append(ramp(1'600), token_);  // 100 ms, arrived now
  runtime_.runFor(100ms);
  gate_.invalidate(session_);
  runtime_.runFor(200ms);
  ASSERT_TRUE(gate_.activate(next_));
  runtime_.runFor(100ms);
  gate_.append(std::vector<float>(320, 0.5f), next_);  // 20 ms that began 380 ms after the last
  // The timeline catches up on all of it in one go.
  std::vector<float> block(1'600 + 6'080 + 320, 0.0f);
  std::vector<float> contribution(block.size(), 9.0f);
  EXPECT_EQ(gate_.mix(block, session_, contribution, true), 0u);  // not the new tap's alone
  for (size_t i = 0; i < block.size(); ++i) {
    const float expected = i < 1'600 ? (i + 1) / 100'000.0f : i < 7'680 ? 0.0f : 0.5f;
    ASSERT_FLOAT_EQ(block[i], expected) << i;
    ASSERT_FLOAT_EQ(contribution[i], i < 7'680 ? 0.0f : 0.5f) << i;
  }
  // Only its own samples count for the new tap's health.
  EXPECT_EQ(gate_.healthSnapshot(next_)->consumedFrames, 320);
}

TEST_F(MixGateAcrossTaps, WithoutANewTapTheRetiredAudioIsMixedAndNothingAfterIt) {
  gate_.append(std::vector<float>(100, 0.25f), token_);
  gate_.invalidate(session_);  // switched off
  std::vector<float> block(320, 0.0f);
  EXPECT_FALSE(gate_.mix(block, session_));  // no tap to report on
  for (size_t i = 0; i < block.size(); ++i) EXPECT_FLOAT_EQ(block[i], i < 100 ? 0.25f : 0.0f);
  std::vector<float> later(320, 0.5f);
  EXPECT_FALSE(gate_.mix(later, session_));
  EXPECT_EQ(later, std::vector<float>(320, 0.5f));
}

// A timeline that keeps the clock's pace has passed the time between the taps already: the new
// tap's audio is mixed at once, not after the silence of that time.
TEST_F(MixGateAcrossTaps, ATimelineThatKeepsPaceOwesNoSilenceToTheNewTap) {
  using namespace std::chrono_literals;
  gate_.append(std::vector<float>(320, 0.25f), token_);
  gate_.invalidate(session_);
  runtime_.runFor(100ms);
  std::vector<float> block(1'600, 0.0f);
  gate_.mix(block, session_);
  ASSERT_TRUE(gate_.activate(next_));
  runtime_.runFor(100ms);
  gate_.append(std::vector<float>(320, 0.5f), next_);
  std::vector<float> next(320, 0.0f);
  EXPECT_EQ(gate_.mix(next, session_), 320u);
  EXPECT_EQ(next, std::vector<float>(320, 0.5f));
}

// A tap's audio that arrives while the timeline has taken no block for longer than two of the
// microphone side's buffers (it stalled) lands as far after the timeline's last block as it
// arrived; within that time the timeline is taken to keep pace.
TEST_F(MixGateAcrossTaps, AudioArrivingWhileTheTimelineStalledLandsAtItsTime) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::milliseconds sinceLastBlock;
    size_t silence;
  } cases[] = {{1'000ms, 15'680}, {300ms, 4'480}, {150ms, 0}};
  for (const auto& c : cases) {
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
    std::vector<float> last(320, 0.0f);
    gate_.mix(last, session_);
    runtime_.runFor(c.sinceLastBlock);
    gate_.append(std::vector<float>(320, 0.5f), token_);  // 20 ms, ending now
    std::vector<float> block(c.silence + 320, 0.0f);
    gate_.mix(block, session_, {}, true);
    for (size_t i = 0; i < block.size(); ++i)
      ASSERT_FLOAT_EQ(block[i], i < c.silence ? 0.0f : 0.5f)
          << c.sinceLastBlock.count() << " " << i;
  }
}

// The microphone's return fills up to now: the retired audio and the silence after it end there.
TEST_F(MixGateAcrossTaps, AFillIntoTheTailPlacesTheSilenceBetweenAfterTheRetiredAudio) {
  using namespace std::chrono_literals;
  gate_.append(std::vector<float>(320, 0.25f), token_);
  gate_.invalidate(session_);
  runtime_.runFor(40ms);
  std::vector<float> block(1'600, 0.0f);
  gate_.mixRecentIntoTail(block, session_, false);
  for (size_t i = 0; i < block.size(); ++i)
    ASSERT_FLOAT_EQ(block[i], i >= 640 && i < 960 ? 0.25f : 0.0f) << i;
  std::vector<float> later(320, 0.5f);
  EXPECT_FALSE(gate_.mix(later, session_));
  EXPECT_EQ(later, std::vector<float>(320, 0.5f));
}

// Whatever empties the ring because its content no longer lines up with the timeline empties
// the retired audio too.
TEST_F(MixGateAcrossTaps, WhatEmptiesTheRingEmptiesTheRetiredAudio) {
  const std::pair<const char*, std::function<void(SystemAudioMixGate&, const SessionFence&)>>
      cases[] = {
          {"pause and resume",
           [](auto& gate, const auto& session) {
             gate.setPaused(true, session);
             gate.setPaused(false, session);
           }},
          {"microphone rebuilt", [](auto& gate, const auto& session) { gate.clear(session); }},
          {"unlocatable fill",
           [](auto& gate, const auto& session) {
             std::vector<float> fill(320, 0.0f);
             gate.mixRecentIntoTail(fill, session, true);
           }},
      };
  for (const auto& [name, empty] : cases) {
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
    gate_.append(std::vector<float>(100, 0.25f), token_);
    gate_.invalidate(session_);
    empty(gate_, session_);
    std::vector<float> block(320, 0.0f);
    EXPECT_FALSE(gate_.mix(block, session_)) << name;
    EXPECT_EQ(block, std::vector<float>(320, 0.0f)) << name;
  }
}

// The tap and the microphone on their own schedules: a tap that is late for a while, then
// catches up at once.
class MixGateTiming : public MixGate {
 protected:
  void SetUp() override {
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
  }
  // Appends `count` samples of the tap's running ramp.
  void deliver(size_t count) { deliver(count, token_); }
  void deliver(size_t count, const SystemAttachToken& token) {
    gate_.append(ramp(count, static_cast<float>(next_)), token);
    next_ += count;
  }
  // Mixes one block of silence; the covered count and the block's first system sample's index
  // in the ramp (0 when none was mixed).
  std::pair<size_t, size_t> block(size_t frames = 320) {
    std::vector<float> samples(frames, 0.0f);
    const auto covered = gate_.mix(samples, session_);
    return {covered.value_or(SIZE_MAX), static_cast<size_t>(std::lround(samples[0] * 100'000))};
  }
  // One 20 ms period on both sides' schedules, each delivering at the end of the time its buffer
  // holds: the tap's 320 samples, then a block that must take the ramp `behind` its own time.
  void onTime(int count, size_t behind) {
    using namespace std::chrono_literals;
    for (int i = 0; i < count; ++i, ++blocks_) {
      runtime_.runFor(20ms);
      deliver(320);
      ASSERT_EQ(block(), (std::pair<size_t, size_t>{320u, 1 + 320 * blocks_ - behind})) << i;
    }
  }
  // `count` periods without a delivery: the blocks are bridged.
  void withoutDelivery(int count) {
    using namespace std::chrono_literals;
    for (int i = 0; i < count; ++i, ++blocks_) {
      runtime_.runFor(20ms);
      ASSERT_EQ(block().first, 320u);
    }
  }
  size_t next_ = 1;
  size_t blocks_ = 0;  // mixed by onTime and withoutDelivery
};

TEST_F(MixGateTiming, AShortfallAfterTheFirstDeliveryIsBridgedWithSilence) {
  deliver(640);
  EXPECT_EQ(block().first, 320u);
  EXPECT_EQ(block().first, 320u);
  // The monitor stream is late for 60 ms: the blocks are covered, with silence.
  std::vector<float> samples(320, 0.0f), contribution(320, 9.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gate_.mix(samples, session_, contribution), 320u) << i;
    EXPECT_EQ(contribution, std::vector<float>(320, 0.0f));
  }
  // The late samples come and are mixed: the bridge's silence is latency the buffers need.
  deliver(100);
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 641u}));  // partly real, partly bridged
  // Only what the tap delivered counts as consumed.
  EXPECT_EQ(gate_.healthSnapshot(token_)->consumedFrames, 740);
}

// The bridges may put the tap's audio up to a ceiling behind its time; samples that
// come later than that, however the tap catches up, are dropped, so the audio after them keeps
// its distance to the microphone's (the echo canceller's reference stays where it was). A tap
// that starts afresh after a pause owes nothing: its audio is placed as it comes.
TEST_F(MixGateTiming, LateSamplesBeyondTheCeilingAreDroppedSoTheRestKeepsItsPlace) {
  constexpr size_t kCeiling = SystemAudioMixGate::bridgedLatencyCeilingFrames;
  struct Case {
    const char* name;
    std::vector<size_t> catchUp;  // delivered at once after 200 ms without a delivery
    size_t behind;                // where the tap's audio lands after each 200 ms
  };
  const Case cases[] = {
      {"in one burst", {3200}, kCeiling},
      {"in pieces", {100, 1500, 1600}, kCeiling},
      {"in tap buffers", {480, 480, 480, 480, 480, 480, 320}, kCeiling},
      // Nothing of the 200 ms comes: the silence was its time, and nothing is dropped.
      {"afresh", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
    next_ = 1;
    blocks_ = 0;
    const auto late = [&] {
      withoutDelivery(10);
      if (c.catchUp.empty()) next_ += 10 * 320;  // never delivered
      for (size_t count : c.catchUp) deliver(count);
    };
    onTime(10, 0);
    late();  // 3,200 bridged: the ceiling's worth is kept as latency, the rest dropped
    onTime(10, c.behind);
    late();  // all of it dropped
    onTime(10, c.behind);
  }
}

// The latency the buffers need shows in the first seconds; a late run beyond it after that is
// dropped when the tap catches up, unless late runs recur: then the buffers need more than they
// did, and it is kept again.
TEST_F(MixGateTiming, AfterTheFirstSecondsOnlyRecurringLateRunsAddLatency) {
  const auto late = [&](int count) {  // caught up in one burst
    withoutDelivery(count);
    deliver(320 * count);
  };
  onTime(10, 0);
  late(3);  // 60 ms short: kept as latency
  onTime(150, 960);
  late(5);  // 3 s on, 100 ms late: the latency covers 60, the 40 short are dropped
  onTime(20, 960);
  late(5);  // again within 2 s: dropped, and the buffers are taken to need more from now on
  onTime(20, 960);
  late(5);  // kept
  onTime(10, 1600);
}

// A tap that has delivered steadily for seconds and then runs late (a new player on the output)
// is late: its latency was learnt, so nothing of the run is kept. Once another clock takes the
// timeline (the recovery write clock, a rebuilt microphone), its blocks meet the tap's at another
// phase, and the latency is learnt again.
TEST_F(MixGateTiming, AFirstLateRunAfterSecondsOfSteadyDeliveryAddsNoLatency) {
  onTime(150, 0);
  withoutDelivery(5);
  deliver(1600);  // caught up
  onTime(10, 0);
}

TEST_F(MixGateTiming, AnotherClockTakingTheTimelineLearnsTheLatencyAgain) {
  const auto late = [&] {  // 60 ms, caught up in one burst
    withoutDelivery(3);
    deliver(960);
  };
  onTime(150, 0);
  gate_.timelineConsumerChanged(session_);
  onTime(10, 0);
  late();  // within the first seconds of the new clock: kept as latency
  onTime(10, 960);
  gate_.timelineConsumerChanged(session_);
  onTime(110, 960);  // (the ramp stays below full scale)
  late();            // seconds after it: dropped
  onTime(10, 960);
}

// A rebuilt microphone's first buffer (here 256 ms) spans time the recovery write clock has
// already written: the bridge in it is where the block sits, and the tap's audio goes on right
// after it, none of it dropped as late. Its later buffers meet the tap's at their own phase; the
// latency they need is learnt afresh, whatever the clock before them had taken.
TEST_F(MixGateTiming, ARebuiltMicrophonesBuffersLoseNoneOfTheTapsAudio) {
  using namespace std::chrono_literals;
  // The ramp indices of the first and last tap samples in a block of `frames` (0 when none).
  const auto mixedRange = [&](size_t frames) {
    std::vector<float> samples(frames, 0.0f);
    EXPECT_EQ(gate_.mix(samples, session_), frames);
    std::vector<size_t> indices;
    for (float v : samples)
      if (v != 0.0f) indices.push_back(static_cast<size_t>(std::lround(v * 100'000)));
    return indices.empty() ? std::pair<size_t, size_t>{0, 0}
                           : std::pair<size_t, size_t>{indices.front(), indices.back()};
  };
  const std::pair<const char*, std::function<void()>> writeClocks[] = {
      {"steady for seconds", [&] { onTime(120, 0); }},
      {"with all the latency its first seconds' bridges may take",
       [&] {
         onTime(10, 0);
         withoutDelivery(8);
         deliver(2560);
         onTime(10, 2560);
       }},
  };
  for (const auto& [name, writeClock] : writeClocks) {
    SCOPED_TRACE(name);
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
    next_ = 1;
    blocks_ = 0;
    writeClock();

    gate_.timelineConsumerChanged(session_);
    runtime_.runFor(20ms);
    deliver(320);
    size_t last = mixedRange(4096).second;
    ASSERT_EQ(last, next_ - 1);
    // The tap delivers 40 ms at a time, the microphone 256 ms.
    for (int ms = 1; ms <= 3'000; ++ms) {
      runtime_.runFor(1ms);
      if (ms % 40 == 0) deliver(640);
      if (ms % 256 != 0) continue;
      const auto [first, end] = mixedRange(4096);
      if (first == 0) continue;          // all of it bridged
      EXPECT_EQ(first, last + 1) << ms;  // sample for sample: nothing dropped
      last = end;
    }
  }
}

// A microphone with longer buffers than the tap's (92 ms against 30 ms) at times asks for
// audio the tap has not delivered yet: bridged, that becomes the latency the tap's audio keeps
// (within the ceiling) and the timeline never reports the source missing.
TEST_F(MixGateTiming, LongerMicrophoneBlocksSettleOnASteadyLatency) {
  size_t position = 1;  // the ramp sample each block's time begins with
  std::vector<size_t> behind;
  for (int quarterMs = 0; quarterMs < 4 * 6'000; ++quarterMs) {
    runtime_.runFor(std::chrono::microseconds(250));
    // Each side delivers at the end of the time its buffer holds.
    if (quarterMs % 120 == 119) deliver(480);
    if (quarterMs % 367 != 366) continue;
    const auto [covered, first] = block(1468);
    EXPECT_EQ(covered, 1468u);
    if (first != 0) behind.push_back(position - first);
    position += 1468;
  }
  ASSERT_GT(behind.size(), 20u);
  EXPECT_LE(*std::max_element(behind.begin(), behind.end()),
            SystemAudioMixGate::backlogCeilingFrames);
  // Steady once the two schedules' phases have met their worst.
  EXPECT_EQ(std::set<size_t>(behind.end() - 20, behind.end()).size(), 1u);
}

// The first two seconds of a meeting on a sound server, as the gate met them: the monitor
// stream hands over one or two 489-frame fragments every 40 ms, the microphone two or three every
// 85 ms. The phase that needs a fragment more latency than the first blocks showed came only
// 1.36 s in; taken then, it moved the system audio 30 ms later on the timeline while the echo
// canceller was learning where it was, and the remote party's next words came out as "both".
// The first bridges take it already: the audio keeps one place from its first 600 ms on.
TEST_F(MixGateTiming, TheLatencyIsSettledInTheTapsFirstMoments) {
  struct Event {
    uint64_t atMs;
    int frames;  // delivered by the tap, or (negative) a microphone block's
  };
  const std::vector<Event> schedule = {
      {38, 490},     {78, 489},     {78, -1468},  {118, 489},    {158, 979},    {163, -1468},
      {197, 489},    {238, 490},    {248, -979},  {277, 489},    {318, 979},    {333, -1468},
      {358, 489},    {398, 489},    {418, -1468}, {437, 979},    {477, 489},    {503, -1468},
      {518, 490},    {558, 978},    {588, -1468}, {598, 490},    {638, 489},    {673, -978},
      {680, 979},    {720, 489},    {758, -1468}, {760, 489},    {800, 490},    {840, 978},
      {843, -1468},  {880, 490},    {920, 489},   {928, -1468},  {960, 979},    {1000, 489},
      {1013, -1468}, {1040, 489},   {1080, 979},  {1098, -979},  {1120, 489},   {1160, 490},
      {1183, -1468}, {1200, 978},   {1240, 490},  {1272, -1468}, {1280, 489},   {1320, 489},
      {1357, -1468}, {1361, 979},   {1401, 489},  {1441, 490},   {1442, -1468}, {1481, 978},
      {1521, 490},   {1527, -979},  {1561, 489},  {1600, 979},   {1612, -1468}, {1640, 489},
      {1681, 489},   {1697, -1468}, {1720, 979},  {1761, 489},   {1782, -1468}, {1800, 490},
      {1841, 489},   {1867, -978},  {1881, 979},  {1920, 489},   {1952, -1468}, {1960, 489}};
  uint64_t nowMs = 0;
  size_t position = 1;                   // the ramp sample each block's time begins with
  std::map<size_t, uint64_t> keptSince;  // each distance the audio kept, and from when
  for (const auto& [atMs, frames] : schedule) {
    runtime_.runFor(std::chrono::milliseconds(atMs - nowMs));
    nowMs = atMs;
    if (frames > 0) {
      deliver(static_cast<size_t>(frames));
      continue;
    }
    const auto [covered, first] = block(static_cast<size_t>(-frames));
    EXPECT_EQ(covered, static_cast<size_t>(-frames)) << atMs;
    if (first != 0) keptSince.try_emplace(position - first, atMs);
    position += static_cast<size_t>(-frames);
  }
  for (const auto& [behind, sinceMs] : keptSince) EXPECT_LE(sinceMs, 600u) << behind;
}

TEST_F(MixGateTiming, NothingIsBridgedBeforeTheTapHasDelivered) {
  EXPECT_EQ(block().first, 0u);
  deliver(100);
  EXPECT_EQ(block().first, 320u);  // now it has
  gate_.invalidate(session_);
  const SystemAttachToken rebuilt{session_, 2};
  ASSERT_TRUE(gate_.activate(rebuilt));
  std::vector<float> samples(320, 0.0f);
  EXPECT_EQ(gate_.mix(samples, session_), 0u);  // a new tap has to show it delivers again
}

TEST_F(MixGateTiming, AGapLongerThanTheToleranceIsReportedUntilTheTapDeliversAgain) {
  deliver(320);
  EXPECT_EQ(block().first, 320u);
  size_t bridged = 0;
  while (block().first == 320u) bridged += 320;
  EXPECT_GE(bridged, SystemAudioMixGate::bridgeToleranceFrames - 320);
  EXPECT_LE(bridged, SystemAudioMixGate::bridgeToleranceFrames);
  EXPECT_EQ(block().first, 0u);  // still lost
  deliver(320);
  EXPECT_EQ(block().first, 320u);
  EXPECT_EQ(block().first, 320u);  // a fresh run of tolerance
}

TEST_F(MixGateTiming, ABacklogTheTapDeliveredAheadIsCutSoTheSystemAudioKeepsItsPlace) {
  // Steady delivery, then the tap delivers 100 ms more at once than the time it had (a stream
  // that buffered before it delivered): its samples would stay 100 ms late for the rest of the
  // session.
  for (int i = 0; i < 10; ++i) {
    deliver(320);
    EXPECT_EQ(block().first, 320u);
  }
  deliver(5 * 320);
  size_t lateBy = 0;
  for (size_t mixed = 0; mixed < 2 * SystemAudioMixGate::backlogWindowFrames; mixed += 320) {
    deliver(320);
    const auto [covered, first] = block();
    EXPECT_EQ(covered, 320u);
    lateBy = next_ - 320 - first;  // how far behind the newest delivery the block is
  }
  EXPECT_LE(lateBy, SystemAudioMixGate::backlogKeepFrames);
}

TEST_F(MixGateTiming, ABacklogWithinTheCeilingIsLeftAlone) {
  deliver(SystemAudioMixGate::backlogCeilingFrames);  // buffered ahead, and stays so
  for (size_t mixed = 0; mixed < 2 * SystemAudioMixGate::backlogWindowFrames; mixed += 320) {
    const size_t expected = next_ - SystemAudioMixGate::backlogCeilingFrames;
    deliver(320);
    EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, expected}));
  }
}

// A stalled microphone left 3 s of system audio in the ring; the write clock then fills those
// seconds faster than real time. That backlog is the audio owed to the stretch being filled, so
// none of it is cut, and once the timeline has caught up the trimming resumes.
TEST_F(MixGateTiming, ABacklogDrawnByBlocksThatCatchUpIsKeptWhole) {
  constexpr size_t kStall = 48'000;
  deliver(kStall);
  size_t expected = 1;
  for (size_t mixed = 0; mixed < kStall; mixed += 320) {
    deliver(32);  // the tap goes on meanwhile, a tenth as fast as the clock catches up
    std::vector<float> samples(320, 0.0f);
    ASSERT_EQ(gate_.mix(samples, session_, {}, true), 320u);
    ASSERT_EQ(std::lround(samples[0] * 100'000), static_cast<long>(expected)) << mixed;
    expected += 320;
  }
  // Caught up, with the ring ahead by what arrived meanwhile: that is latency again, and cut.
  for (size_t mixed = 0; mixed < 2 * SystemAudioMixGate::backlogWindowFrames; mixed += 320) {
    deliver(320);
    block();
  }
  std::vector<float> samples(320, 0.0f);
  deliver(320);
  gate_.mix(samples, session_);
  EXPECT_LE(next_ - 320 - static_cast<size_t>(std::lround(samples[0] * 100'000)),
            SystemAudioMixGate::backlogKeepFrames);
}

// The output moved: the tap is rebuilt under a new token on the device the sound went to. Its
// stream needs a while to start; that gap is one shortfall, bridged under the same tolerance.
class MixGateHandover : public MixGateTiming {
 protected:
  const SystemAttachToken rebuilt_{session_, 2};
  // Bridged blocks until the first one that is not covered.
  size_t bridgedBlocks() {
    size_t blocks = 0;
    while (block().first == 320u) ++blocks;
    return blocks;
  }
};

TEST_F(MixGateHandover, TheGapToTheRebuiltTapIsBridgedAndItsAudioFollowsTheOldTapsOwn) {
  deliver(640);
  EXPECT_EQ(block().first, 320u);
  EXPECT_EQ(block().first, 320u);
  deliver(200);  // buffered when the output moves: audio played before the move
  EXPECT_FALSE(gate_.takeSourceChange(session_));
  gate_.handOver(session_);
  EXPECT_TRUE(gate_.takeSourceChange(session_));  // once: the analysis starts over there
  EXPECT_FALSE(gate_.takeSourceChange(session_));
  deliver(100);  // the old tap's last callback: no longer admitted
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 641u}));  // partly bridged
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 0u}));
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 0u}));
  ASSERT_TRUE(gate_.activate(rebuilt_));
  EXPECT_FALSE(gate_.hasReceivedFrames(rebuilt_));  // its own first frames still confirm it
  EXPECT_EQ(block().first, 320u);
  deliver(640, rebuilt_);
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 941u}));
  EXPECT_TRUE(gate_.hasReceivedFrames(rebuilt_));
}

// Under load the old tap leaves a backlog, and the rebuilt tap may deliver before the timeline
// has taken it: the blocks that still take the old tap's audio are the same source, covered.
TEST_F(MixGateHandover, TheOldTapsBacklogTakenAfterTheRebuiltTapDeliveredIsCovered) {
  deliver(320);
  EXPECT_EQ(block().first, 320u);
  deliver(1'000);  // buffered when the output moves
  gate_.handOver(session_);
  ASSERT_TRUE(gate_.activate(rebuilt_));
  deliver(640, rebuilt_);
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 321u}));
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 641u}));
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 961u}));
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 1'281u}));  // the old tap's last, the new
  EXPECT_EQ(block(), (std::pair<size_t, size_t>{320u, 1'601u}));
  // A loss after a handover ends it: the old tap's backlog is no longer the source's.
  deliver(1'000, rebuilt_);
  gate_.invalidate(session_);
  EXPECT_EQ(block().first, SIZE_MAX);
}

TEST_F(MixGateHandover, TheGapBeforeAndAfterTheRebuiltTapsActivationIsOneRun) {
  deliver(320);
  EXPECT_EQ(block().first, 320u);
  gate_.handOver(session_);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(block().first, 320u) << i;
  ASSERT_TRUE(gate_.activate(rebuilt_));
  const size_t bridged = 10 + bridgedBlocks();
  EXPECT_GE(bridged * 320, SystemAudioMixGate::bridgeToleranceFrames - 320);
  EXPECT_LE(bridged * 320, SystemAudioMixGate::bridgeToleranceFrames);
  EXPECT_EQ(block().first, 0u);  // lost until the rebuilt tap delivers
  deliver(320, rebuilt_);
  EXPECT_EQ(block().first, 320u);
}

TEST_F(MixGateHandover, AGapPastTheToleranceBeforeTheRebuiltTapIsALoss) {
  deliver(320);
  EXPECT_EQ(block().first, 320u);
  gate_.handOver(session_);
  const size_t bridged = bridgedBlocks();
  EXPECT_LE(bridged * 320, SystemAudioMixGate::bridgeToleranceFrames);
  EXPECT_EQ(block().first, SIZE_MAX);  // no tap and no bridge: the block is left alone
  ASSERT_TRUE(gate_.activate(rebuilt_));
  EXPECT_EQ(block().first, 0u);  // the rebuilt tap has to show it delivers
}

// Only a source that delivered can be bridged, and a loss or a pause ends the bridge.
TEST_F(MixGateHandover, BridgesNothingForATapThatNeverDeliveredNorAfterALossOrAPause) {
  const struct {
    const char* name;
    bool delivered;
    std::function<void(SystemAudioMixGate&, const SessionFence&)> after;
  } cases[] = {
      {"never delivered", false, [](auto&, const auto&) {}},
      {"invalidated", true, [](auto& gate, const auto& fence) { gate.invalidate(fence); }},
      {"paused and resumed", true,
       [](auto& gate, const auto& fence) {
         gate.setPaused(true, fence);
         gate.setPaused(false, fence);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_.beginSession(session_);
    ASSERT_TRUE(gate_.activate(token_));
    if (c.delivered) {
      deliver(320);
      EXPECT_EQ(block().first, 320u);
    }
    gate_.handOver(session_);
    c.after(gate_, session_);
    EXPECT_FALSE(gate_.takeSourceChange(session_));  // unavailable blocks say it instead
    EXPECT_EQ(block().first, SIZE_MAX);
    ASSERT_TRUE(gate_.activate(rebuilt_));
    EXPECT_EQ(block().first, 0u);
  }
}

}  // namespace
}  // namespace corvena::recorder
