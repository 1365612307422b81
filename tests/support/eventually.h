#pragma once
// Waiting on the real clock for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace corvena::testing {

// Whether `condition` holds within `limit`, asked every 20 ms and once more at the end (a
// condition that became true while the last poll slept still counts).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace corvena::testing
