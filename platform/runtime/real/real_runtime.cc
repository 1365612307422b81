#include "platform/runtime/real/real_runtime.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/grid_timer.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/named_lock.h"

namespace corvena::runtime {

namespace {

uint64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t deadlineAfter(Nanos delay) {
  uint64_t now = nowNanos();
  if (delay.count() <= 0) return now;
  uint64_t d = static_cast<uint64_t>(delay.count());
  return d > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max()
                                                        : now + d;
}

// Waits on `cv` for at most the time left until `deadlineNanos`, in slices, so that a far deadline
// (a saturated "never") cannot overflow the clock arithmetic of the wait.
void waitTowards(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 uint64_t deadlineNanos) {
  constexpr uint64_t kSliceNanos = 3'600'000'000'000;  // an hour
  uint64_t now = nowNanos();
  if (deadlineNanos > now) cv.wait_for(lock, Nanos(std::min(deadlineNanos - now, kSliceNanos)));
}

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct QueueItem {
  uint64_t dueNanos = 0;
  uint64_t sequence = 0;
  Task task;
  CancelFlag cancelled;

  bool before(const QueueItem& other) const {
    return dueNanos != other.dueNanos ? dueNanos < other.dueNanos : sequence < other.sequence;
  }
};

// Comparator that makes std::push_heap/pop_heap a min-heap on (due, sequence).
bool laterThan(const QueueItem& a, const QueueItem& b) {
  return b.before(a);
}

// What the worker thread and the queue's handle share; the worker keeps it alive, so a handle
// dropped by one of its own tasks does not pull the state from under the running worker.
struct QueueState {
  explicit QueueState(std::string queueLabel) : label(std::move(queueLabel)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  // Items due when posted, stamped under the lock, hence already in (due, sequence) order.
  std::deque<QueueItem> ready;     // guarded by mutex
  std::vector<QueueItem> delayed;  // guarded by mutex; min-heap by laterThan
  uint64_t nextSequence = 0;       // guarded by mutex
  bool stopping = false;           // guarded by mutex
};

// The queue whose task the calling thread runs, if any.
thread_local const QueueState* tCurrentQueue = nullptr;

// Takes the earliest item that is due, from either container. Called with the mutex held.
std::optional<QueueItem> takeDue(QueueState& s, uint64_t now) {
  bool delayedDue = !s.delayed.empty() && s.delayed.front().dueNanos <= now;
  if (!s.ready.empty() && (!delayedDue || s.ready.front().before(s.delayed.front()))) {
    QueueItem item = std::move(s.ready.front());
    s.ready.pop_front();
    return item;
  }
  if (!delayedDue) return std::nullopt;
  std::pop_heap(s.delayed.begin(), s.delayed.end(), laterThan);
  QueueItem item = std::move(s.delayed.back());
  s.delayed.pop_back();
  return item;
}

void workerLoop(std::shared_ptr<QueueState> s) {
  tCurrentQueue = s.get();
  std::unique_lock lock(s->mutex);
  while (!s->stopping) {
    if (std::optional<QueueItem> item = takeDue(*s, nowNanos())) {
      lock.unlock();
      if (!(item->cancelled && item->cancelled->load())) internal::runTask(item->task, s->label);
      item.reset();  // the task's captures die outside the lock
      lock.lock();
    } else if (!s->delayed.empty()) {
      waitTowards(s->wake, lock, s->delayed.front().dueNanos);
    } else {
      s->wake.wait(lock);
    }
  }
}

// Thread-safe: every method may be called from any thread; tasks run on the queue's own thread.
class RealSerialQueue : public SerialQueue {
 public:
  RealSerialQueue(std::string label, Qos qos)
      : state_(std::make_shared<QueueState>(std::move(label))), qos_(qos) {
    worker_ = std::thread(workerLoop, state_);
    pthread_setname_np(worker_.native_handle(), state_->label.substr(0, 15).c_str());
  }

  // Pending work is dropped; a running task finishes first. When the last handle goes from one
  // of the queue's own tasks, the worker cannot join itself and is detached instead.
  ~RealSerialQueue() override {
    std::deque<QueueItem> dropReady;
    std::vector<QueueItem> dropDelayed;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      dropReady.swap(state_->ready);
      dropDelayed.swap(state_->delayed);
    }
    state_->wake.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  const std::string& label() const override { return state_->label; }
  Qos qos() const override { return qos_; }

  void async(Task task) override { asyncAt(0, std::move(task)); }

  DelayedWork asyncAfter(Nanos delay, Task task) override {
    return asyncAt(deadlineAfter(delay), std::move(task));
  }

  // Runs the task at the absolute monotonic time `dueNanos` (now when it has passed).
  DelayedWork asyncAt(uint64_t dueNanos, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(state_->mutex);
      uint64_t now = nowNanos();
      QueueItem item{std::max(dueNanos, now), state_->nextSequence++, std::move(task), cancelled};
      if (item.dueNanos == now) {
        state_->ready.push_back(std::move(item));
      } else {
        state_->delayed.push_back(std::move(item));
        std::push_heap(state_->delayed.begin(), state_->delayed.end(), laterThan);
      }
      // Notified under the lock: once it is released, the task may run and drop the last
      // handle, and this call must not touch the queue any more.
      state_->wake.notify_one();
    }
    return DelayedWork(std::move(cancelled));
  }

  void sync(Task task) override {
    if (isCurrent()) {
      internal::fatal("SerialQueue::sync onto \"" + state_->label +
                      "\" from one of its own tasks would deadlock");
    }
    assertNoNamedLockHeld("SerialQueue::sync");
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;  // guarded by mutex
    };
    auto done = std::make_shared<Done>();
    async([&task, done] {
      task();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_one();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
  }

  bool isCurrent() const override { return tCurrentQueue == state_.get(); }

 private:
  std::shared_ptr<QueueState> state_;
  const Qos qos_;
  std::thread worker_;
};

// Thread-safe.
class RealSemaphore : public Semaphore {
 public:
  explicit RealSemaphore(long initialCount) : count_(initialCount) {}

  // Notifies under the lock: a woken waiter may destroy the semaphore as soon as it is released.
  void signal() override {
    std::lock_guard lock(mutex_);
    ++count_;
    available_.notify_one();
  }

  bool wait(std::optional<Nanos> timeout) override {
    assertNoNamedLockHeld("Semaphore::wait");
    std::unique_lock lock(mutex_);
    if (!timeout) {
      available_.wait(lock, [this] { return count_ > 0; });
    } else {
      uint64_t deadline = deadlineAfter(*timeout);
      while (count_ == 0 && nowNanos() < deadline) waitTowards(available_, lock, deadline);
      if (count_ == 0) return false;
    }
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long count_;  // guarded by mutex_
};

}  // namespace

uint64_t RealRuntime::monotonicNanos() const {
  return nowNanos();
}

std::shared_ptr<SerialQueue> RealRuntime::makeSerialQueue(std::string label, Qos qos) {
  return std::make_shared<RealSerialQueue>(std::move(label), qos);
}

std::shared_ptr<Semaphore> RealRuntime::makeSemaphore(long initialCount) {
  if (initialCount < 0) internal::fatal("a semaphore cannot start with a negative count");
  return std::make_shared<RealSemaphore>(initialCount);
}

std::unique_ptr<RepeatingTimer> RealRuntime::makeRepeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                                Nanos period, Task handler) {
  auto* realQueue = dynamic_cast<RealSerialQueue*>(queue.get());
  if (!realQueue) internal::fatal("a repeating timer needs a queue of the same runtime");
  // Scheduling on absolute deadlines keeps the grid free of the drift that re-reading the
  // clock for a relative delay would add at every firing.
  auto scheduleAt = [queue = std::move(queue), realQueue](uint64_t deadlineNanos, Task task) {
    return realQueue->asyncAt(deadlineNanos, std::move(task));
  };
  return std::make_unique<internal::GridTimer>(nowNanos, std::move(scheduleAt), period,
                                               std::move(handler));
}

void RealRuntime::sleepFor(Nanos duration) {
  assertNoNamedLockHeld("Runtime::sleepFor");
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

}  // namespace corvena::runtime
