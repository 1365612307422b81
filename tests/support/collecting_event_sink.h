#pragma once
// Keeps every event the code under test emits, from any thread, for the test to read.

#include "recorder/common/event_sink.h"

#include <mutex>
#include <vector>

namespace corvena::testing {

class CollectingEventSink final : public recorder::EventSink {
 public:
  void emit(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace corvena::testing
