/*
 * Drives the command dispatcher against a fake recorder in virtual time and compares the exact log
 * of calls, each stamped with its millisecond. Commands are issued from the test body and run on a
 * serial control queue only when the simulated runtime is advanced. A start occupies that queue
 * while it waits, so a later command has to make the start's predicate false before its own queued
 * work can run. What a command changes at once, such as the activity state, is therefore checked
 * before the queue is run, and the log afterwards.
 */
#include "recorder/control/command_dispatcher.h"

#include "platform/runtime/sim/sim_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;

// Records every call with the virtual time it ran at. A start waits like a microphone start
// (up to 6 s, checking its predicate every 50 ms) and records how it ended.
class RecordingRecorder final : public RecorderOperations {
 public:
  explicit RecordingRecorder(runtime::Runtime& runtime) : runtime_(runtime) {}

  void start(StartMode mode, const std::string& path,
             std::function<bool()> shouldContinue) override {
    // Any mode other than meeting is logged as "mic", so the log cannot tell an external start
    // from a microphone one.
    log(std::string("start ") + (mode == StartMode::meeting ? "meeting " : "mic ") + path);
    const uint64_t deadline = runtime_.monotonicNanos() + 6'000'000'000ull;
    while (runtime_.monotonicNanos() < deadline) {
      // The predicate is read before the first sleep, so a start that is already superseded ends
      // in the same millisecond it began. Otherwise an abandoned start notices at its next 50 ms
      // check.
      if (!shouldContinue()) {
        log("start abandoned " + path);
        return;
      }
      runtime_.sleepFor(50ms);
    }
    // Reached after 120 sleeps of 50 ms; the predicate is last read at 5950 ms, not at the
    // deadline itself.
    log("start ready " + path);
  }
  void stop(std::optional<std::string>) override { log("stop"); }
  void cancel() override { log("cancel"); }
  void shutdown() override { log("shutdown"); }
  void pause() override { log("pause"); }
  void resume() override { log("resume"); }
  void upgradeToMeeting() override { log("upgrade"); }
  void setMicrophoneRecordingEnabled(bool on) override { log(on ? "mic on" : "mic off"); }
  void setSystemAudioRecordingEnabled(bool on) override { log(on ? "sys on" : "sys off"); }
  void repairMicrophone() override { log("repair mic"); }
  void repairSystemAudio() override { log("repair sys"); }
  void setHealthSession(const std::string& id) override { log("health " + id); }
  // Only the byte count is logged, so these tests do not check the sample rate or the epoch.
  void appendExternalMicPCM(std::vector<uint8_t> data, double, std::optional<uint64_t>) override {
    log("pcm " + std::to_string(data.size()));
  }
  void handleHardwareRouteChange(uint32_t id) override { log("route " + std::to_string(id)); }

  std::vector<std::string> calls;

 private:
  void log(const std::string& what) {
    // The expected logs count from 0 ms, while the virtual clock starts at one second, hence the
    // subtraction. The arithmetic is unsigned, so a clock starting lower would wrap to a huge
    // number.
    const uint64_t ms = (runtime_.monotonicNanos() - 1'000'000'000ull) / 1'000'000;
    calls.push_back(std::to_string(ms) + "ms " + what);
  }
  runtime::Runtime& runtime_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Declaration order matters: the recorder keeps a reference to the runtime, and the dispatcher
  // is built from the recorder, a queue of the runtime and the activity state. Members are
  // destroyed in reverse, so the dispatcher goes first.
  runtime::SimRuntime runtime_;
  RecordingRecorder recorder_{runtime_};
  RecorderActivityState activity_;
  bool ended_ = false;
  RecorderCommandDispatcher dispatcher_{
      recorder_, runtime_.makeSerialQueue("recorder.control", runtime::Qos::userInitiated),
      activity_, [this] { ended_ = true; }};
};

// No start is waiting, so everything runs at 0 ms and only the order is under test. Audio and
// route changes must keep their place among the other commands.
TEST_F(DispatcherTest, RunsOperationsInCommandOrder) {
  dispatcher_.pause();
  dispatcher_.resume();
  dispatcher_.setHealthSession("abc");
  dispatcher_.setMicrophoneRecordingEnabled(false);
  dispatcher_.setSystemAudioRecordingEnabled(true);
  dispatcher_.upgradeToMeeting();
  dispatcher_.repairMicrophone();
  dispatcher_.repairSystemAudio();
  dispatcher_.appendExternalMicPCM({1, 2}, 16000, 3);
  dispatcher_.hardwareRouteChanged(7);
  dispatcher_.cancel();
  runtime_.runUntilIdle();
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"0ms pause", "0ms resume", "0ms health abc", "0ms mic off",
                                      "0ms sys on", "0ms upgrade", "0ms repair mic",
                                      "0ms repair sys", "0ms pcm 2", "0ms route 7", "0ms cancel"}));
}

TEST_F(DispatcherTest, StopAbandonsAWaitingStartBeforeItsOwnWorkRuns) {
  dispatcher_.start(StartMode::mic, "/a.wav");
  EXPECT_TRUE(activity_.isActive());
  runtime_.runFor(1s);
  dispatcher_.stop();
  // Stop clears the activity at once, before its queued work has run.
  EXPECT_FALSE(activity_.isActive());
  runtime_.runUntilIdle();
  // The start last saw a true predicate at 1000 ms, so it gives up at 1050 ms, and only then is
  // the queue free for the stop.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"0ms start mic /a.wav", "1050ms start abandoned /a.wav",
                                      "1050ms stop"}));
}

// The queued start is not removed: it still runs and is logged, but its first predicate check
// fails, so no virtual time passes.
TEST_F(DispatcherTest, StartImmediatelyFollowedByStopNeverProceeds) {
  dispatcher_.start(StartMode::mic, "/a.wav");
  dispatcher_.stop();
  runtime_.runUntilIdle();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"0ms start mic /a.wav",
                                                       "0ms start abandoned /a.wav", "0ms stop"}));
}

TEST_F(DispatcherTest, SecondStartSupersedesTheFirst) {
  dispatcher_.start(StartMode::mic, "/a.wav");
  runtime_.runFor(2s);
  dispatcher_.start(StartMode::meeting, "/b.wav");
  runtime_.runUntilIdle();
  // The second start takes the queue at 2050 ms and gets its full six seconds from there, which
  // ends at 8050 ms.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"0ms start mic /a.wav", "2050ms start abandoned /a.wav",
                                      "2050ms start meeting /b.wav", "8050ms start ready /b.wav"}));
  // The first start's abandonment must not clear the activity that now belongs to the second.
  EXPECT_TRUE(activity_.isActive());
}

// Only commands issued after a start may abandon it. The stop is still queued when the start is
// issued, yet the start waits its full 6000 ms.
TEST_F(DispatcherTest, StartAfterStopIsNotAffectedByIt) {
  dispatcher_.stop();
  dispatcher_.start(StartMode::mic, "/a.wav");
  runtime_.runUntilIdle();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"0ms stop", "0ms start mic /a.wav",
                                                       "6000ms start ready /a.wav"}));
}

TEST_F(DispatcherTest, CancelAlsoAbandonsTheStart) {
  dispatcher_.start(StartMode::mic, "/a.wav");
  runtime_.runFor(300ms);
  dispatcher_.cancel();
  runtime_.runUntilIdle();
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"0ms start mic /a.wav", "350ms start abandoned /a.wav",
                                      "350ms cancel"}));
}

TEST_F(DispatcherTest, QuitDuringAStartShutsDownThenEndsTheProcess) {
  dispatcher_.start(StartMode::mic, "/a.wav");
  runtime_.runFor(500ms);
  dispatcher_.quit();
  // Quit returns before the process-ending callback has run; the callback comes with the queue's
  // work.
  EXPECT_FALSE(ended_);
  runtime_.runUntilIdle();
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"0ms start mic /a.wav", "550ms start abandoned /a.wav",
                                      "550ms shutdown"}));
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(activity_.isActive());
}

// A host that keeps sending audio while a start holds the control queue: what waits is bounded,
// the rest is dropped, and once the queue drains the bound is free again.
TEST_F(DispatcherTest, AudioWaitingForTheQueueIsBounded) {
  constexpr size_t kBlock = 65'536;
  // Integer division gives the number of whole blocks within the bound.
  constexpr size_t kFits = RecorderCommandDispatcher::kMaxQueuedPcmBytes / kBlock;
  dispatcher_.start(StartMode::mic, "/a.wav");
  // Lets the start take the queue first, so the blocks that follow have to wait behind it.
  runtime_.runFor(100ms);
  // Offers 3000 blocks of 65,536 bytes, 196,608,000 bytes in all, without letting the queue run in
  // between.
  for (size_t i = 0; i < 3'000; ++i)
    dispatcher_.appendExternalMicPCM(std::vector<uint8_t>(kBlock), 48000, 1);
  runtime_.runUntilIdle();
  const auto blocks = [&] {
    // Matches the end of the entry because each one begins with its time stamp.
    return std::count_if(recorder_.calls.begin(), recorder_.calls.end(),
                         [](const std::string& call) { return call.ends_with("pcm 65536"); });
  };
  EXPECT_EQ(blocks(), static_cast<std::ptrdiff_t>(kFits));

  // If the drained blocks still counted against the bound, this one would be dropped and the count
  // would stay at kFits.
  dispatcher_.appendExternalMicPCM(std::vector<uint8_t>(kBlock), 48000, 1);
  runtime_.runUntilIdle();
  EXPECT_EQ(blocks(), static_cast<std::ptrdiff_t>(kFits + 1));
}

}  // namespace
}  // namespace corvena::recorder
