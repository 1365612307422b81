// What only the simulated runtime promises: exact virtual time, its driver, seeded interleavings.

#include "platform/runtime/sim/sim_runtime.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "tests/platform/runtime/harness.h"

namespace corvena::runtime::testing {
namespace {

// Test instants are measured from here; an absolute reading of 64,000,000,000 ns is 63 s into a
// test.
constexpr uint64_t kStart = 1'000'000'000;  // the default start of the virtual clock

// Turns an offset from the start into the absolute clock reading: at(63s) is 1,000,000,000 +
// 63,000,000,000 ns.
uint64_t at(Nanos sinceStart) {
  return kStart + static_cast<uint64_t>(sinceStart.count());
}

// Each test gets a fresh runtime and an empty trace, so its clock begins at kStart. The runtime is
// declared after the trace and so destroyed first, while the trace its tasks refer to still
// exists.
class SimRuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<SerialQueue> queue(const std::string& job) {
    return rt_.makeSerialQueue("test." + job, Qos::utility);
  }
  // Adds "<what>@<ms since start>" to the trace.
  void note(const std::string& what) {
    // Integer division drops fractions of a millisecond: work 1 ns after 63 s would also read
    // "@63000", so the label tells the two tasks of such a test apart, not the time.
    trace_.push_back(what + "@" + std::to_string((rt_.monotonicNanos() - kStart) / 1'000'000));
  }

  std::vector<std::string> trace_;
  SimRuntime rt_;
};

TEST_F(SimRuntimeTest, ClockStartsAtANonZeroInstant) {
  EXPECT_EQ(rt_.monotonicNanos(), kStart);
  EXPECT_EQ(rt_.uptimeSeconds(), 1.0);
  EXPECT_EQ(rt_.monotonicMillis(), 1000u);
  // The second constructor argument is the clock's start in nanoseconds: 5,000,000 ns reads as 5
  // ms.
  EXPECT_EQ(SimRuntime(1, 5'000'000).monotonicMillis(), 5u);
}

TEST_F(SimRuntimeTest, RunForRunsWorkDueUpToItsEndAndStopsTheClockThere) {
  auto q = queue("heartbeat");
  int beats = 0;
  auto timer = rt_.makeRepeatingTimer(q, 4s, [&] { ++beats; });
  q->asyncAfter(63s, [&] { note("due at the end"); });
  // One nanosecond past the end must stay out of the trace; together with the task at exactly 63 s
  // it pins the end as inclusive.
  q->asyncAfter(63s + 1ns, [&] { note("just after the end"); });
  rt_.runFor(63s);
  // 63 / 4 leaves 15 whole periods; the sixteenth firing would come at 64 s.
  EXPECT_EQ(beats, 15);  // 4 s, 8 s, ... 60 s
  EXPECT_EQ(trace_, std::vector<std::string>{"due at the end@63000"});
  EXPECT_EQ(rt_.monotonicNanos(), at(63s));
}

TEST_F(SimRuntimeTest, RunUntilIdleStopsWhenNothingIsScheduled) {
  auto q = queue("idle");
  q->asyncAfter(10s, [&] { note("work"); });
  DelayedWork cancelled = q->asyncAfter(20s, [&] { note("cancelled"); });
  cancelled.cancel();
  EXPECT_FALSE(rt_.idle());
  rt_.runUntilIdle();
  EXPECT_TRUE(rt_.idle());
  EXPECT_EQ(trace_, std::vector<std::string>{"work@10000"});
  EXPECT_EQ(rt_.monotonicNanos(), at(10s)) << "cancelled work does not keep the clock going";
}

TEST_F(SimRuntimeTest, RunUntilIdleWithARepeatingTimerEndsAtItsLimit) {
  auto q = queue("timer");
  auto timer = rt_.makeRepeatingTimer(q, 1s, [] {});
  // The last firing within the limit is at 5 s, yet the clock goes on to 5.5 s, because the timer
  // keeps work scheduled.
  rt_.runUntilIdle(5500ms);
  EXPECT_EQ(rt_.monotonicNanos(), at(5500ms));
  EXPECT_FALSE(rt_.idle());
}

TEST_F(SimRuntimeTest, RunUntilChecksItsPredicateAfterEveryTask) {
  auto q = queue("steps");
  int done = 0;
  for (int i = 0; i < 3; ++i) q->async([&] { ++done; });
  // All three tasks are due at once; the run stops between the second and the third, so the third
  // is still queued and no virtual time has passed.
  EXPECT_TRUE(rt_.runUntil([&] { return done == 2; }, 1s));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(rt_.monotonicNanos(), kStart);

  auto timer = rt_.makeRepeatingTimer(q, 1s, [] {});
  // This run also picks up the third increment left over from above.
  EXPECT_FALSE(rt_.runUntil([] { return false; }, 3s));
  EXPECT_EQ(rt_.monotonicNanos(), at(3s)) << "a predicate that never holds ends at the limit";
  // Dropping the handle stops the timer; while it lived, the next runUntilIdle would have no idle
  // point to stop at.
  timer.reset();
  rt_.runUntilIdle();
  uint64_t idleAt = rt_.monotonicNanos();
  EXPECT_FALSE(rt_.runUntil([] { return false; }, 1h));
  EXPECT_EQ(rt_.monotonicNanos(), idleAt) << "with nothing scheduled the clock stays";
}

TEST_F(SimRuntimeTest, SleepersWakeInTheOrderOfTheirWakeUpTimes) {
  auto a = queue("a");
  auto b = queue("b");
  a->async([&] {
    note("a sleeps 30 ms");
    // Sleeping blocks this task alone: queue b still starts at 5 ms and wakes at 5 + 20 = 25 ms,
    // ahead of this one at 30 ms.
    rt_.sleepFor(30ms);
    note("a wakes");
  });
  b->asyncAfter(5ms, [&] {
    note("b sleeps 20 ms");
    rt_.sleepFor(20ms);
    note("b wakes");
  });
  rt_.runUntilIdle();
  EXPECT_EQ(trace_, (std::vector<std::string>{"a sleeps 30 ms@0", "b sleeps 20 ms@5", "b wakes@25",
                                              "a wakes@30"}));
}

TEST_F(SimRuntimeTest, SyncOntoABusyQueueKeepsTheCallersQueueBusy) {
  auto caller = queue("caller");
  auto target = queue("target");
  auto bystander = queue("bystander");
  target->async([&] { rt_.sleepFor(50ms); });
  caller->asyncAfter(1ms, [&] {
    // Issued at 1 ms, this waits behind the sleeper until 50 ms. The caller's queue counts as busy
    // all that time, so its task due at 2 ms runs only after "caller returns", while the bystander
    // keeps its 10 ms.
    target->sync([&] { note("sync task"); });
    note("caller returns");
  });
  caller->asyncAfter(2ms, [&] { note("caller's next task"); });
  bystander->asyncAfter(10ms, [&] { note("bystander"); });
  rt_.runUntilIdle();
  EXPECT_EQ(trace_, (std::vector<std::string>{"bystander@10", "sync task@50", "caller returns@50",
                                              "caller's next task@50"}));
}

TEST_F(SimRuntimeTest, FiringsMissedWhileTheQueueWasBusyMergeIntoOneLateFiring) {
  auto q = queue("timer");
  auto timer = rt_.makeRepeatingTimer(q, 100ms, [&] { note("fire"); });
  // Holds the queue from 0 to 350 ms, across the firings due at 100, 200 and 300 ms. They come out
  // as one at 350 ms, and the next ones keep to the original 100 ms grid: 400 and 500, not 450.
  q->async([&] { rt_.sleepFor(350ms); });
  rt_.runFor(500ms);
  EXPECT_EQ(trace_, (std::vector<std::string>{"fire@350", "fire@400", "fire@500"}));
}

TEST_F(SimRuntimeTest, BlockingCallsOfTheTestDriveTheExecutor) {
  auto q = queue("worker");
  auto semaphore = rt_.makeSemaphore();
  q->asyncAfter(5s, [&] { semaphore->signal(); });
  // The test body is not a task, so its wait itself runs scheduled work and moves the clock until
  // the signal at 5 s.
  EXPECT_TRUE(semaphore->wait());
  EXPECT_EQ(rt_.monotonicNanos(), at(5s));

  q->async([&] { rt_.sleepFor(3s); });
  // Queued behind the sleeper, which lasts from 5 s to 8 s, so the sync task sees 8000 ms.
  q->sync([&] { note("sync"); });
  EXPECT_EQ(trace_, std::vector<std::string>{"sync@8000"});

  // The only signal was used up by the first wait, so this one times out at 8 + 2 = 10 s.
  EXPECT_FALSE(semaphore->wait(2s));
  EXPECT_EQ(rt_.monotonicNanos(), at(10s));
}

TEST_F(SimRuntimeTest, CancelledWorkDoesNotCountAsScheduled) {
  auto q = queue("idle");
  DelayedWork work = q->asyncAfter(1s, [] {});
  EXPECT_FALSE(rt_.idle());
  // Nothing is run between the two checks: cancelling alone makes the runtime idle, without the
  // clock having to reach the due time.
  work.cancel();
  EXPECT_TRUE(rt_.idle());
}

TEST_F(SimRuntimeTest, DestroyingTheRuntimeReleasesPendingWork) {
  auto owned = std::make_shared<int>(0);
  {
    SimRuntime rt;
    auto q = rt.makeSerialQueue("test.pending", Qos::utility);
    q->async([owned] {});
    q->asyncAfter(1s, [owned] {});
    // The local pointer plus one copy in each pending closure; the runtime is never driven, so
    // neither task has run.
    EXPECT_EQ(owned.use_count(), 3);
  }
  EXPECT_EQ(owned.use_count(), 1);
}

// A task still blocked when its runtime goes (a sleep, a semaphore wait, a sync onto a busy
// queue) unwinds: what its frames own is released, and nothing after the wait runs.
TEST_F(SimRuntimeTest, DestroyingTheRuntimeUnwindsTasksStillBlocked) {
  auto owned = std::make_shared<int>(0);
  bool ranOn = false;
  {
    SimRuntime rt;
    auto sleeper = rt.makeSerialQueue("test.sleeper", Qos::utility);
    auto waiter = rt.makeSerialQueue("test.waiter", Qos::utility);
    auto busy = rt.makeSerialQueue("test.busy", Qos::utility);
    auto syncer = rt.makeSerialQueue("test.syncer", Qos::utility);
    auto never = rt.makeSemaphore();
    sleeper->async([&rt, &ranOn, held = owned] {
      // A second copy, living in the task's frame rather than its closure, so the count also shows
      // whether the blocked frame is unwound.
      const auto local = held;
      rt.sleepFor(1h);
      ranOn = true;
    });
    waiter->async([&ranOn, never, held = owned] {
      const auto local = held;
      never->wait();
      ranOn = true;
    });
    busy->async([&rt] { rt.sleepFor(2h); });
    // Posted after the busy queue's own task, so the sync lines up behind the 2 h sleep whichever
    // queue starts first.
    syncer->async([&ranOn, busy, held = owned] {
      const auto local = held;
      busy->sync([] {});
      ranOn = true;
    });
    // Long enough for the tasks to reach their waits, far too short for the sleeps of 1 h and 2 h
    // to end.
    rt.runFor(1s);
    // One here, and two for each of the three holding tasks, the closure's and the frame's: 1 + 3
    // * 2 = 7.
    EXPECT_EQ(owned.use_count(), 7);
  }
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(ranOn);
}

// Queues that all have work at the same instants, with sleeps, a semaphore hand-off and syncs
// (odd queues onto even ones, so there is no cycle);
// returns what ran where and when.
std::vector<std::string> runScenario(uint64_t seed) {
  SimRuntime rt(seed);
  std::vector<std::string> trace;
  auto note = [&](const std::string& what) {
    // Full nanoseconds here, unlike the fixture's note, so runs that differ by less than a
    // millisecond do not compare equal.
    trace.push_back(what + "@" + std::to_string(rt.monotonicNanos() - kStart));
  };
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (const char* label : {"q0", "q1", "q2", "q3"}) {
    queues.push_back(rt.makeSerialQueue(label, Qos::utility));
  }
  auto handOff = rt.makeSemaphore();
  for (int i = 0; i < 4; ++i) {
    SerialQueue& q = *queues[i];
    std::string name = q.label();
    for (int n = 0; n < 3; ++n)
      q.async([&, name, n] { note(name + " task " + std::to_string(n)); });
    // The name is copied because it dies with the loop pass, before the task runs; what is
    // captured by reference lives until runUntilIdle has finished.
    q.asyncAfter(10ms, [&, name] {
      note(name + " sleeps");
      rt.sleepFor(5ms);
      note(name + " wakes");
    });
    // At 20 ms q0 and q2 signal while q1 and q3 wait up to 10 ms, then sync onto q0 and q2
    // respectively. Who gets there first is up to the interleaving.
    q.asyncAfter(20ms, [&, name, i] {
      if (i % 2 == 0) {
        handOff->signal();
      } else {
        note(name + (handOff->wait(10ms) ? " signalled" : " timed out"));
        queues[i - 1]->sync([&, name] { note("sync from " + name); });
      }
    });
  }
  rt.runUntilIdle();
  return trace;
}

TEST(SimRuntimeSeeds, TheSameSeedGivesTheSameRun) {
  for (uint64_t seed : {1u, 7u, 12345u}) EXPECT_EQ(runScenario(seed), runScenario(seed)) << seed;
}

TEST(SimRuntimeSeeds, OtherSeedsGiveOtherInterleavingsAndKeepEachQueuesOrder) {
  std::set<std::vector<std::string>> runs;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::vector<std::string> run = runScenario(seed);
    for (int q = 0; q < 4; ++q) {
      std::string name = "q";
      name += std::to_string(q);
      std::vector<std::string> own;
      for (const std::string& entry : run) {
        // Matches at the start of the entry only. These tasks are all due at time 0, so their
        // order and times must be the same under every seed, whatever the queues do between them.
        if (entry.rfind(name + " task", 0) == 0) own.push_back(entry);
      }
      EXPECT_EQ(own, (std::vector<std::string>{name + " task 0@0", name + " task 1@0",
                                               name + " task 2@0"}))
          << "seed " << seed;
    }
    runs.insert(run);
  }
  // The set merges equal runs, so more than one element means that at least two of the twenty
  // seeds interleaved differently.
  EXPECT_GT(runs.size(), 1u);
}

TEST(SimRuntimeDeathTest, TheTestWaitingForWorkThatCannotComeAborts) {
  // A wait without a timeout and with nothing scheduled has no possible end, so it must abort
  // rather than hang.
  EXPECT_DEATH(
      {
        SimRuntime rt;
        rt.makeSemaphore()->wait();
      },
      "Semaphore::wait called by the test would never return");
}

TEST(SimRuntimeDeathTest, CallsFromAnotherThreadAbort) {
  // The statement starts a thread; this style runs the death test in a freshly executed process
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimRuntime rt;
        std::thread([&] { rt.monotonicNanos(); }).join();
      },
      "Runtime::monotonicNanos called from a thread other than the simulated runtime's own");
}

TEST(SimRuntimeDeathTest, ATaskThatThrowsAborts) {
  EXPECT_DEATH(
      {
        SimRuntime rt;
        auto q = rt.makeSerialQueue("test.thrower", Qos::utility);
        q->async([] { throw std::runtime_error("boom"); });
        rt.runUntilIdle();
      },
      "a task of queue \"test.thrower\" threw an exception: boom");
}

TEST(SimRuntimeDeathTest, WorkOffItsQueueAbortsNamingTheQueue) {
  SimRuntime rt;
  auto own = rt.makeSerialQueue("test.own", Qos::utility);
  auto other = rt.makeSerialQueue("test.other", Qos::utility);
  bool checked = false;
  // First the accepted case, in this process: the assertion passes on the queue's own task and
  // execution goes on past it.
  own->async([&] {
    assertOnQueue(*own);
    checked = true;
  });
  rt.runUntilIdle();
  EXPECT_TRUE(checked);
  // The stray task is posted only in the death test's child process; this process's queues are
  // left as they were.
  EXPECT_DEATH(
      {
        other->async([&] { assertOnQueue(*own); });
        rt.runUntilIdle();
      },
      "ran off its queue \"test.own\"");
}

TEST(SimRuntimeDeathTest, DrivingFromATaskAborts) {
  // The inner runFor would drive the runtime while runUntilIdle is already driving it.
  EXPECT_DEATH(
      {
        SimRuntime rt;
        auto q = rt.makeSerialQueue("test.driver", Qos::utility);
        q->async([&] { rt.runFor(1s); });
        rt.runUntilIdle();
      },
      "driven from one of its own tasks");
}

}  // namespace
}  // namespace corvena::runtime::testing
