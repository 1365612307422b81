#pragma once
// A mutex with a name, for the one lock that guards each piece of shared state. It counts the
// locks the calling thread holds, so the runtimes can assert that no lock is held across a
// blocking wait (sleep, semaphore wait, sync), which would stall or deadlock other queues.
//
// A lock that takes part in a fixed lock order carries a rank: it may only be taken while every
// ranked lock the thread already holds has a lower rank (asserted before it is taken, so an
// inversion aborts the first time it happens, not only when it deadlocks). Every lock names its
// rank (recorder/lock_ranks.h, platform/audio/lock_ranks.h); rank 0, outside the order, is left
// to tests.
//
// NamedLock is a capability for clang's thread-safety analysis: take it with NamedLockGuard, and
// name it on the fields it guards (GUARDED_BY).

#include <mutex>

#include "platform/runtime/thread_annotations.h"

namespace corvena::runtime {

class CAPABILITY("mutex") NamedLock {
 public:
  NamedLock(const char* name, int rank) : name_(name), rank_(rank) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  const char* name() const { return name_; }
  int rank() const { return rank_; }

 private:
  const char* name_;
  const int rank_;
  std::mutex mutex_;
};

// Holds a NamedLock from its construction to the end of its scope. unlock() and lock() let it go
// and take it again inside the scope (also what a condition_variable_any waits with); the
// destructor releases it only when held.
class SCOPED_CAPABILITY NamedLockGuard {
 public:
  explicit NamedLockGuard(NamedLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~NamedLockGuard() RELEASE() {
    if (held_) lock_.unlock();
  }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

  void lock() ACQUIRE() {
    lock_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    lock_.unlock();
  }

 private:
  NamedLock& lock_;
  bool held_ = true;
};

// Number of NamedLocks the calling thread holds now.
int namedLocksHeldByThisThread();

// Aborts with a message naming `operation` when the calling thread holds a NamedLock.
void assertNoNamedLockHeld(const char* operation);

}  // namespace corvena::runtime
