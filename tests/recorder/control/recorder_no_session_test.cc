// What the recorder answers while no session exists.

#include "recorder/control/recorder.h"

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/collecting_event_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

class RecorderWithoutSession : public ::testing::Test {
 protected:
  runtime::SimRuntime runtime_;
  testing::CollectingEventSink events_;
  RecorderActivityState activity_;
  std::shared_ptr<audio::sim::SimAudioWorld> world_ = audio::sim::SimAudioWorld::create(runtime_);
  RecorderDeviceRouteState routeState_{runtime_, world_->hardware(), activity_, events_};
  std::shared_ptr<runtime::SerialQueue> controlQueue_ =
      runtime_.makeSerialQueue("recorder.control", runtime::Qos::userInitiated);
  std::shared_ptr<Recorder> rec_ = Recorder::create(RecorderEnvironment{
      runtime_, events_, activity_, routeState_, *world_, controlQueue_,
      runtime_.makeSerialQueue("recorder.mic-engine-retirement", runtime::Qos::utility),
      [] { return std::string(); }});
  Recorder& recorder_ = *rec_;

  // Runs `operations` on the control queue, where every operation of the recorder runs.
  void onControlQueue(std::function<void()> operations) {
    controlQueue_->async(std::move(operations));
    runtime_.runUntilIdle();
  }
};

TEST_F(RecorderWithoutSession, StopReportsAnEmptyDone) {
  onControlQueue([&] { recorder_.stop(std::nullopt); });
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0], Event({{"event", "done"}, {"path", ""}, {"duration", 0}}));
}

TEST_F(RecorderWithoutSession, CancelAndShutdownReportNotRecording) {
  onControlQueue([&] {
    recorder_.cancel();
    recorder_.shutdown();
  });
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0], Event({{"event", "state"}, {"recording", false}}));
}

TEST_F(RecorderWithoutSession, SessionCommandsAreIgnored) {
  onControlQueue([&] {
    recorder_.pause();
    recorder_.resume();
    recorder_.setMicrophoneRecordingEnabled(false);
    recorder_.setMicrophoneRecordingEnabled(true);
    recorder_.setSystemAudioRecordingEnabled(true);
    recorder_.setSystemAudioRecordingEnabled(false);
    recorder_.upgradeToMeeting();
    recorder_.start(StartMode::mic, "", [] { return true; });
    recorder_.start(StartMode::mic, "/tmp/never.wav", [] { return false; });
  });
  EXPECT_TRUE(events_.events().empty());
}

// An operation run anywhere but on the control queue is a broken threading contract: it aborts
// in every build instead of racing the queue's own work.
TEST_F(RecorderWithoutSession, AnOperationOffTheControlQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests of this binary start threads
  EXPECT_DEATH(recorder_.stop(std::nullopt), "stop.* ran off its queue \"recorder.control\"");
  EXPECT_DEATH(recorder_.pause(), "pause.* ran off its queue \"recorder.control\"");
}

TEST_F(RecorderWithoutSession, HelperGenerationIsNeverZero) {
  EXPECT_NE(recorder_.helperGeneration(), 0u);
}

}  // namespace
}  // namespace corvena::recorder
