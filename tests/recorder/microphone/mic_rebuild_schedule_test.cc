// The numbers of a microphone rebuild: attempts within a cycle's budget, cycles per stable
// route, the route a rebuild may start on, and the admission of repairs.

#include "recorder/microphone/mic_rebuild_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvena::recorder {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 1'000 * kMs;

// Runs one cycle whose attempts all fail, each `failsAfter` (given the readiness timeout)
// after it starts; answers the attempts' start times in ms after the cycle began.
template <typename FailsAfter>
std::vector<uint64_t> attemptsOfAFailingCycle(MicRebuildState& state, FailsAfter failsAfter) {
  std::vector<uint64_t> starts;
  uint64_t now = kStart;
  state.beginAttempts();
  state.beginCycle(5, now);
  while (state.hasAttemptBudget(now)) {
    starts.push_back((now - kStart) / kMs);
    now += static_cast<uint64_t>(failsAfter(state.readinessTimeoutMs(now))) * kMs;
    const auto retry = state.retryAfterFailure(now);
    if (retry.kind == MicRebuildRetry::Kind::endOfCycle) break;
    now += static_cast<uint64_t>(retry.backoffMs) * kMs;
  }
  return starts;
}

TEST(MicRebuildState, ACycleMakesAtMostFourAttemptsWithTheBackoffBetweenThem) {
  MicRebuildState state;
  EXPECT_EQ(attemptsOfAFailingCycle(state, [](int64_t) { return 0; }),
            (std::vector<uint64_t>{0, 500, 1'500, 3'500}));
  // Every attempt waits its whole readiness timeout of 1 s before it counts as failed.
  EXPECT_EQ(attemptsOfAFailingCycle(state, [](int64_t timeoutMs) { return timeoutMs; }),
            (std::vector<uint64_t>{0, 1'500, 3'500, 6'500}));
  // Slow starts use the budget up before the backoff list.
  EXPECT_EQ(attemptsOfAFailingCycle(state, [](int64_t) { return 4'000; }),
            (std::vector<uint64_t>{0, 4'500, 9'500}));
}

TEST(MicRebuildState, AFailureWhoseBackoffWouldReachTheDeadlineEndsTheCycle) {
  const struct {
    int attempt;
    uint64_t failedAtMs;
    bool retries;
  } cases[] = {
      {0, 9'499, true},                      // 501 ms left, backoff 500
      {0, 9'500, false},                     // 500 ms left
      {1, 8'999, true},                      // 1001 ms left, backoff 1000
      {1, 9'000, false},  {2, 7'999, true},  // 2001 ms left, backoff 2000
      {3, 0, false},                         // no backoff left
      {0, 9'999, false},                     // 1 ms left
      {0, 10'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt << " at " << c.failedAtMs);
    MicRebuildState state;
    state.beginCycle(5, kStart);
    state.micRebuildAttempt = c.attempt;
    const auto retry = state.retryAfterFailure(kStart + c.failedAtMs * kMs);
    EXPECT_EQ(retry.kind == MicRebuildRetry::Kind::retryAfterBackoff, c.retries);
    EXPECT_EQ(state.micRebuildAttempt, c.attempt + (c.retries ? 1 : 0));
  }
}

TEST(MicRebuildState, ReadinessWaitsAtMostOneSecondAndNeverPastTheBudget) {
  MicRebuildState state;
  EXPECT_EQ(state.readinessTimeoutMs(kStart), 0);  // no budget
  EXPECT_FALSE(state.hasAttemptBudget(kStart));
  state.beginCycle(5, kStart);
  EXPECT_EQ(state.readinessTimeoutMs(kStart), 1'000);
  EXPECT_EQ(state.readinessTimeoutMs(kStart + 9'699 * kMs + kMs / 2), 300);
  EXPECT_EQ(state.readinessTimeoutMs(kStart + 11'000 * kMs), 0);
  EXPECT_TRUE(state.hasAttemptBudget(kStart + 9'999 * kMs));
  EXPECT_FALSE(state.hasAttemptBudget(kStart + 9'999 * kMs + 1));
}

TEST(MicRebuildState, TheSecondCycleOnOneStableRouteEndsTheRecovery) {
  MicRebuildState state;
  state.resetCycles();
  state.beginCycle(5, kStart);
  EXPECT_EQ(state.micRebuildCycle, 1);
  EXPECT_EQ(state.endCycle(), MicRebuildCycleEnd::nextCycle);
  EXPECT_FALSE(state.micRebuildDeadline);
  EXPECT_FALSE(state.isOnRoute(5));
  state.beginCycle(5, kStart);
  EXPECT_EQ(state.endCycle(), MicRebuildCycleEnd::recoveryFailed);

  // A route that changed between the cycles counts afresh.
  MicRebuildState moved;
  moved.beginCycle(5, kStart);
  ASSERT_EQ(moved.endCycle(), MicRebuildCycleEnd::nextCycle);
  moved.beginCycle(6, kStart);
  EXPECT_EQ(moved.micRebuildCycle, 1);
  EXPECT_EQ(moved.endCycle(), MicRebuildCycleEnd::nextCycle);

  // The 5 s retry after a failed recovery starts two more cycles on the same route.
  state.enterRecoveryFailed();
  EXPECT_FALSE(state.hasAttemptBudget(kStart));
  state.resetCycles();
  state.beginCycle(5, kStart);
  EXPECT_EQ(state.endCycle(), MicRebuildCycleEnd::nextCycle);
}

TEST(MicRebuildState, AttemptsBelongToTheRouteTheyStartedOn) {
  MicRebuildState state;
  EXPECT_FALSE(state.isOnRoute(0));
  state.beginCycle(5, kStart);
  EXPECT_TRUE(state.isOnRoute(5));
  EXPECT_FALSE(state.isOnRoute(6));
  state.clear();
  EXPECT_FALSE(state.isOnRoute(5));
  EXPECT_EQ(state.micRebuildCycle, 0);
  EXPECT_FALSE(state.micRecoveryStableInputGeneration);
}

TEST(MicInputRoute, OnlyACompleteStableRouteWithAnInputIsWorthAnAttempt) {
  const struct {
    bool complete, stable;
    std::optional<std::string> input;
    bool worth;
  } cases[] = {
      {true, true, "mic", true},
      {false, true, "mic", false},
      {true, false, "mic", false},
      {true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RecorderDeviceRouteState::Snapshot snapshot;
    snapshot.complete = c.complete;
    snapshot.stable = c.stable;
    snapshot.defaultInputUID = c.input;
    EXPECT_EQ(micInputRouteIsStable(snapshot), c.worth);
  }
}

using Report = MicRepairReport;

TEST(MicRepairState, TheBudgetAdmitsTwoRepairsAMinuteAndBacksOffTheThird) {
  MicRepairState state;
  EXPECT_EQ(state.requestManualRepair(4),
            (Report{SourceHealthKind::healthDecision, "manual_repair", {}}));
  const Report started{SourceHealthKind::repairAttemptStarted, "manual_repair", {}};

  auto admission = state.admit(0);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.reports, std::vector<Report>{started});
  // The engine starts of the repair's retries and cycles are part of it: admitted, uncounted.
  for (const double retry : {1.0, 2.5, 12.0}) {
    admission = state.admit(retry);
    EXPECT_TRUE(admission.admitted);
    EXPECT_TRUE(admission.reports.empty());
  }
  EXPECT_EQ(state.micRepairAttempt, 1);
  ASSERT_TRUE(state.finishOnFirstCommit());

  state.requestManualRepair(4);
  admission = state.admit(13);
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.reports, std::vector<Report>{started});
  ASSERT_TRUE(state.finishOnFirstCommit());

  state.requestManualRepair(4);
  admission = state.admit(20);
  EXPECT_FALSE(admission.admitted);
  EXPECT_EQ(admission.reports,
            (std::vector<Report>{{SourceHealthKind::repairBackoff, "budget_exhausted", {}}}));
  EXPECT_EQ(state.micRepairRetryAt, 60.0);  // 60 s after the oldest admission, not 30 after now
  EXPECT_FALSE(state.micRepairInFlight);

  admission = state.admit(59);  // still backing off: refused without a word
  EXPECT_FALSE(admission.admitted);
  EXPECT_TRUE(admission.reports.empty());

  admission = state.admit(60);  // the admission at 0 has left the window
  EXPECT_TRUE(admission.admitted);
  EXPECT_FALSE(state.micRepairRetryAt);
  EXPECT_EQ(state.micRepairAttempt, 3);
}

TEST(MicRepairState, ABackoffIsAtLeastThirtySecondsAhead) {
  MicRepairState state;
  state.micDataRepair = true;
  state.micRepairBudget.attempts = {50, 55};
  EXPECT_FALSE(state.admit(56).admitted);
  EXPECT_EQ(state.micRepairRetryAt, 110.0);
  state.micRepairRetryAt.reset();
  state.micRepairBudget.attempts = {50, 55};
  EXPECT_FALSE(state.admit(100).admitted);
  EXPECT_EQ(state.micRepairRetryAt, 130.0);  // 30 s after now beats 60 s after 50
}

TEST(MicRepairState, AnAttemptEndsOnceWhateverEndsIt) {
  const Report routeChanged{SourceHealthKind::repairAttemptFinished, "route_changed", "cancelled"};
  {
    MicRepairState state;
    state.requestManualRepair(4);
    ASSERT_TRUE(state.admit(0).admitted);
    EXPECT_EQ(state.dropForRouteChange(4), std::nullopt);  // same route: kept
    EXPECT_EQ(state.dropForRouteChange(5), routeChanged);
    EXPECT_FALSE(state.micDataRepair || state.micRepairInFlight ||
                 state.micDataRepairInputGeneration);
    EXPECT_EQ(state.dropForRouteChange(6), std::nullopt);
  }
  {
    MicRepairState state;  // pending, never admitted: dropped without a report
    state.requestManualRepair(4);
    state.micRepairRetryAt = 100;
    EXPECT_EQ(state.dropForRouteChange(5), std::nullopt);
    EXPECT_FALSE(state.micDataRepair || state.micRepairRetryAt);
  }
  {
    MicRepairState state;
    state.requestManualRepair(4);
    ASSERT_TRUE(state.admit(0).admitted);
    EXPECT_EQ(state.finishOnFirstCommit(),
              (Report{SourceHealthKind::repairAttemptFinished, "first_commit",
                      "link_restored_signal_unverified"}));
    EXPECT_FALSE(state.micDataRepair);
    EXPECT_EQ(state.finishOnFirstCommit(), std::nullopt);
  }
  {
    MicRepairState state;
    state.requestManualRepair(4);
    ASSERT_TRUE(state.admit(0).admitted);
    EXPECT_EQ(state.cancelForDisabledSource(),
              (Report{SourceHealthKind::repairAttemptFinished, "source_disabled", "cancelled"}));
    // The next admission does not report the same attempt again.
    EXPECT_EQ(state.admit(10).reports,
              (std::vector<Report>{{SourceHealthKind::repairAttemptStarted, "manual_repair", {}}}));
  }
}

}  // namespace
}  // namespace corvena::recorder
