// A source's signal health: the reports its polls give for a source fed by the test, second by
// second, and the energy summary of the four streams.

#include "recorder/health/source_signal_health.h"
#include "recorder/health/source_audio_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

// Feeds one block per 100 ms (signal or not, by the test's choice), polls once a second, and
// keeps every report with the second it came at.
struct Feed {
  SourceSignalHealth health;
  std::vector<std::pair<int, std::string>> reports;
  // The last second already fed, kept between runs: run(10, true) and then run(60, false) give 10
  // s of signal followed by 50 s of zeros.
  int second = 0;

  Feed() { health.reset(0); }
  // toSecond is a time on the feed's clock, not a length. With frames false no block arrives while
  // the polls go on, as for a stalled source.
  void run(int toSecond, bool signal, bool frames = true) {
    for (; second < toSecond; ++second) {
      for (int tenth = 1; tenth <= 10; ++tenth) {
        // The tenth block falls on the very end of the second, so it is observed before the poll
        // at that same time. 1600 frames per 100 ms make 16,000 a second.
        if (frames) health.observe(1600, signal, second + tenth / 10.0);
      }
      for (const auto& kind : health.poll(second + 1, false))
        reports.emplace_back(second + 1, sourceHealthKindText(kind));
    }
  }
  std::vector<std::pair<int, std::string>> of(const std::string& kind) const {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& r : reports) {
      if (r.second == kind) found.push_back(r);
    }
    return found;
  }
};

using Reports = std::vector<std::pair<int, std::string>>;

// The silence counts from the arming at 3 s, not from the first block: the candidate comes 5 s
// after it, at 8, and the risk 60 s after it, at 63. The whole list is compared, so the polls from
// 64 to 120 must add nothing.
TEST(SourceSignalHealth, DigitalZerosFromTheStartAreSuspectedOnceAt63Seconds) {
  Feed feed;
  feed.run(120, false);
  EXPECT_EQ(feed.reports, (Reports{{1, "source_first_committed"},
                                   {3, "source_health_armed"},
                                   {8, "source_silence_candidate"},
                                   {63, "source_signal_risk"}}));
  EXPECT_EQ(feed.health.reason, SilenceReason::startupNoSignal);
  EXPECT_EQ(feed.health.signalState, SignalState::suspectedSilence);
  EXPECT_EQ(feed.health.episode, 1);
  EXPECT_EQ(feed.health.silenceDurationMs(63), 60'000);
}

// Polls fall on whole seconds, so a limit is noticed at the first poll past it. Since 10.1 s, the
// silence is 4.9 s long at 15 and 5.9 s at 16, past the 5 s for a candidate; it is 29.9 s long at
// 40 and 30.9 s at 41, past the 30 s for a risk.
TEST(SourceSignalHealth, ZerosAfterAStableSignalAreSuspectedAfter30Seconds) {
  Feed feed;
  feed.run(10, true);
  feed.run(60, false);
  EXPECT_EQ(feed.of("source_signal_restored"), (Reports{{3, "source_signal_restored"}}));
  // The last signal at 10 s; zeros from 10.1 s.
  EXPECT_EQ(feed.of("source_silence_candidate"), (Reports{{16, "source_silence_candidate"}}));
  EXPECT_EQ(feed.of("source_signal_risk"), (Reports{{41, "source_signal_risk"}}));
  EXPECT_EQ(feed.health.reason, SilenceReason::sustainedZero);
  EXPECT_EQ(feed.health.silenceDurationMs(41), 30'900);

  // A short burst does not re-arm the report; a signal that holds 5 s does.
  feed.run(62, true);
  // The burst ran from 60.1 to 62 s. It cleared the candidate, but the 38 s of zeros after it
  // bring no second risk.
  feed.run(100, false);
  EXPECT_EQ(feed.of("source_signal_risk").size(), 1u);
  EXPECT_EQ(feed.of("source_silence_candidate_cleared"),
            (Reports{{61, "source_silence_candidate_cleared"}}));
  EXPECT_EQ(feed.of("source_signal_restored").size(), 2u);
  feed.run(110, true);
  // The signal held from 100.1 to 110 s, so the next silence may be reported again: counted from
  // 110.1 s it is 30.9 s long at 141, and it opens episode 2.
  feed.run(150, false);
  EXPECT_EQ(feed.of("source_signal_risk"),
            (Reports{{41, "source_signal_risk"}, {141, "source_signal_risk"}}));
  EXPECT_EQ(feed.health.episode, 2);
}

// A source without frames is armed and nothing more. With poll's second argument true, one that
// never gave a block reaches the risk by 63 s, with no candidate before it.
TEST(SourceSignalHealth, NothingIsSuspectedWhileFramesDoNotFlowUnlessAnEmptyStartIsAllowed) {
  Feed stalled;
  stalled.run(100, false, false);
  EXPECT_EQ(stalled.reports, (Reports{{3, "source_health_armed"}}));

  SourceSignalHealth system;
  system.reset(0);
  std::vector<SourceHealthKind> kinds;
  for (int s = 1; s <= 63; ++s) {
    for (const auto k : system.poll(s, true)) kinds.push_back(k);
  }
  EXPECT_EQ(kinds, (std::vector<SourceHealthKind>{SourceHealthKind::healthArmed,
                                                  SourceHealthKind::signalRisk}));
  EXPECT_EQ(system.frames, 0);
}

// The reason of a suspected silence, as "sourceHealth" events carry it.
TEST(SilenceReasonText, EachReasonHasItsWord) {
  EXPECT_STREQ(silenceReasonText(SilenceReason::startupNoSignal), "startup_no_signal");
  EXPECT_STREQ(silenceReasonText(SilenceReason::sustainedZero), "sustained_zero");
}

// Feed's constructor resets once and the test once more, hence epoch 2. The signal state, frame
// count and last frame start afresh.
TEST(SourceSignalHealth, ResetKeepsTheEpisodeAndCountsTheEpoch) {
  Feed feed;
  feed.run(70, false);
  feed.health.reset(70);
  EXPECT_EQ(feed.health.episode, 1);
  EXPECT_EQ(feed.health.epoch, 2);
  EXPECT_EQ(feed.health.signalState, SignalState::unknown);
  EXPECT_EQ(feed.health.frames, 0);
  EXPECT_FALSE(feed.health.lastFrame);
  EXPECT_EQ(feed.health.started, 70);
}

// One step is 1/32767, about 3.0518509e-5, and counts as signal when negative too; 3.0e-5 falls
// short of it. A single NaN makes a block not finite, even beside a good sample.
TEST(SourceSignalHealth, BlocksCarrySignalFromTheSmallest16BitStep) {
  const float quiet[] = {0.0f, 3.0e-5f, -3.0e-5f};
  const float step[] = {0.0f, -3.0518509e-5f};
  const float nan[] = {NAN, 0.5f};
  EXPECT_FALSE(blockHasSignal(quiet, 3));
  EXPECT_TRUE(blockHasSignal(step, 2));
  EXPECT_FALSE(blockIsFinite(nan, 2));
  EXPECT_TRUE(blockIsFinite(quiet, 3));
}

// 2.0 and -1.5 are clipped to full scale. NaN adds nothing to the squares but still counts as a
// frame, so the sum is 1 + 1 + 0 + 1 plus the last sample's share, over 5 frames.
TEST(SourceAudioHealth, EnergyCountsSamplesAsThe16BitFileHoldsThem) {
  Energy energy;
  const float samples[] = {1.0f, 2.0f, NAN, -1.5f, 0.5f};
  energy.add(samples);
  EXPECT_EQ(energy.frames, 5);
  EXPECT_DOUBLE_EQ(energy.peak, 1.0);
  // The conversion cuts off instead of rounding: 0.5 * 32767 = 16383.5 is held as 16383.
  const double half = static_cast<double>(static_cast<int32_t>(0.5 * 32767)) / 32767;
  EXPECT_DOUBLE_EQ(energy.squares, 3.0 + half * half);
  EXPECT_DOUBLE_EQ(energy.rms(), std::sqrt((3.0 + half * half) / 5));
  EXPECT_EQ(Energy{}.rms(), 0);
}

// A window opens with its first block: begun at 1000, it is 4999 ms long at 5999 and not yet due,
// and 5000 ms long at 6000.
TEST(SourceAudioHealth, SummarisesWindowsOfFiveSecondsForOnePair) {
  SourceAudioHealth health;
  const std::vector<float> tone(320, 0.5f);
  const std::vector<float> zeros(320, 0.0f);
  health.observe(tone, tone, zeros, tone, 3, 1, true, false, 1000);
  EXPECT_FALSE(health.take(3, 1, 5999));
  health.observe(tone, tone, zeros, tone, 3, 1, true, false, 5000);
  const auto summary = health.take(3, 1, 6000);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["event"], "sourceAudioHealth");
  EXPECT_EQ((*summary)["windowMs"], 5000);
  EXPECT_EQ((*summary)["sourceGeneration"], 3u);
  EXPECT_EQ((*summary)["microphoneEnabled"], true);
  EXPECT_EQ((*summary)["systemEnabled"], false);
  EXPECT_EQ((*summary)["mixedFrames"], 640);
  EXPECT_EQ((*summary)["systemRms"], 0.0);
  EXPECT_NEAR((*summary)["micInputRms"].get<double>(), 0.5, 1e-4);
  EXPECT_NEAR((*summary)["micPeak"].get<double>(), 0.5, 1e-4);
  // Taken: the next window starts with the next block.
  EXPECT_FALSE(health.startedMs);

  // A toggle drops the old window; an empty mix is not a block.
  health.observe(tone, tone, zeros, tone, 3, 1, true, false, 7000);
  health.observe(tone, tone, zeros, tone, 4, 1, true, true, 9000);
  // If this empty mix counted, its different pair would drop the window begun at 9000, and the
  // take at 14000 would find nothing.
  health.observe({}, {}, {}, {}, 5, 1, true, true, 9500);
  EXPECT_FALSE(health.take(4, 1, 13000));
  const auto next = health.take(4, 1, 14000);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["mixedFrames"], 320);
  health.observe(tone, tone, zeros, tone, 4, 1, true, true, 20000);
  EXPECT_FALSE(health.take(4, 2, 30000));
  EXPECT_FALSE(health.take(4, 1, 30000));  // discarded by the mismatch
}

}  // namespace
}  // namespace corvena::recorder
