#pragma once
// The time and concurrency seam of the recorder. Recorder code never creates threads, sleeps,
// reads a clock or waits on a condition variable itself: it asks a Runtime. The real runtime
// uses threads and the monotonic clock; the simulated one runs everything on one thread in
// virtual time, so timing rules are tested exactly and in milliseconds of wall time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "platform/runtime/thread_annotations.h"

namespace corvena::runtime {

using Nanos = std::chrono::nanoseconds;
using Task = std::function<void()>;

// Quality-of-service hint of a serial queue; the real runtime may map it to a thread priority.
enum class Qos { userInteractive, userInitiated, utility, background };

// Shared cancellation flag of one piece of delayed work. Value type: copies name the same work.
class DelayedWork {
 public:
  DelayedWork() = default;
  explicit DelayedWork(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  // Work cancelled before it starts never runs. Cancelling running or finished work does nothing.
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial queue: tasks run one at a time, in the order they became due; tasks posted with
// async at the same moment run in posting order. Safe to call from any thread.
//
// A queue is a capability for the thread-safety analysis: state that only its tasks touch is
// GUARDED_BY the queue, and code gains the capability by asserting it runs there
// (assertOnQueue), the way it gains a lock by taking it.
class CAPABILITY("serial queue") SerialQueue {
 public:
  virtual ~SerialQueue() = default;

  virtual const std::string& label() const = 0;
  virtual Qos qos() const = 0;

  virtual void async(Task task) = 0;
  // Runs the task on this queue once `delay` has passed (a delay <= 0 means now).
  virtual DelayedWork asyncAfter(Nanos delay, Task task) = 0;
  // Runs the task on this queue and returns after it has run. Must not be called from a task
  // of this queue (that would deadlock; asserted).
  virtual void sync(Task task) = 0;
  // True while the calling code is a task of this queue.
  virtual bool isCurrent() const = 0;
};

// Aborts, naming the caller and the queue, unless the caller runs on `queue`. The threading
// contracts are checked in every build, the tests' included (unlike assert, which NDEBUG turns
// off).
void assertOnQueue(const SerialQueue& queue,
                   std::source_location where = std::source_location::current())
    ASSERT_CAPABILITY(queue);

// A counting semaphore.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void signal() = 0;
  // Waits for a signal; returns false when the timeout passed first. No timeout: waits forever.
  virtual bool wait(std::optional<Nanos> timeout = std::nullopt) = 0;
};

// A repeating timer: the handler runs on its queue at start + k * period for k = 1, 2, ...
// (no leeway). A firing delayed by a busy queue runs late; firings missed entirely while the
// queue was busy are merged into that one late firing, and the grid is kept. Destroying the
// timer cancels it.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void cancel() = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Monotonic clock; it does not count while the machine sleeps.
  virtual uint64_t monotonicNanos() const = 0;
  double uptimeSeconds() const { return static_cast<double>(monotonicNanos()) / 1e9; }
  uint64_t monotonicMillis() const { return monotonicNanos() / 1'000'000; }

  virtual std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, Qos qos) = 0;
  virtual std::shared_ptr<Semaphore> makeSemaphore(long initialCount = 0) = 0;
  virtual std::unique_ptr<RepeatingTimer> makeRepeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                             Nanos period, Task handler) = 0;
  // Blocks the caller (a queue task keeps its queue busy) for the duration.
  virtual void sleepFor(Nanos duration) = 0;
};

}  // namespace corvena::runtime
