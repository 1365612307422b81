#pragma once
// Keeps the events the code under test emits with the virtual time they were emitted at, for
// tests on the simulated runtime (one thread runs everything there, so no lock is needed).

#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvena::testing {

struct TimedEvent {
  uint64_t atMs;  // virtual milliseconds since the origin
  Event event;
};

class TimedEventSink final : public recorder::EventSink {
 public:
  explicit TimedEventSink(runtime::Runtime& runtime)
      : runtime_(runtime), originNanos_(runtime.monotonicNanos()) {}
  void emit(const Event& event) override {
    if (beforeWriting) beforeWriting(event);
    events.push_back({(runtime_.monotonicNanos() - originNanos_) / 1'000'000, event});
  }
  // Times count from now on.
  void setOrigin() { originNanos_ = runtime_.monotonicNanos(); }

  // The session's own events in order: all but the level meter's, the route reports and the
  // source-health reports (which tests of their own follow).
  std::vector<TimedEvent> lifecycle() const {
    std::vector<TimedEvent> found;
    for (const auto& e : events) {
      const auto& name = e.event["event"];
      if (name != "audioLevel" && name != "audioRoute" && name != "sourceHealth" &&
          name != "sourceAudioHealth") {
        found.push_back(e);
      }
    }
    return found;
  }
  // The events with the given name, in order.
  std::vector<TimedEvent> named(const std::string& name) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events) {
      if (e.event["event"] == name) found.push_back(e);
    }
    return found;
  }
  // The events since the last take as "<ms> <json>" lines, those named in `leftOut` left out.
  std::vector<std::string> takeLines(const std::set<std::string>& leftOut) {
    std::vector<std::string> lines;
    for (; taken_ < events.size(); ++taken_) {
      const auto& e = events[taken_];
      if (leftOut.count(e.event.value("event", ""))) continue;
      lines.push_back(std::to_string(e.atMs) + " " + e.event.dump());
    }
    return lines;
  }

  std::vector<TimedEvent> events;
  // Runs on the emitting task before each event is kept; a test may block in it, as a write
  // to a host that has stopped reading blocks.
  std::function<void(const Event&)> beforeWriting;

 private:
  runtime::Runtime& runtime_;
  uint64_t originNanos_;
  size_t taken_ = 0;
};

}  // namespace corvena::testing
