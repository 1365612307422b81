// One system tap: liveness, the stage-by-stage build with its cancellation and failure
// reports, the input callback's conversion into the mix gate, and the attach coordinator.

#include "recorder/system-audio/system_attach_coordinator.h"
#include "recorder/system-audio/system_tap_resources.h"

#include "platform/runtime/sim/sim_runtime.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
using audio::SystemTapStage;

// A tap that records its calls; a stage can fail, or cancel the build while it runs.
class FakeSystemTap final : public audio::SystemTap {
 public:
  std::vector<std::string> calls;
  // Left empty, this compares unequal to each stage in stage(), so nothing fails; cancelsDuring
  // works the same way.
  std::optional<SystemTapStage> failing;
  std::optional<SystemTapStage> cancelsDuring;
  // Must be set before cancelsDuring is, because stage() dereferences it without a check.
  std::shared_ptr<SystemAttachCancellation> cancellation;
  // Interleaved 48 kHz stereo float. streamFormat() hands this out during the build, so a test
  // that wants another format changes it before calling build().
  audio::AudioFormat format{48'000, 2, audio::SampleKind::float32, true};
  // Holds the callback the build installed, so a test can play the device and feed buffers by
  // calling it directly.
  InputCallback input;
  std::function<void()> formatListener;
  std::shared_ptr<runtime::SerialQueue> formatQueue;
  int destroyed = 0;

  // The call is recorded before it cancels or fails, so calls.back() names the stage that ended a
  // build. Cancelling does not change the status: a stage that only cancels still returns 0. A
  // failing stage returns a negative status made from its enum value, so each stage has its own:
  // formatListener, with value 3, gives -(10 + 3) = -13.
  int32_t stage(SystemTapStage s) {
    calls.push_back(audio::systemTapStageName(s));
    if (cancelsDuring == s) cancellation->cancel();
    return failing == s ? -(10 + static_cast<int32_t>(s)) : 0;
  }
  int32_t createTap() override { return stage(SystemTapStage::tapCreate); }
  int32_t readTapUID() override { return stage(SystemTapStage::tapUid); }
  int32_t createAggregate(const std::string&, const std::string&) override {
    return stage(SystemTapStage::aggregateCreate);
  }
  // Queue and listener are kept so that a test can post a format change the way the device would,
  // on the queue the build chose.
  int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                            std::function<void()> onChange) override {
    formatQueue = std::move(queue);
    formatListener = std::move(onChange);
    return stage(SystemTapStage::formatListener);
  }
  audio::HardwareResult<audio::AudioFormat> streamFormat() override {
    const int32_t status = stage(SystemTapStage::streamFormat);
    if (status != 0) return audio::HardwareResult<audio::AudioFormat>::failure(status);
    return format;
  }
  int32_t createInputCallback(InputCallback callback) override {
    input = std::move(callback);
    return stage(SystemTapStage::ioprocCreate);
  }
  int32_t start() override { return stage(SystemTapStage::deviceStart); }
  bool isAlive() override { return alive; }
  void destroy() override { ++destroyed; }
  bool alive = true;
};

class SystemTapBuild : public ::testing::Test {
 protected:
  // The factory returns the fixture's tap, so failures, cancellation and format must be set on
  // tap_ before this is called. Both report callbacks write into the fixture, where failures_
  // keeps duplicates and would show a stage reported twice.
  std::shared_ptr<SystemTapResources> build() {
    return buildSystemTap(SystemTapBuildRequest{
        runtime_, [this] { return tap_; }, token_, cancellation_, gate_, 4711,
        [this] { ++formatChanges_; },
        [this](SystemTapStage stage, int32_t status) { failures_.emplace_back(stage, status); }});
  }

  runtime::SimRuntime runtime_;
  // The numbers differ from each other so that the expected names show which one went in: the
  // aggregate UID ends in 3.7, from the second fence number and the token's own 7, and the 9
  // appears in neither name.
  const SessionFence session_{9, 3};
  const SystemAttachToken token_{session_, 7};
  std::shared_ptr<SystemAttachCancellation> cancellation_ =
      std::make_shared<SystemAttachCancellation>();
  std::shared_ptr<SystemAudioMixGate> gate_ = std::make_shared<SystemAudioMixGate>(runtime_);
  std::shared_ptr<FakeSystemTap> tap_ = std::make_shared<FakeSystemTap>();
  std::vector<std::pair<SystemTapStage, int32_t>> failures_;
  int formatChanges_ = 0;
};

TEST_F(SystemTapBuild, ACompleteBuildRunsEveryStageInOrder) {
  const auto resources = build();
  ASSERT_TRUE(resources);
  // Comparing the whole list checks order, completeness and the absence of repeated stages in one
  // go.
  EXPECT_EQ(tap_->calls, (std::vector<std::string>{"tap_create", "tap_uid", "aggregate_create",
                                                   "format_listener", "stream_format",
                                                   "ioproc_create", "device_start"}));
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(tap_->formatQueue->label(), "recorder.system-format.7");
  EXPECT_EQ(systemTapAggregateUID(4711, token_), "corvena.meeting.tap.4711.3.7");
  EXPECT_EQ(resources->liveness(), SystemTapLiveness::healthy);
  // Teardown happens once however often it is asked for; afterwards the tap is lost.
  resources->destroy();
  resources->destroy();
  EXPECT_EQ(tap_->destroyed, 1);
  EXPECT_EQ(resources->liveness(), SystemTapLiveness::deviceLost);
}

TEST_F(SystemTapBuild, AFailingStageIsReportedOnceAndTheTapDestroyed) {
  tap_->failing = SystemTapStage::formatListener;
  EXPECT_FALSE(build());
  ASSERT_EQ(failures_.size(), 1u);
  // -13 is the fake's own status for this stage, so the hardware status must reach the report
  // unchanged.
  EXPECT_EQ(failures_[0], std::make_pair(SystemTapStage::formatListener, -13));
  EXPECT_EQ(tap_->calls.back(), "format_listener");
  EXPECT_EQ(tap_->destroyed, 1);
}

// The aggregate step itself returns 0 here, so only a look at the cancellation after the step can
// stop the build. A cancelled build reports no failure, yet it must still destroy the tap it had
// begun to set up.
TEST_F(SystemTapBuild, ACancellationAfterTheAggregateStepEndsTheBuildSilently) {
  tap_->cancellation = cancellation_;
  tap_->cancelsDuring = SystemTapStage::aggregateCreate;
  EXPECT_FALSE(build());
  EXPECT_EQ(tap_->calls.back(), "aggregate_create");
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(tap_->destroyed, 1);
}

// Reading the format succeeds with status 0; it is the content that cannot be used. The report
// therefore names converterCreate, a stage the fake has no method for, and carries a fixed status
// instead of one from the hardware.
TEST_F(SystemTapBuild, AFormatWithoutChannelsFailsAsConverterCreate) {
  tap_->format.channels = 0;
  EXPECT_FALSE(build());
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0],
            std::make_pair(SystemTapStage::converterCreate, audio::kUnusableTapFormatStatus));
  EXPECT_EQ(tap_->destroyed, 1);
}

TEST_F(SystemTapBuild, AFormatChangeIsNotedForEverAndReported) {
  const auto resources = build();
  ASSERT_TRUE(resources);
  // Posting to the queue given to addFormatListener only schedules the listener; the count changes
  // once the simulated runtime runs.
  tap_->formatQueue->async(tap_->formatListener);
  runtime_.runUntilIdle(1s);
  EXPECT_EQ(formatChanges_, 1);
  EXPECT_EQ(resources->liveness(), SystemTapLiveness::streamFormatChanged);
  EXPECT_EQ(resources->health()->liveness(0), SystemTapLiveness::streamFormatChanged);
}

TEST_F(SystemTapBuild, CallbacksAreConvertedIntoTheGateAndMismatchingBuffersCounted) {
  // The session has to begin and the token be activated before input arrives, so that the gate has
  // a current tap to credit the frames to.
  gate_->beginSession(session_);
  ASSERT_TRUE(gate_->activate(token_));
  ASSERT_TRUE(build());
  audio::PcmBuffer buffer(tap_->format, 1'920);
  // The format is interleaved, so plane 0 holds the samples of both channels.
  for (auto& s : buffer.floatPlane(0)) s = 0.25f;
  for (int i = 0; i < 5; ++i) tap_->input(buffer.view());
  // Differs from the tap format in the sample rate alone. The buffer still counts as a callback,
  // giving 5 + 1 = 6, but is recorded as invalid_buffer.
  audio::PcmBuffer wrong({44'100, 2, audio::SampleKind::float32, true}, 100);
  tap_->input(wrong.view());

  EXPECT_TRUE(gate_->hasReceivedFrames(token_));
  const auto health = gate_->healthSnapshot(token_);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->callbacks, 6);
  EXPECT_EQ(health->failureStage, "invalid_buffer");
  // 1,920 frames at 48 kHz are 40 ms, which become 640 frames at 16 kHz. Five buffers give at most
  // 3,200, so the bound leaves the resampler room for almost 700.
  EXPECT_GT(health->convertedFrames, 2'500);  // 5 × 640 less what the resampler holds back
  EXPECT_EQ(health->channels, 2);
  // Two channels of four-byte floats.
  EXPECT_EQ(health->bytesPerFrame, 8u);
  std::vector<float> block(320, 0.0f);
  EXPECT_EQ(gate_->mix(block, session_), 320u);
  // A constant input must come out at the same level, and averaging two equal channels keeps it.
  // The sample is taken away from the start of the block, with a small tolerance for the
  // resampler.
  EXPECT_NEAR(block[200], 0.25f, 0.01f);
}

// The limit is exclusive: exactly 8 s is still healthy and 1 ms more is stalled. Time counts from
// construction while no callback has come. Unlike a format change, a stall is not permanent, since
// the next callback restarts the count.
TEST(SystemTapHealth, ATapIsStalledOnlyMoreThanEightSecondsAfterItsLastCallback) {
  runtime::SimRuntime runtime;
  SystemTapHealth health(runtime);
  runtime.runFor(8s);
  EXPECT_EQ(health.liveness(SystemTapResources::callbackTimeoutNanos), SystemTapLiveness::healthy);
  runtime.runFor(1ms);
  EXPECT_EQ(health.liveness(SystemTapResources::callbackTimeoutNanos),
            SystemTapLiveness::callbackStalled);
  health.noteCallback();
  runtime.runFor(8s);
  EXPECT_EQ(health.liveness(SystemTapResources::callbackTimeoutNanos), SystemTapLiveness::healthy);
}

TEST(SystemTapInputBuffer, OnlyBuffersOfTheTapFormatAreAccepted) {
  const audio::AudioFormat format{48'000, 2, audio::SampleKind::float32, false};
  audio::PcmBuffer good(format, 10);
  EXPECT_TRUE(pcmBuffer(good.view(), format));
  // Same rate, channels and sample kind; the layout alone is enough for a refusal.
  audio::PcmBuffer interleaved({48'000, 2, audio::SampleKind::float32, true}, 10);
  EXPECT_FALSE(pcmBuffer(interleaved.view(), format));
  audio::PcmBuffer empty(format, 0);
  EXPECT_FALSE(pcmBuffer(empty.view(), format));
  EXPECT_EQ(rawNonzero(good.view()), false);
  good.floatPlane(1)[3] = NAN;
  // NaN compares unequal to zero, so a plain test against zero would take it for signal. It must
  // not count as sound.
  EXPECT_EQ(rawNonzero(good.view()), false);
  good.floatPlane(1)[4] = -0.1f;
  // A negative sample counts too, the second plane is searched as well as the first, and the NaN
  // before it does not end the search.
  EXPECT_EQ(rawNonzero(good.view()), true);
  audio::PcmBuffer ints({48'000, 1, audio::SampleKind::int16, true}, 10);
  // For samples that are not float the answer is unknown, which callers must keep apart from
  // false, meaning silence.
  EXPECT_EQ(rawNonzero(ints.view()), std::nullopt);
}

class AttachCoordinator : public ::testing::Test {
 protected:
  // Skips the staged build, as these tests concern the worker alone. Each call wraps the same
  // tap_, whose destroyed count therefore covers all resources made here.
  std::shared_ptr<SystemTapResources> resources() {
    return std::make_shared<SystemTapResources>(tap_, SystemAttachToken{},
                                                std::make_shared<SystemTapHealth>(runtime_));
  }

  runtime::SimRuntime runtime_;
  SystemAttachCoordinator coordinator_{runtime_};
  std::shared_ptr<FakeSystemTap> tap_ = std::make_shared<FakeSystemTap>();
};

TEST_F(AttachCoordinator, AnUnreleasedTapOccupiesTheWorkerUntilItsLeaseIsReleased) {
  SystemAttachResult first;
  ASSERT_TRUE(
      coordinator_.start([this] { return resources(); }, [&](SystemAttachResult r) { first = r; }));
  runtime_.runUntilIdle(1s);
  ASSERT_TRUE(first);
  // The build is long finished, but its lease is still held, so the worker refuses a second one.
  EXPECT_FALSE(coordinator_.start([this] { return resources(); }, [](SystemAttachResult) {}));

  bool released = false;
  coordinator_.release(*first, [&] { released = true; });
  runtime_.runUntilIdle(1s);
  EXPECT_TRUE(released);
  EXPECT_EQ(tap_->destroyed, 1);
  EXPECT_TRUE(coordinator_.start([] { return nullptr; }, [](SystemAttachResult) {}));
}

TEST_F(AttachCoordinator, AFailedBuildFreesTheWorker) {
  bool failed = false;
  ASSERT_TRUE(
      coordinator_.start([] { return nullptr; }, [&](SystemAttachResult r) { failed = !r; }));
  // The simulated runtime has not run yet, so the first build is still pending and the worker is
  // taken.
  EXPECT_FALSE(
      coordinator_.start([] { return nullptr; }, [](SystemAttachResult) {}));  // still building
  runtime_.runUntilIdle(1s);
  EXPECT_TRUE(failed);
  // A null result leaves no lease to release, so the worker must become free by itself.
  EXPECT_TRUE(coordinator_.start([] { return nullptr; }, [](SystemAttachResult) {}));
}

TEST_F(AttachCoordinator, ProbesAnswerOnTheWorker) {
  SystemAttachResult lease;
  coordinator_.start([this] { return resources(); }, [&](SystemAttachResult r) { lease = r; });
  runtime_.runUntilIdle(1s);
  ASSERT_TRUE(lease);
  // Changed only after the attach has succeeded, so the probe has to ask the tap anew.
  tap_->alive = false;
  // Starts empty so that a probe that never answers fails the final comparison.
  std::optional<SystemTapLiveness> answer;
  coordinator_.checkAlive(*lease, [&](SystemTapLiveness l) {
    EXPECT_TRUE(coordinator_.worker()->isCurrent());
    answer = l;
  });
  runtime_.runUntilIdle(1s);
  EXPECT_EQ(answer, SystemTapLiveness::deviceLost);
}

}  // namespace
}  // namespace corvena::recorder
