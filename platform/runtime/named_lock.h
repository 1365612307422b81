#pragma once
// A mutex with a name, for the one lock that guards each piece of shared state. It counts the
// locks the calling thread holds, so the runtimes can assert that no lock is held across a
// blocking wait (sleep, semaphore wait, sync), which would stall or deadlock other queues.

#include <mutex>

namespace corvena::runtime {

class NamedLock {
 public:
  explicit NamedLock(const char* name) : name_(name) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mutex_;
};

// Number of NamedLocks the calling thread holds now.
int namedLocksHeldByThisThread();

// Aborts with a message naming `operation` when the calling thread holds a NamedLock.
void assertNoNamedLockHeld(const char* operation);

}  // namespace corvena::runtime
