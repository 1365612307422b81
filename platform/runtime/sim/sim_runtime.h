#pragma once
// The runtime of unit and scenario tests: one thread, virtual time, a discrete-event executor.
//
// Each serial queue runs its tasks on a fiber of its own. A task that blocks (sleepFor, a
// semaphore wait, sync onto another queue) suspends its fiber, keeping its queue busy, and the
// executor goes on with other queues' work; virtual time moves only when nothing can run at the
// current instant. Queues runnable at the same instant are chosen by a generator seeded with
// `seed`, so one seed always gives the same run and other seeds give other interleavings; the
// tasks of one queue always keep their order.
//
// Nothing happens until the test drives the executor: runFor, runUntil, runUntilIdle, or a
// blocking call made by the test itself (sync, a semaphore wait, sleepFor), which runs the
// executor until the call can return.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/runtime.h"

namespace corvena::runtime {

class SimExecutor;

// Single-threaded: every call, from the test or from a task, must come from the thread that
// created the runtime (asserted). Queues, semaphores and timers may outlive the runtime; work
// still pending when it is destroyed is dropped, and blocking on them afterwards aborts.
class SimRuntime : public Runtime {
 public:
  // The clock starts at `startNanos`, not 0, so code that takes 0 to mean "never" works.
  explicit SimRuntime(uint64_t seed = 1, uint64_t startNanos = 1'000'000'000);
  ~SimRuntime() override;
  SimRuntime(const SimRuntime&) = delete;
  SimRuntime& operator=(const SimRuntime&) = delete;

  uint64_t monotonicNanos() const override;
  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, Qos qos) override;
  std::shared_ptr<Semaphore> makeSemaphore(long initialCount = 0) override;
  std::unique_ptr<RepeatingTimer> makeRepeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                     Nanos period, Task handler) override;
  void sleepFor(Nanos duration) override;

  // Runs until nothing is scheduled any more, or until virtual time has moved by `limit` (the
  // clock then stands exactly at start + limit).
  void runUntilIdle(Nanos limit = std::chrono::hours(1));
  // Runs all work due up to now + duration; the clock ends exactly at now + duration.
  void runFor(Nanos duration);
  // Runs until `done` holds (checked before the first task, after every task and after every
  // step of the clock) and returns true; returns false when virtual time would pass now + limit
  // (the clock then stands at now + limit) or when nothing is left that could make it hold.
  bool runUntil(const std::function<bool()>& done, Nanos limit);
  // True when no task is runnable and no delayed work or wake-up is scheduled.
  bool idle() const;

 private:
  std::shared_ptr<SimExecutor> executor_;
};

}  // namespace corvena::runtime
