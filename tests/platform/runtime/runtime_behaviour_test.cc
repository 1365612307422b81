// The behaviour every Runtime promises, run against the real and the simulated runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "platform/runtime/named_lock.h"
#include "tests/platform/runtime/harness.h"

namespace corvena::runtime::testing {
namespace {

// Each test gets a new fixture and with it a new harness and runtime, so no queue or clock reading
// carries over. The tests reach the members through this-> because the base class depends on the
// type parameter.
template <typename Harness>
class RuntimeBehaviour : public ::testing::Test {
 protected:
  Runtime& rt() { return harness_.runtime(); }
  uint64_t now() { return rt().monotonicNanos(); }
  std::shared_ptr<SerialQueue> queue(const std::string& job) {
    return rt().makeSerialQueue("test." + job, Qos::utility);
  }
  bool waitUntil(const std::function<bool()>& done, Nanos limit) {
    return harness_.waitUntil(done, limit);
  }
  void pass(Nanos duration) { harness_.pass(duration); }

  Harness harness_;
};

// Gives the typed suites readable names, such as RuntimeBehaviour/sim, where googletest would
// otherwise number them.
struct HarnessName {
  template <typename Harness>
  static std::string GetName(int) {
    return Harness::kName;
  }
};

#if CORVENA_TEST_SIM_RUNTIME
using Harnesses = ::testing::Types<RealHarness, SimHarness>;
#else
using Harnesses = ::testing::Types<RealHarness>;
#endif
TYPED_TEST_SUITE(RuntimeBehaviour, Harnesses, HarnessName);

TYPED_TEST(RuntimeBehaviour, TasksOfEachQueueRunInPostingOrder) {
  constexpr int kQueues = 3;
  constexpr int kTasks = 50;
  Trace trace;
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(this->queue("order" + std::to_string(q)));
  for (int n = 0; n < kTasks; ++n) {
    // Posting in turn to the queues interleaves their work, so a queue that lost its own order
    // would show it. Order between queues is not checked.
    for (int q = 0; q < kQueues; ++q) {
      queues[q]->async([&trace, q, n] { trace.add(std::to_string(q) + ":" + std::to_string(n)); });
    }
  }
  ASSERT_TRUE(this->waitUntil([&] { return trace.size() == kQueues * kTasks; }, 1s));

  // next[q] is the task number expected next from queue q. The entry "1:7" parses to q = 1 and n =
  // 7, and passes only if tasks 0 to 6 of queue 1 came before it.
  std::vector<int> next(kQueues, 0);
  for (const std::string& entry : trace.entries()) {
    int q = std::stoi(entry.substr(0, entry.find(':')));
    int n = std::stoi(entry.substr(entry.find(':') + 1));
    EXPECT_EQ(n, next[q]++) << "queue " << q;
  }
}

TYPED_TEST(RuntimeBehaviour, DueWorkRunsByDeadlineThenPostingOrder) {
  Trace trace;
  auto q = this->queue("deadlines");
  q->asyncAfter(40ms, [&] { trace.add("at 40 ms"); });
  q->asyncAfter(20ms, [&] { trace.add("first at 20 ms"); });
  q->asyncAfter(20ms, [&] { trace.add("second at 20 ms"); });
  q->async([&] { trace.add("async"); });
  q->asyncAfter(0ms, [&] { trace.add("after 0"); });
  // A negative delay counts as due at the time of posting, not as an earlier deadline: it runs
  // after the two tasks posted before it, where sorting by a deadline 5 ms in the past would put
  // it first.
  q->asyncAfter(-5ms, [&] { trace.add("after -5 ms"); });
  ASSERT_TRUE(this->waitUntil([&] { return trace.size() == 6; }, 40ms));
  EXPECT_EQ(trace.entries(),
            (std::vector<std::string>{"async", "after 0", "after -5 ms", "first at 20 ms",
                                      "second at 20 ms", "at 40 ms"}));
}

TYPED_TEST(RuntimeBehaviour, AsyncAfterRunsOnceItsDelayHasPassed) {
  for (Nanos delay : {Nanos(0ms), Nanos(1ms), Nanos(20ms), Nanos(45ms)}) {
    auto q = this->queue("delay");
    // Zero means that the task has not run yet, so the clock must read something else by the time
    // it does.
    std::atomic<uint64_t> ranAt{0};
    // Read before posting, so that time spent in the call can only lengthen the measured delay and
    // the lower bound holds on the real runtime.
    uint64_t postedAt = this->now();
    q->asyncAfter(delay, [&] { ranAt = this->now(); });
    ASSERT_TRUE(this->waitUntil([&] { return ranAt != 0; }, delay + 1ms));
    expectDuration<TypeParam>(ranAt - postedAt, delay,
                              "delay " + std::to_string(delay.count()) + " ns");
  }
}

TYPED_TEST(RuntimeBehaviour, SleepingTaskHoldsItsQueueWhileOtherQueuesRun) {
  Trace trace;
  std::atomic<uint64_t> laterTaskAt{0};
  auto sleeper = this->queue("sleeper");
  auto other = this->queue("other");
  uint64_t start = this->now();
  sleeper->async([&] {
    trace.add("sleeps");
    // Posted just before the sleep, to a queue that is free: it must run during the 100 ms, which
    // puts its entry between "sleeps" and "wakes".
    other->async([&] { trace.add("other queue"); });
    this->rt().sleepFor(100ms);
    trace.add("wakes");
  });
  sleeper->async([&] {
    // Stored before the trace entry is added, so a trace of four entries means the time is set as
    // well.
    laterTaskAt = this->now();
    trace.add("next task of the sleeper's queue");
  });
  ASSERT_TRUE(this->waitUntil([&] { return trace.size() == 4; }, 100ms));
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"sleeps", "other queue", "wakes",
                                                       "next task of the sleeper's queue"}));
  expectDuration<TypeParam>(laterTaskAt - start, 100ms, "the queue's next task");
}

TYPED_TEST(RuntimeBehaviour, SleepForBlocksTheCallerForItsDuration) {
  // Here the sleep is made by the test itself and not by a queue task. On the sim the clock must
  // then have moved by exactly 30 ms.
  uint64_t start = this->now();
  this->rt().sleepFor(30ms);
  expectDuration<TypeParam>(this->now() - start, 30ms, "sleepFor(30 ms)");
}

// One wait and its expected outcome. An empty signalAfter means that no signal is sent, an empty
// timeout that the wait has no limit. With a signal at 300 ms and a timeout of 40 ms, the wait
// returns false after 40 ms; with 20 ms and 1 s, it returns true after 20 ms.
struct SemaphoreCase {
  const char* name;
  long initialCount;
  std::optional<Nanos> signalAfter;
  std::optional<Nanos> timeout;
  bool signalled;
  Nanos returnsAfter;
};

const SemaphoreCase kSemaphoreCases[] = {
    {"timeout before the signal", 0, 300ms, 40ms, false, 40ms},
    {"signal before the timeout", 0, 20ms, 1s, true, 20ms},
    {"signal, no timeout", 0, 20ms, std::nullopt, true, 20ms},
    {"count already available", 1, std::nullopt, 40ms, true, 0ms},
    {"zero timeout, nothing available", 0, std::nullopt, 0ms, false, 0ms},
};

TYPED_TEST(RuntimeBehaviour, SemaphoreWaitReturnsAtTheSignalOrTheTimeoutWhicheverComesFirst) {
  for (const SemaphoreCase& c : kSemaphoreCases) {
    for (bool onQueue : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (onQueue ? ", waiting on a queue" : ", waiting on the caller"));
      auto semaphore = this->rt().makeSemaphore(c.initialCount);
      auto signaller = this->queue("signaller");
      auto waiterQueue = this->queue("waiter");
      std::atomic<bool> finished{false};
      std::atomic<bool> result{false};
      std::atomic<uint64_t> returnedAt{0};
      // Sets finished last: the polling test may read result and returnedAt as soon as it sees
      // that flag.
      auto waitOnce = [&] {
        result = semaphore->wait(c.timeout);
        returnedAt = this->now();
        finished = true;
      };

      uint64_t start = this->now();
      // The task holds its own reference to the semaphore, because a signal can still be pending
      // when the wait has timed out, as in the case with 300 ms.
      if (c.signalAfter)
        signaller->asyncAfter(*c.signalAfter, [semaphore] { semaphore->signal(); });
      if (onQueue) {
        waiterQueue->async(waitOnce);
        ASSERT_TRUE(this->waitUntil([&] { return finished.load(); }, c.returnsAfter));
      } else {
        waitOnce();
      }
      EXPECT_EQ(result, c.signalled);
      expectDuration<TypeParam>(returnedAt - start, c.returnsAfter, "return of the wait");
    }
  }
}

TYPED_TEST(RuntimeBehaviour, CancelledWorkNeverRuns) {
  std::atomic<bool> cancelledAtOnce{false}, cancelledByAnotherQueue{false},
      cancelledWhileDue{false}, control{false}, busyQueueMovedOn{false};
  auto q = this->queue("cancel");
  auto canceller = this->queue("canceller");
  auto busy = this->queue("busy");
  auto gate = this->rt().makeSemaphore();

  // Three moments of cancelling are covered: at once, from another queue at 20 ms for work due at
  // 60 ms, and after the deadline has passed but before the work could start.
  DelayedWork atOnce = q->asyncAfter(30ms, [&] { cancelledAtOnce = true; });
  atOnce.cancel();
  DelayedWork later = q->asyncAfter(60ms, [&] { cancelledByAnotherQueue = true; });
  // The lambda cancels through a copy of the handle, and the test later sees isCancelled() on the
  // original: copies refer to the same work.
  canceller->asyncAfter(20ms, [later] { later.cancel(); });
  // Due at 10 ms while its queue is still busy, cancelled before it could start.
  busy->async([gate] { gate->wait(); });
  DelayedWork due = busy->asyncAfter(10ms, [&] { cancelledWhileDue = true; });
  busy->async([&] { busyQueueMovedOn = true; });
  // Due at 80 ms, after each of the cancelled deadlines, so once it has run the others had their
  // chance. The 30 ms passed below and the 50 ms limit of the wait add up to it.
  q->asyncAfter(80ms, [&] { control = true; });

  this->pass(30ms);
  // Must come before the signal: once the gate opens, the busy queue is free to start the overdue
  // work.
  due.cancel();
  gate->signal();
  ASSERT_TRUE(this->waitUntil([&] { return control && busyQueueMovedOn; }, 50ms));
  EXPECT_TRUE(atOnce.isCancelled());
  EXPECT_TRUE(later.isCancelled());
  EXPECT_FALSE(cancelledAtOnce);
  EXPECT_FALSE(cancelledByAnotherQueue);
  EXPECT_FALSE(cancelledWhileDue);
}

// Collected by a timer's handler on its queue, read by the test.
class Samples {
 public:
  void add(uint64_t value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  std::vector<uint64_t> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  // Goes through values(), which takes the lock; locking here as well would lock the same
  // non-recursive mutex twice.
  size_t size() const { return values().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<uint64_t> values_;  // guarded by mutex_
};

TYPED_TEST(RuntimeBehaviour, RepeatingTimerDelayedByItsQueueSeesItsLateness) {
  constexpr Nanos kPeriod = 150ms;
  auto q = this->queue("timer");
  Samples lateness;
  std::atomic<uint64_t> firings{0};
  // Read before the timer is made, so the timer's grid starts no earlier than start and the
  // unsigned lateness does not wrap when firings are on time or late.
  uint64_t start = this->now();
  auto timer = this->rt().makeRepeatingTimer(q, kPeriod, [&] {
    uint64_t k = ++firings;
    lateness.add(this->now() - (start + k * kPeriod.count()));
  });
  // Keeps the queue busy until 250 ms. The firing due at 150 ms therefore runs 100 ms late, while
  // those due at 300 and 450 ms find the queue free.
  q->async([&] { this->rt().sleepFor(kPeriod + 100ms); });
  ASSERT_TRUE(this->waitUntil([&] { return lateness.size() >= 3; }, 3 * kPeriod));
  timer.reset();

  std::vector<uint64_t> seen = lateness.values();
  expectDuration<TypeParam>(seen[0], 100ms, "the delayed firing");
  if constexpr (TypeParam::kExactTime) {
    EXPECT_EQ(seen[1], 0u) << "the grid is kept after a late firing";
    EXPECT_EQ(seen[2], 0u);
  }
}

TYPED_TEST(RuntimeBehaviour, CancelledOrDestroyedTimerStopsFiring) {
  constexpr Nanos kPeriod = 30ms;
  auto q = this->queue("timer");
  std::atomic<int> cancelledFirings{0}, destroyedFirings{0};
  // The handler needs the timer that is only returned once the handler has been passed in, so the
  // pointer is filled in afterwards. The first firing does not read it; the second, due at 60 ms,
  // cancels the timer from inside its own handler.
  std::atomic<RepeatingTimer*> self{nullptr};
  auto cancelled = this->rt().makeRepeatingTimer(q, kPeriod, [&] {
    if (++cancelledFirings == 2) self.load()->cancel();
  });
  self = cancelled.get();
  auto destroyed = this->rt().makeRepeatingTimer(q, kPeriod, [&] { ++destroyedFirings; });
  destroyed.reset();

  ASSERT_TRUE(this->waitUntil([&] { return cancelledFirings == 2; }, 2 * kPeriod));
  // Time for four more firings, so a timer that had survived would raise either count.
  this->pass(4 * kPeriod);
  EXPECT_EQ(cancelledFirings, 2);
  EXPECT_EQ(destroyedFirings, 0);
}

TYPED_TEST(RuntimeBehaviour, SyncReturnsAfterItsTaskRanOnTheQueue) {
  Trace trace;
  auto q = this->queue("target");
  auto caller = this->queue("caller");
  std::atomic<bool> onTarget{false}, callerDone{false};

  q->async([&] { trace.add("posted earlier"); });
  // Waits its turn behind the task posted earlier and returns only when its own has run, which is
  // why onTarget can be read straight after it.
  q->sync([&] {
    onTarget = q->isCurrent();
    trace.add("sync from the test");
  });
  trace.add("test goes on");
  EXPECT_TRUE(onTarget);
  EXPECT_FALSE(q->isCurrent());

  caller->async([&] {
    q->sync([&] { trace.add("sync from another queue"); });
    trace.add("caller goes on");
    callerDone = true;
  });
  // A limit of 0 is enough because none of this work needs time to pass. callerDone is set after
  // the last entry, so the trace is complete by then.
  ASSERT_TRUE(this->waitUntil([&] { return callerDone.load(); }, 0ms));
  EXPECT_EQ(trace.entries(),
            (std::vector<std::string>{"posted earlier", "sync from the test", "test goes on",
                                      "sync from another queue", "caller goes on"}));
}

TYPED_TEST(RuntimeBehaviour, DestroyingAQueueDropsItsPendingWork) {
  std::atomic<bool> ran{false};
  auto q = this->queue("doomed");
  q->async([&] { this->rt().sleepFor(30ms); });
  q->async([&] { ran = true; });
  q->asyncAfter(20ms, [&] { ran = true; });
  // Drops the test's only handle while one task is waiting its turn and another has a delay. The
  // 60 ms that follow outlast both the 30 ms sleep and the 20 ms delay.
  q.reset();
  this->pass(60ms);
  EXPECT_FALSE(ran);
}

TYPED_TEST(RuntimeBehaviour, AQueueMayBeReleasedByItsOwnTask) {
  std::atomic<bool> released{false}, pendingRan{false};
  auto gate = this->rt().makeSemaphore();
  auto q = this->queue("self-releasing");
  q->asyncAfter(30ms, [&] { pendingRan = true; });
  // The task owns a handle to its own queue, and the gate makes it the last one, so last.reset()
  // destroys the queue from within its task. The closure has to outlive that, since it writes to
  // released afterwards.
  q->async([&released, gate, last = q]() mutable {
    gate->wait();  // until the test has let go of its own handle
    last.reset();
    released = true;
  });
  q.reset();
  gate->signal();
  ASSERT_TRUE(this->waitUntil([&] { return released.load(); }, 0ms));
  this->pass(60ms);
  EXPECT_FALSE(pendingRan);
}

// The alias reuses the fixture under a name ending in DeathTest, a suffix that makes googletest
// run the suite before the ordinary ones.
template <typename Harness>
using RuntimeBehaviourDeathTest = RuntimeBehaviour<Harness>;
TYPED_TEST_SUITE(RuntimeBehaviourDeathTest, Harnesses, HarnessName);

TYPED_TEST(RuntimeBehaviourDeathTest, SyncOntoItsOwnQueueAborts) {
  // This style starts the test binary afresh for the child process instead of only forking, which
  // matters when the parent already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto q = this->queue("self-sync");
        q->sync([&] { q->sync([] {}); });
      },
      "SerialQueue::sync onto \"test.self-sync\" from one of its own tasks would deadlock");
}

// Each blocking operation, made from a queue task while a NamedLock is held.
TYPED_TEST(RuntimeBehaviourDeathTest, BlockingWhileHoldingANamedLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* operation;
    std::function<void(Runtime&, SerialQueue& other)> block;
  };
  // The semaphore starts at 1, so its wait would not have to block at all: the abort depends on
  // the held lock, not on whether the call would really wait.
  const Case cases[] = {
      {"Runtime::sleepFor", [](Runtime& rt, SerialQueue&) { rt.sleepFor(1ms); }},
      {"Semaphore::wait", [](Runtime& rt, SerialQueue&) { rt.makeSemaphore(1)->wait(); }},
      {"SerialQueue::sync", [](Runtime&, SerialQueue& other) { other.sync([] {}); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          NamedLock lock("test.guard", 0);
          auto q = this->queue("holder");
          auto other = this->queue("other");
          q->sync([&] {
            // Taken inside the task, as held locks are counted per thread. The outer sync is made
            // with no lock held and so passes the same check.
            std::lock_guard guard(lock);
            c.block(this->rt(), *other);
          });
        },
        std::string(c.operation) + " called while the lock \"test.guard\" is held")
        << c.operation;
  }
}

}  // namespace
}  // namespace corvena::runtime::testing
