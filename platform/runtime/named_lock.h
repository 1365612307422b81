#pragma once
// A mutex with a name, for the one lock that guards each piece of shared state. It counts the
// locks the calling thread holds, so the runtimes can assert that no lock is held across a
// blocking wait (sleep, semaphore wait, sync), which would stall or deadlock other queues.
//
// A lock that takes part in a fixed lock order carries a rank: it may only be taken while every
// ranked lock the thread already holds has a lower rank (asserted before it is taken, so an
// inversion aborts the first time it happens, not only when it deadlocks). Rank 0 is unranked.

#include <mutex>

namespace corvena::runtime {

class NamedLock {
 public:
  explicit NamedLock(const char* name, int rank = 0) : name_(name), rank_(rank) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  const char* name() const { return name_; }
  int rank() const { return rank_; }

 private:
  const char* name_;
  const int rank_;
  std::mutex mutex_;
};

// Number of NamedLocks the calling thread holds now.
int namedLocksHeldByThisThread();

// Aborts with a message naming `operation` when the calling thread holds a NamedLock.
void assertNoNamedLockHeld(const char* operation);

}  // namespace corvena::runtime
