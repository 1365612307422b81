#include "platform/runtime/named_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvena::runtime {
namespace {

TEST(NamedLock, CountsTheLocksThisThreadHolds) {
  NamedLock outer("test.outer");
  NamedLock inner("test.inner");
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
  NamedLock lock("test.busy");
  std::lock_guard guard(lock);
  std::thread([&] {
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(namedLocksHeldByThisThread(), 0);
  }).join();
}

TEST(NamedLockDeathTest, BlockingWhileHoldingALockNamesTheOperationAndTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedLock outer("test.outer");
        NamedLock inner("test.inner");
        std::unique_lock outerGuard(outer);
        std::lock_guard innerGuard(inner);
        outerGuard.unlock();
        assertNoNamedLockHeld("Test::block");
      },
      "Test::block called while the lock \"test.inner\" is held \\(1 NamedLock\\(s\\) held\\)");
}

}  // namespace
}  // namespace corvena::runtime
