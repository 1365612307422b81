// The data-health decisions and the repair budget.

#include "recorder/system-audio/system_audio_data_health.h"

#include <gtest/gtest.h>

namespace corvena::recorder {
namespace {

TEST(SystemAudioDataHealth, DecisionsInOrder) {
  struct Case {
    const char* name;
    // The cases fill these by position, in this order: callback, failure, pending, zeros, mix
    // request.
    std::optional<double> lastCallback, failureSince, pendingSince, zeroSince, lastMixRequest;
    std::optional<SystemDataDecision> decision;
  };
  // With now at 100 the ages are easy to read: a failure since 97 is 3 s old and counts as
  // stalled, one since 97.5 is 2.5 s old and does not. A last callback at 98 is 2 s old, which
  // already withholds the decision.
  const double now = 100;
  constexpr auto none = std::nullopt;
  const Case cases[] = {
      {"no callback yet", none, 90, none, none, none, none},
      {"silent tap: left to the liveness probe", 98.0, 90, none, none, none, none},
      {"conversion stalled", 99.5, 97, none, none, none, SystemDataDecision::conversionStalled},
      {"failures win over pending", 99.5, 97, 95, none, 99.9,
       SystemDataDecision::conversionStalled},
      {"blocks kept coming and left it unmixed", 99.5, none, 97, none, 99.9,
       SystemDataDecision::mixStalled},
      {"no block since it piled up: the microphone side stalled", 99.5, none, 97, none, 96.5, none},
      {"no block ever asked for it", 99.5, none, 97, none, none, none},
      {"not yet stalled", 99.5, 97.5, 97.5, none, 99.9, none},
      {"thirty seconds of zeros", 99.5, none, none, 70, none, SystemDataDecision::suspectedSilence},
  };
  for (const auto& c : cases) {
    SystemAudioDataHealth health;
    health.lastCallback = c.lastCallback;
    health.failureSince = c.failureSince;
    health.pendingSince = c.pendingSince;
    health.zeroSince = c.zeroSince;
    health.lastMixRequest = c.lastMixRequest;
    EXPECT_EQ(health.decision(now), c.decision) << c.name;
  }
}

TEST(SystemDataDecisionText, EachDecisionHasItsWord) {
  EXPECT_STREQ(systemDataDecisionText(SystemDataDecision::conversionStalled), "conversion_stalled");
  EXPECT_STREQ(systemDataDecisionText(SystemDataDecision::mixStalled), "mix_stalled");
  EXPECT_STREQ(systemDataDecisionText(SystemDataDecision::suspectedSilence), "suspected_silence");
}

TEST(SystemAudioDataHealth, ZerosCountOnlyAfterSignalWasSeen) {
  SystemAudioDataHealth health;
  health.observe(1, false, 160, std::nullopt, nullptr, false);
  EXPECT_FALSE(health.zeroSince);
  health.observe(2, true, 160, std::nullopt, nullptr, true);
  // The run of zeros starts here, after the signal at 2; the next silent call must not move its
  // start.
  health.observe(3, false, 160, std::nullopt, nullptr, false);
  health.observe(4, false, 160, std::nullopt, nullptr, false);
  EXPECT_EQ(health.zeroSince, 3);
  EXPECT_EQ(health.lastSignal, 2);
}

TEST(SystemAudioDataHealth, FailuresAndConsumptionAreCounted) {
  SystemAudioDataHealth health;
  health.observe(1, true, 0, -10, "conversion_error", false);
  // No error is passed, yet input that yields 0 frames counts as a failure under its own stage.
  // The start of the run stays at 1, while the earlier error code is dropped.
  health.observe(2, true, 0, std::nullopt, nullptr, false);
  EXPECT_EQ(health.conversionFailures, 2);
  EXPECT_EQ(health.failureSince, 1);
  EXPECT_EQ(health.failureStage, "conversion_no_output");
  EXPECT_FALSE(health.errorCode);
  // Converted frames end the failure run and start the wait for the mix.
  health.observe(3, true, 640, std::nullopt, nullptr, true);
  EXPECT_FALSE(health.failureSince);
  EXPECT_EQ(health.pendingSince, 3);
  // Taking 320 of the 640 frames is enough to clear the pending time, since any consumption shows
  // that the mix is moving.
  health.consume(320, 4, true);
  EXPECT_FALSE(health.pendingSince);
  const auto fields = health.fields(4.5);
  EXPECT_EQ(fields["convertedFrames"], 640);
  EXPECT_EQ(fields["consumedFrames"], 320);
  // Ages are in milliseconds: 4.5 - 3 s since the callback, and 4.5 - 4 s since signal was
  // consumed.
  EXPECT_EQ(fields["callbackAgeMs"], 1500);
  EXPECT_EQ(fields["consumedSignalAgeMs"], 500);
  // Values that are not set are left out of the fields altogether.
  EXPECT_FALSE(fields.contains("errorCode"));
  EXPECT_FALSE(fields.contains("zeroDurationMs"));
}

TEST(SystemAudioRepairBudget, AtMostTwoAdmissionsInAnySixtySeconds) {
  SystemAudioRepairBudget budget;
  EXPECT_TRUE(budget.admit(0));
  EXPECT_TRUE(budget.admit(10));
  EXPECT_FALSE(budget.admit(20));
  // The oldest admission, at 0, leaves the window at 60, and that exact moment is admitted again.
  EXPECT_EQ(budget.nextRetry(20), 60);
  EXPECT_TRUE(budget.admit(60));
  // With nothing admitted yet, the answer is 30 s after the time asked about.
  EXPECT_EQ(SystemAudioRepairBudget{}.nextRetry(5), 35);
}

// The retry comes at the time the budget named, to the last bit of a double: 67.362 - 7.362 is
// just under 60, which refused it and put the next one 30 s further off.
TEST(SystemAudioRepairBudget, AdmitsAtTheRetryItNamed) {
  SystemAudioRepairBudget budget;
  EXPECT_TRUE(budget.admit(7.362));
  EXPECT_TRUE(budget.admit(9.862));
  EXPECT_FALSE(budget.admit(12.362));
  // Passed back unchanged, because rounding it would hide the boundary this test is about.
  const double retry = budget.nextRetry(12.362);
  EXPECT_TRUE(budget.admit(retry));
}

}  // namespace
}  // namespace corvena::recorder
