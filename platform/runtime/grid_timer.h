#pragma once
// The repeating timer both runtimes hand out, built on one-shot delayed work of its queue.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/runtime.h"

namespace corvena::runtime::internal {

// Fires on the grid start + k * period (start = construction). After each firing the next one
// is scheduled at the first grid point after now, so firings missed while the queue was busy
// merge into the late one and the grid is kept.
// Thread-safe: cancel may be called from any thread; the handler runs on the timer's queue.
// Cancelling does not wait for a handler that is already running.
class GridTimer : public RepeatingTimer {
 public:
  // Schedules `task` on the timer's queue at the absolute monotonic time `deadlineNanos`.
  using ScheduleAt = std::function<DelayedWork(uint64_t deadlineNanos, Task task)>;

  GridTimer(std::function<uint64_t()> nowNanos, ScheduleAt scheduleAt, Nanos period, Task handler);
  ~GridTimer() override;
  void cancel() override;

 private:
  struct State;
  static void scheduleNext(const std::shared_ptr<State>& state);
  static void fire(const std::weak_ptr<State>& weakState);

  std::shared_ptr<State> state_;
};

}  // namespace corvena::runtime::internal
