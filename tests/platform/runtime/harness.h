#pragma once
// Drives either runtime the same way, so one behavioural suite runs against both. On the sim,
// waiting is running the executor and times are exact; on the real runtime, waiting is polling
// with generous bounds and only lower bounds of durations are checked.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/real/real_runtime.h"
#include "platform/runtime/runtime.h"
#if CORVENA_TEST_SIM_RUNTIME
#include "platform/runtime/sim/sim_runtime.h"
#endif

namespace corvena::runtime::testing {

using namespace std::chrono_literals;

// Thread-safe record of what happened, in order.
class Trace {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // guarded by mutex_
};

class RealHarness {
 public:
  static constexpr bool kExactTime = false;
  static constexpr const char* kName = "real";

  Runtime& runtime() { return runtime_; }

  // Polls until `done` holds; `limit` is what the wait needs in theory, the real bound is looser.
  bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    auto giveUp = std::chrono::steady_clock::now() + limit + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Lets `duration` pass with the runtime working.
  void pass(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

 private:
  RealRuntime runtime_;
};

#if CORVENA_TEST_SIM_RUNTIME
class SimHarness {
 public:
  static constexpr bool kExactTime = true;
  static constexpr const char* kName = "sim";

  Runtime& runtime() { return runtime_; }
  SimRuntime& sim() { return runtime_; }

  bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    return runtime_.runUntil(done, limit);
  }

  void pass(std::chrono::nanoseconds duration) { runtime_.runFor(duration); }

 private:
  SimRuntime runtime_;
};
#endif

// A measured duration: exact on the sim, at least `expected` on the real runtime.
template <typename Harness>
void expectDuration(uint64_t measuredNanos, std::chrono::nanoseconds expected,
                    const std::string& what) {
  auto expectedNanos = static_cast<uint64_t>(expected.count());
  if constexpr (Harness::kExactTime) {
    EXPECT_EQ(measuredNanos, expectedNanos) << what;
  } else {
    EXPECT_GE(measuredNanos, expectedNanos) << what;
  }
}

}  // namespace corvena::runtime::testing
