/*
 * Checks on a simulated runtime which levels reach the event sink and when. A test begins a
 * generation, observes levels tagged with it, then lets the runtime run, because an accepted level
 * is emitted by a later drain and not inside the observe call. Levels are refused before begin,
 * under another generation, within 80 ms of the last accepted one, and after invalidate. One test
 * swaps in a slow sink to catch invalidate during a write.
 */
#include "recorder/output/audio_level_publisher.h"

#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/collecting_event_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;

class AudioLevelPublisherTest : public ::testing::Test {
 protected:
  Event level(double rms, double peak) {
    return Event{{"event", "audioLevel"}, {"rms", rms}, {"peak", peak}};
  }

  runtime::SimRuntime runtime_;
  testing::CollectingEventSink events_;
  // Must stay below runtime_ and events_: members initialise in declaration order and create uses
  // both.
  std::shared_ptr<AudioLevelPublisher> publisher_ = AudioLevelPublisher::create(runtime_, events_);
};

TEST_F(AudioLevelPublisherTest, AcceptsOneMeasurementPer80Milliseconds) {
  publisher_->begin(4);
  publisher_->observe({0.1, 0.2}, 4);
  runtime_.runFor(50ms);
  publisher_->observe({0.3, 0.4}, 4);  // 50 ms later: ignored
  runtime_.runFor(30ms);
  publisher_->observe({0.5, 0.6}, 4);  // 80 ms after the first: accepted
  runtime_.runUntilIdle();
  EXPECT_EQ(events_.events(), (std::vector<Event>{level(0.1, 0.2), level(0.5, 0.6)}));
}

TEST_F(AudioLevelPublisherTest, IgnoresOtherGenerationsAndTheDisabledState) {
  publisher_->observe({0.1, 0.1}, 0);  // never begun
  publisher_->begin(4);
  publisher_->observe({0.2, 0.2}, 3);  // another microphone generation
  runtime_.runUntilIdle();
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(AudioLevelPublisherTest, NothingIsEmittedAfterInvalidateReturns) {
  publisher_->begin(4);
  publisher_->observe({0.1, 0.1}, 4);  // accepted, its drain not yet run
  publisher_->invalidate();
  runtime_.runUntilIdle();
  EXPECT_TRUE(events_.events().empty());
  // Generation 4 was the current one until invalidate, so a matching number alone no longer gets a
  // level through.
  publisher_->observe({0.2, 0.2}, 4);
  runtime_.runUntilIdle();
  EXPECT_TRUE(events_.events().empty());
}

// Writes each event slowly, as a pipe the host has stopped reading holds up a write.
class SlowEventSink final : public EventSink {
 public:
  explicit SlowEventSink(runtime::Runtime& runtime) : runtime_(runtime) {}
  void emit(const Event& event) override {
    // Raised before the sleep, so a test can stop the simulation while the write is still in
    // progress.
    writing = true;
    runtime_.sleepFor(20ms);
    written.push_back(event);
    writing = false;
  }
  bool writing = false;
  std::vector<Event> written;

 private:
  runtime::Runtime& runtime_;
};

TEST(AudioLevelPublisherInvalidate, ReturnsOnlyAfterALevelBeingWrittenIsOut) {
  runtime::SimRuntime runtime;
  SlowEventSink events(runtime);
  const auto publisher = AudioLevelPublisher::create(runtime, events);
  publisher->begin(4);
  publisher->observe({0.1, 0.1}, 4);
  // Stops inside the 20 ms sleep of emit. Without this, invalidate would find no write to wait for
  // and the checks below would prove nothing.
  ASSERT_TRUE(runtime.runUntil([&] { return events.writing; }, 1s));
  publisher->invalidate();
  EXPECT_FALSE(events.writing);
  EXPECT_EQ(events.written.size(), 1u);
}

TEST_F(AudioLevelPublisherTest, BeginAgainStartsAFreshThrottle) {
  publisher_->begin(4);
  publisher_->observe({0.1, 0.1}, 4);
  runtime_.runUntilIdle();
  publisher_->begin(5);
  publisher_->observe({0.2, 0.2}, 5);  // within 80 ms of the last, but a new generation
  runtime_.runUntilIdle();
  EXPECT_EQ(events_.events(), (std::vector<Event>{level(0.1, 0.1), level(0.2, 0.2)}));
}

TEST_F(AudioLevelPublisherTest, SilenceAndFullScaleLevelsAreWrittenAsTheyAre) {
  publisher_->begin(1);
  publisher_->observe({0.0, 0.0}, 1);
  // The full 80 ms, or the throttle would swallow the second level.
  runtime_.runFor(80ms);
  publisher_->observe({1.0, 1.0}, 1);
  runtime_.runUntilIdle();
  EXPECT_EQ(events_.events(), (std::vector<Event>{level(0, 0), level(1, 1)}));
}

}  // namespace
}  // namespace corvena::recorder
