// Uses of guarded state, right and wrong. Without PLANT_FAULTS the analysis must accept the file;
// with it, it must refuse each line marked "fault:" and nothing else.

#include <memory>
#include <utility>

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"

namespace {

using corvena::runtime::assertOnQueue;
using corvena::runtime::NamedLock;
using corvena::runtime::NamedLockGuard;
using corvena::runtime::SerialQueue;

class Counter {
 public:
  void add() {
    NamedLockGuard held(lock_);
    ++count_;
  }
  int addTwice() {
    NamedLockGuard held(lock_);
    addHeld();
    held.unlock();
    held.lock();
    addHeld();
    return count_;
  }
  bool tryAdd() {
    if (!lock_.try_lock()) return false;
    ++count_;
    lock_.unlock();
    return true;
  }

#if defined(PLANT_FAULTS)
  void writeWithoutLock() {
    ++count_;  // fault: write without the lock
  }
  int readWithoutLock() {
    return count_;  // fault: read without the lock
  }
  int readAfterUnlock() {
    NamedLockGuard held(lock_);
    held.unlock();
    return count_;  // fault: read after the guard let the lock go
  }
  void callWithoutLock() {
    addHeld();  // fault: a function that requires the lock called without it
  }
  void tryLockIgnored() {
    lock_.try_lock();
    ++count_;  // fault: write whether or not the try took the lock
  }
#endif

 private:
  void addHeld() REQUIRES(lock_) {
    ++count_;
  }

  NamedLock lock_{"test.counter", 1};
  int count_ GUARDED_BY(lock_) = 0;
};

// State only the queue's tasks touch.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

  void tick() {
    assertOnQueue(*queue_);
    ++ticks_;
  }
  void tickLater() {
    queue_->async([this] {
      assertOnQueue(*queue_);
      ++ticks_;
    });
  }

#if defined(PLANT_FAULTS)
  void tickAnywhere() {
    ++ticks_;  // fault: queue state touched without asserting the queue
  }
  void tickInPostedTask() {
    assertOnQueue(*queue_);
    queue_->async([this] {
      ++ticks_;  // fault: a posted task does not inherit its poster's queue
    });
  }
#endif

 private:
  const std::shared_ptr<SerialQueue> queue_;
  int ticks_ GUARDED_BY(*queue_) = 0;
};

}  // namespace
