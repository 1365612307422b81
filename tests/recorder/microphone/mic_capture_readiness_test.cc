#include "recorder/microphone/mic_capture_readiness.h"

#include "platform/runtime/sim/sim_runtime.h"

#include <gtest/gtest.h>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
using Result = MicCaptureReadinessResult;

TEST(MicCaptureReadiness, NeedsCommittedFramesAndFileGrowth) {
  runtime::SimRuntime runtime;
  MicCaptureReadiness readiness(runtime, 1000);
  EXPECT_FALSE(readiness.observe(0, 1000));    // nothing yet
  EXPECT_FALSE(readiness.observe(160, 1000));  // frames, but the file did not grow
  EXPECT_FALSE(readiness.observe(-5, 900));    // negative counts and smaller sizes change nothing
  EXPECT_TRUE(readiness.canAcceptFrame());
  EXPECT_TRUE(readiness.observe(0, 1002));  // the earlier frames count once the file grows
  EXPECT_EQ(readiness.result(), Result::ready);
  EXPECT_TRUE(readiness.observe(0, 0));  // stays ready
  readiness.failWrite();                 // too late to change the result
  EXPECT_EQ(readiness.result(), Result::ready);
}

TEST(MicCaptureReadiness, WriteFailureDecidesUnlessAlreadyDecided) {
  runtime::SimRuntime runtime;
  MicCaptureReadiness readiness(runtime, 0);
  readiness.failWrite();
  EXPECT_FALSE(readiness.canAcceptFrame());
  EXPECT_FALSE(readiness.observe(160, 320));
  EXPECT_EQ(readiness.resolveTimeout(), Result::writeFailed);
}

TEST(MicCaptureReadiness, WaitEndsAtTheSignalTheTimeoutOrTheCancellation) {
  runtime::SimRuntime runtime;
  auto queue = runtime.makeSerialQueue("audio", runtime::Qos::userInteractive);
  const auto start = runtime.monotonicNanos();
  const auto elapsedMs = [&] { return (runtime.monotonicNanos() - start) / 1'000'000; };

  {  // ready at 130 ms, seen at once
    MicCaptureReadiness readiness(runtime, 0);
    queue->asyncAfter(130ms, [&] { readiness.observe(10, 20); });
    EXPECT_EQ(readiness.waitUntilReady(2000, [] { return true; }), Result::ready);
    EXPECT_EQ(elapsedMs(), 130u);
  }
  {  // the timeout is not stored
    MicCaptureReadiness readiness(runtime, 0);
    const auto before = elapsedMs();
    EXPECT_EQ(readiness.waitUntilReady(175, [] { return true; }), Result::timedOut);
    EXPECT_EQ(elapsedMs() - before, 175u);
    EXPECT_EQ(readiness.result(), std::nullopt);
    EXPECT_EQ(readiness.resolveTimeout(), Result::timedOut);
  }
  {  // cancellation is noticed within one 50 ms slice
    MicCaptureReadiness readiness(runtime, 0);
    const auto before = elapsedMs();
    bool go = true;
    queue->asyncAfter(120ms, [&] { go = false; });
    EXPECT_EQ(readiness.waitUntilReady(2000, [&] { return go; }), Result::cancelled);
    EXPECT_EQ(elapsedMs() - before, 150u);
  }
}

}  // namespace
}  // namespace corvena::recorder
