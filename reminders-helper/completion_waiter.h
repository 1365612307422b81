#pragma once
// Turns an asynchronous platform call into a blocking step: the completion stores its result
// and signals a semaphore, the main thread waits for it with a deadline. The shared state
// outlives a time-out, so a late completion writes into state nobody reads any more.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>

namespace corvena::reminders {

template <typename Result>
class CompletionWaiter {
 public:
  // The function to hand to the platform; only its first call counts.
  auto completion() const {
    return [state = state_](Result result) {
      if (state->fired.exchange(true)) return;
      state->result = std::move(result);
      state->signal.release();
    };
  }

  // The result, or nothing when the completion did not run within the timeout.
  std::optional<Result> wait(std::chrono::milliseconds timeout) const {
    if (!state_->signal.try_acquire_for(timeout)) return std::nullopt;
    return std::move(state_->result);
  }

 private:
  struct State {
    std::counting_semaphore<1> signal{0};
    std::atomic<bool> fired{false};
    Result result{};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvena::reminders
