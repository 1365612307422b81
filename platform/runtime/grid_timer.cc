/*
 * Repeats a handler by chaining one-shot work: each firing runs it and then schedules the next.
 * The shared state outlives the timer object while a firing uses it. Its mutex orders cancelling
 * against rescheduling.
 */
#include "platform/runtime/grid_timer.h"

#include <mutex>

#include "platform/runtime/internal.h"

namespace corvena::runtime::internal {

struct GridTimer::State {
  std::function<uint64_t()> nowNanos;
  ScheduleAt scheduleAt;
  uint64_t startNanos = 0;
  uint64_t periodNanos = 0;
  Task handler;

  std::mutex mutex;
  bool cancelled = false;  // guarded by mutex
  DelayedWork pending;     // guarded by mutex
};

GridTimer::GridTimer(std::function<uint64_t()> nowNanos, ScheduleAt scheduleAt, Nanos period,
                     Task handler)
    : state_(std::make_shared<State>()) {
  if (period.count() <= 0) fatal("a repeating timer needs a positive period");
  state_->nowNanos = std::move(nowNanos);
  state_->scheduleAt = std::move(scheduleAt);
  state_->startNanos = state_->nowNanos();
  state_->periodNanos = static_cast<uint64_t>(period.count());
  state_->handler = std::move(handler);
  // Work that fires at once waits in fire until pending is stored.
  std::lock_guard lock(state_->mutex);
  scheduleNext(state_);
}

GridTimer::~GridTimer() {
  cancel();
}

void GridTimer::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->pending.cancel();
}

// Called with state->mutex held.
void GridTimer::scheduleNext(const std::shared_ptr<State>& state) {
  uint64_t now = state->nowNanos();
  uint64_t elapsedPeriods = (now - state->startNanos) / state->periodNanos;
  // With start 1000, period 100 and now 1250, two periods have passed and the deadline is 1300.
  uint64_t deadline = state->startNanos + (elapsedPeriods + 1) * state->periodNanos;
  // A strong reference would form a cycle through pending.
  std::weak_ptr<State> weak = state;
  state->pending = state->scheduleAt(deadline, [weak] { fire(weak); });
}

void GridTimer::fire(const std::weak_ptr<State>& weakState) {
  std::shared_ptr<State> state = weakState.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
  }
  // Runs unlocked, so the handler may cancel its own timer; the check afterwards then stops the
  // chain.
  state->handler();
  std::lock_guard lock(state->mutex);
  if (!state->cancelled) scheduleNext(state);
}

}  // namespace corvena::runtime::internal
