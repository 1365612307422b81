/*
 * Exercises a lock type that keeps a record, per thread, of the locks held, and aborts on two
 * mistakes: blocking while a lock is held, and taking a ranked lock when the one held has no lower
 * rank. Locks are released out of order on purpose, since each must remove its own record and not
 * simply the newest. The death tests run the faulty code in a child process and match its last
 * message, so rewording an abort means changing the pattern here.
 */
#include "platform/runtime/named_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvena::runtime {
namespace {

TEST(NamedLock, CountsTheLocksThisThreadHolds) {
  NamedLock outer("test.outer", 0);
  NamedLock inner("test.inner", 0);
  EXPECT_EQ(namedLocksHeldByThisThread(), 0);
  {
    std::unique_lock outerGuard(outer);
    std::lock_guard innerGuard(inner);
    EXPECT_EQ(namedLocksHeldByThisThread(), 2);
    outerGuard.unlock();  // released out of order
    EXPECT_EQ(namedLocksHeldByThisThread(), 1);
  }
  EXPECT_EQ(namedLocksHeldByThisThread(), 0);
  ASSERT_TRUE(outer.try_lock());
  EXPECT_EQ(namedLocksHeldByThisThread(), 1);
  outer.unlock();
  assertNoNamedLockHeld("test operation");  // does not abort
}

TEST(NamedLock, TryLockOfAHeldLockFailsWithoutCounting) {
  NamedLock lock("test.busy", 0);
  std::lock_guard guard(lock);
  // A second thread is needed: the count is per thread, so it reads 0 here although the test's
  // thread holds the lock.
  std::thread([&] {
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(namedLocksHeldByThisThread(), 0);
  }).join();
}

TEST(NamedLockDeathTest, BlockingWhileHoldingALockNamesTheOperationAndTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedLock outer("test.outer", 0);
        NamedLock inner("test.inner", 0);
        std::unique_lock outerGuard(outer);
        std::lock_guard innerGuard(inner);
        outerGuard.unlock();
        assertNoNamedLockHeld("Test::block");
      },
      "Test::block called while the lock \"test.inner\" is held \\(1 NamedLock\\(s\\) held\\)");
}

TEST(NamedLock, RankedLocksTakenInRisingOrderWithUnrankedOnesBetween) {
  NamedLock first("test.first", 10);
  NamedLock unranked("test.unranked", 0);
  NamedLock second("test.second", 20);
  {
    std::lock_guard a(first);
    std::lock_guard b(unranked);
    std::lock_guard c(second);
    EXPECT_EQ(namedLocksHeldByThisThread(), 3);
  }
  // Released out of order, each lock leaves its own entry: afterwards nothing is held.
  std::unique_lock a(first);
  std::unique_lock c(second);
  a.unlock();
  c.unlock();
  // Were the record of rank 20 still there, taking rank 10 now would abort.
  std::lock_guard again(first);
  EXPECT_EQ(namedLocksHeldByThisThread(), 1);
}

TEST(NamedLockDeathTest, ALockTakenAgainstItsRankAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pair 20, 20 shows that an equal rank is refused too: ranks must rise strictly.
  const struct {
    int heldRank;
    int takenRank;
  } cases[] = {{20, 10}, {20, 20}};
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          NamedLock held("test.held", c.heldRank);
          NamedLock taken("test.taken", c.takenRank);
          std::lock_guard outer(held);
          std::lock_guard inner(taken);
        },
        "lock order broken: \"test.taken\" \\(rank " + std::to_string(c.takenRank) +
            "\\) taken while \"test.held\" \\(rank 20\\) is held");
  }
}

}  // namespace
}  // namespace corvena::runtime
