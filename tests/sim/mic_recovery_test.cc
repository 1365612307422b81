// A session whose microphone goes away: the file keeps the wall clock's pace with silence, the
// microphone is rebuilt once its input route has settled, and the rebuilt one takes the
// timeline over where the silence stopped, all in virtual time.

#include "tests/sim/recorder_scenario.h"

#include <algorithm>
#include <cstdlib>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

constexpr audio::DeviceId kSecondMic = 2;
constexpr double kRate = 16'000;

// The stretches of a recording that are exactly zero (at least `minimum` samples long), as
// [first, end) sample indices.
std::vector<std::pair<size_t, size_t>> silentStretches(const std::vector<int16_t>& samples,
                                                       size_t minimum = 160) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t start = 0;
  bool inside = false;
  for (size_t i = 0; i <= samples.size(); ++i) {
    const bool zero = i < samples.size() && samples[i] == 0;
    if (zero && !inside) {
      start = i;
      inside = true;
    } else if (!zero && inside) {
      if (i - start >= minimum) found.emplace_back(start, i);
      inside = false;
    }
  }
  return found;
}

// A file recorded over `wallSeconds` of the wall clock is longer only by the rebuilt
// microphone's first buffer, which follows the silence whole although it was captured before it
// arrived (at most 0.1 s), and short of it only by the microphone buffers not yet delivered when
// it stopped (or paused) and what the resampler holds back: at most 0.1 s for each such edge.
void expectOnTheWallClock(double duration, double wallSeconds, int edges = 1) {
  EXPECT_LE(duration, wallSeconds + 0.1);
  EXPECT_GE(duration, wallSeconds - 0.1 * edges);
}

// Virtual ms to a sample index of a file whose first sample was captured at `firstMs`.
size_t sampleAt(double ms, double firstMs = 200) {
  return static_cast<size_t>((ms - firstMs) * kRate / 1000);
}

class MicRecovery : public RecorderScenario {
 protected:
  void addSecondMicrophone() {
    audio::sim::SimDevice mic;
    mic.id = kSecondMic;
    mic.uid = "sim-mic-2";
    mic.format = {44'100, 2, audio::SampleKind::float32, false};
    mic.waveform = audio::sim::Waveform::tone(880, 0.25);
    world_->addDevice(mic);
  }
  // The microphone comes back as the default input.
  void restoreMicrophone() {
    audio::sim::SimDevice mic;
    mic.id = kMic;
    mic.uid = "sim-mic";
    mic.format = {48'000, 1, audio::SampleKind::float32, false};
    mic.waveform = audio::sim::Waveform::tone(440, 0.5);
    world_->addDevice(mic);
    world_->setDefaultDevice(audio::DefaultDeviceRole::input, kMic);
  }
  void at(std::chrono::milliseconds when, std::function<void(audio::sim::SimAudioWorld&)> action) {
    world_->after(when - std::chrono::milliseconds(nowMs()), std::move(action));
  }
  // (virtual ms, captureState) of every state event.
  std::vector<std::pair<uint64_t, std::string>> captureStates() const {
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& e : events_.named("state")) {
      if (e.event.contains("captureState")) found.emplace_back(e.atMs, e.event["captureState"]);
    }
    return found;
  }
  std::vector<std::pair<uint64_t, std::string>> routePhases() const {
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& e : events_.named("audioRoute")) found.emplace_back(e.atMs, e.event["phase"]);
    return found;
  }
  std::vector<std::pair<uint64_t, std::string>> warnings() const {
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& e : events_.named("warn")) found.emplace_back(e.atMs, e.event["message"]);
    return found;
  }
  double stopAndDuration() {
    line("STOP");
    runFor(100ms);
    const auto done = events_.named("done");
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? 0 : done.back().event["duration"].get<double>();
  }
};

const char* const kRecovering = "audio device changed \u2192 recovering input route";

TEST_F(MicRecovery, LostMicrophoneKeepsTheTimelineAndTheRebuiltOneTakesOverWhereItStopped) {
  addMicrophone();
  line("START mic " + path_);
  at(2'000ms, [](auto& w) { w.removeDevice(kMic); });
  at(4'100ms, [this](auto&) { restoreMicrophone(); });
  runFor(8'000ms);

  // The loss is seen at once; the returned route is read at 4,250 ms, again at 4,500 ms and is
  // stable at 4,750 ms; the new engine starts 200 ms later and its first buffer (85 ms) is ready.
  EXPECT_EQ(captureStates(),
            (std::vector<std::pair<uint64_t, std::string>>{
                {285, "active"}, {2'000, "recovering_device"}, {5'035, "active"}}));
  EXPECT_EQ(warnings(), (std::vector<std::pair<uint64_t, std::string>>{{2'000, kRecovering}}));
  // While recording, each newly seen set of devices is reported once, capture and render.
  EXPECT_EQ(routePhases(),
            (std::vector<std::pair<uint64_t, std::string>>{{200, "capture_bound"},
                                                           {2'000, "rebuild_started"},
                                                           {2'000, "route_snapshot"},
                                                           {2'000, "route_snapshot"},
                                                           {4'250, "route_snapshot"},
                                                           {4'250, "route_snapshot"},
                                                           {4'950, "capture_bound"},
                                                           {5'035, "first_frame"}}));
  const auto rebuilt = events_.named("audioRoute")[1].event;
  EXPECT_EQ(rebuilt, (Event{{"event", "audioRoute"},
                            {"route", "capture"},
                            {"phase", "rebuild_started"},
                            {"generation", 1},
                            {"reason", "input_configuration"},
                            {"endpointEvidence", "default_route"}}));
  EXPECT_EQ(events_.named("audioRoute")[7].event, (Event{{"event", "audioRoute"},
                                                         {"route", "capture"},
                                                         {"phase", "first_frame"},
                                                         {"generation", 1},
                                                         {"reason", "capture_rebuilt"},
                                                         {"endpointEvidence", "default_route"},
                                                         {"endpointId", "sim-mic"}}));

  const double duration = stopAndDuration();
  // The file spans the wall clock from the first buffer to the stop.
  expectOnTheWallClock(duration, 7.8);
  const auto silence = silentStretches(samplesOf(path_));
  ASSERT_EQ(silence.size(), 1u);
  // The clock's silence starts where the lost microphone's last frames ended and runs in whole
  // 20 ms blocks from the loss (2,000 ms) to its last tick before the claim (5,020 ms); the
  // rebuilt microphone's frames follow it directly.
  EXPECT_NEAR(double(silence[0].first), double(sampleAt(2'000)), 500);
  EXPECT_EQ(silence[0].second - silence[0].first, 151u * 320u);
}

TEST_F(MicRecovery, LateBuffersOfTheFencedEngineNeverReachTheFile) {
  addMicrophone();
  line("START mic " + path_);
  // The device keeps delivering; the old engine is stopped only 750 ms after the fence.
  at(2'000ms, [](auto& w) { w.postConfigurationChange(); });
  runFor(6'000ms);
  const auto engines = world_->engines();
  ASSERT_EQ(engines.size(),
            3u);  // the session's first (replaced at start), the fenced, the rebuilt
  EXPECT_FALSE(engines[1].running);
  EXPECT_TRUE(engines[2].running);

  // The route is stable on the third poll (2,500 ms), the new engine starts at 2,700 ms and
  // its first buffer makes it ready.
  EXPECT_EQ(captureStates(),
            (std::vector<std::pair<uint64_t, std::string>>{
                {285, "active"}, {2'000, "recovering_device"}, {2'785, "active"}}));
  stopAndDuration();
  const auto silence = silentStretches(samplesOf(path_));
  ASSERT_EQ(silence.size(), 1u);
  // Nothing the old engine delivered after the fence is in the file: only the clock's silence,
  // 39 blocks from 2,000 to 2,780 ms, up to the new engine's first buffer.
  EXPECT_NEAR(double(silence[0].first), double(sampleAt(2'000)), 500);
  EXPECT_EQ(silence[0].second - silence[0].first, 39u * 320u);
}

TEST_F(MicRecovery, DefaultInputThatKeepsChangingIsRebuiltOnlyOnceItSettles) {
  addMicrophone();
  addSecondMicrophone();
  line("START mic " + path_);
  at(2'000ms, [](auto& w) { w.removeDevice(kMic); });
  // The default flips between two devices every 300 ms: no two polls 500 ms apart see the
  // same device.
  for (int i = 0; i <= 10; ++i) {
    const audio::DeviceId device = i % 2 == 0 ? kSecondMic : audio::kNoDevice;
    at(std::chrono::milliseconds(2'100 + 300 * i),
       [device](auto& w) { w.setDefaultDevice(audio::DefaultDeviceRole::input, device); });
  }
  runFor(5'700ms);
  const size_t enginesWhileUnstable = world_->engines().size();
  EXPECT_EQ(captureStates().back().second, "recovering_device");
  // The last change (to the second microphone at 5,100 ms) is read on the polls of 5,250,
  // 5,500 and 5,750 ms, stable on the last; the engine starts 200 ms later and its first
  // buffer (4096 frames at 44.1 kHz) arrives 93 ms after that.
  runFor(2'300ms);
  EXPECT_EQ(enginesWhileUnstable + 1, world_->engines().size());
  EXPECT_EQ(captureStates().back(), (std::pair<uint64_t, std::string>{6'042, "active"}));
  expectOnTheWallClock(stopAndDuration(), 7.8);
}

TEST_F(MicRecovery, EveryAttemptFailingEndsInRecoveryFailedUntilADeviceWorksAgain) {
  addMicrophone();
  line("START mic " + path_);
  at(2'000ms, [](auto& w) {
    w.removeDevice(kMic);
    w.failStarts({"com.example.audio", -10868, "device unavailable"});
  });
  at(2'100ms, [this](auto&) { restoreMicrophone(); });
  runFor(20'000ms);

  // Stable at 2,750 ms. Each attempt fails 200 ms after it began; retries after 500, 1,000 and
  // 2,000 ms: failures at 2,950, 3,650, 4,850 and 7,050 ms end the first cycle; 250 ms later
  // the second runs on the same route (7,300 ... 11,600 ms) and recovery fails.
  EXPECT_EQ(captureStates(),
            (std::vector<std::pair<uint64_t, std::string>>{{285, "active"},
                                                           {2'000, "recovering_device"},
                                                           {11'600, "capture_recovery_failed"},
                                                           {16'600, "recovering_device"}}));
  EXPECT_EQ(warnings(), (std::vector<std::pair<uint64_t, std::string>>{
                            {2'000, kRecovering},
                            {11'600,
                             "microphone could not recover on the stable input route "
                             "\u2014 recording timeline continues"}}));
  const auto failedWarning = events_.named("warn")[1].event;
  EXPECT_EQ(failedWarning["code"], "mic_rebuild_failed");

  // The device works again; the next 5 s retry (at 21,600 ms, after the one that started
  // at 16,600 ms failed its second cycle too) brings it back.
  world_->failStarts({}, 0);
  runFor(15'000ms);
  const auto states = captureStates();
  EXPECT_EQ(states.back().second, "active");
  EXPECT_EQ(events_.named("warn").size(), 2u);  // one failure warning per recovery
  const double duration = stopAndDuration();
  expectOnTheWallClock(duration, (nowMs() - 100 - 200) / 1000.0);
}

TEST_F(MicRecovery, ANewDefaultInputRestartsAFailedRecoveryAtOnce) {
  addMicrophone();
  addSecondMicrophone();
  line("DETECT");  // the default devices are watched
  line("START mic " + path_);
  at(2'000ms, [](auto& w) {
    w.removeDevice(kMic);
    w.failStarts({"com.example.audio", -10868, "device unavailable"});
  });
  at(2'100ms, [](auto& w) { w.setDefaultDevice(audio::DefaultDeviceRole::input, kSecondMic); });
  runFor(12'000ms);
  ASSERT_EQ(captureStates().back().second, "capture_recovery_failed");
  const uint64_t failedAt = captureStates().back().first;

  // A new default input does not wait for the next 5 s retry.
  world_->failStarts({}, 0);
  at(std::chrono::milliseconds(failedAt + 400), [this](auto&) { restoreMicrophone(); });
  runFor(2'000ms);
  const auto states = captureStates();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2],
            (std::pair<uint64_t, std::string>{failedAt + 400, "recovering_device"}));
  // Stable on the third poll (500 ms later), started 200 ms after that, ready with the first
  // 4096-frame buffer at 48 kHz.
  EXPECT_EQ(states.back(),
            (std::pair<uint64_t, std::string>{failedAt + 400 + 500 + 200 + 85, "active"}));
  // The change was reported, and nothing else was retried meanwhile.
  bool reported = false;
  for (const auto& e : events_.named("audioRoute")) {
    if (e.atMs == failedAt + 400 && e.event["phase"] == "default_changed" &&
        e.event["route"] == "capture")
      reported = true;
  }
  EXPECT_TRUE(reported);
}

TEST_F(MicRecovery, SwitchingTheMicrophoneOnRestartsAFailedRecoveryAtOnce) {
  addMicrophone();
  line("START mic " + path_);
  at(2'000ms, [](auto& w) {
    w.removeDevice(kMic);
    w.failStarts({"com.example.audio", -10868, "device unavailable"});
  });
  at(2'100ms, [this](auto&) { restoreMicrophone(); });
  runFor(12'000ms);  // failed at 11,600 ms; the next retry would be at 16,600 ms
  ASSERT_EQ(captureStates().back(),
            (std::pair<uint64_t, std::string>{11'600, "capture_recovery_failed"}));
  world_->failStarts({}, 0);
  line("MIC_ON");  // at 12,000 ms
  runFor(1'000ms);
  // The settled route is used at once: the engine starts 200 ms later and its first buffer
  // makes it ready.
  EXPECT_EQ(captureStates().back(), (std::pair<uint64_t, std::string>{12'285, "active"}));
  expectOnTheWallClock(stopAndDuration(), 12.8);
}

TEST_F(MicRecovery, LossWhilePausedWaitsForResumeAndLeavesThePauseUnfilled) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1'000ms);
  line("PAUSE");
  at(2'000ms, [](auto& w) { w.removeDevice(kMic); });
  at(3'000ms, [this](auto&) { restoreMicrophone(); });
  runFor(4'000ms);
  EXPECT_EQ(captureStates().back(), (std::pair<uint64_t, std::string>{2'000, "recovering_device"}));
  const size_t enginesWhilePaused = world_->engines().size();
  line("RESUME");  // at 5,000 ms
  runFor(3'000ms);
  // Nothing was tried while paused; after the resume the route settles at 5,500 ms.
  EXPECT_EQ(enginesWhilePaused + 1, world_->engines().size());
  EXPECT_EQ(captureStates().back(), (std::pair<uint64_t, std::string>{5'785, "active"}));
  const double duration = stopAndDuration();
  // 0.8 s before the pause (in whole 85 ms buffers), then 3 s from the resume on.
  expectOnTheWallClock(duration, 3.8, 2);
  const auto silence = silentStretches(samplesOf(path_));
  ASSERT_EQ(silence.size(), 1u);
  // The clock starts at the resume, not at the loss: 39 blocks from 5,000 to 5,780 ms.
  EXPECT_EQ(silence[0].second - silence[0].first, 39u * 320u);
}

TEST_F(MicRecovery, RepairIsAdmittedTwiceAMinuteAndThenBacksOff) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1'000ms);
  std::vector<std::vector<std::string>> reports;
  const auto repairReports = [&] {
    std::vector<std::string> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["source"] != "microphone") continue;
      const std::string kind = e.event["healthEvent"].get<std::string>();
      if (kind != "source_health_decision" && kind.rfind("source_repair_", 0) != 0) continue;
      std::string text = kind + "/" + e.event.value("reason", "");
      if (e.event.contains("outcome") && !e.event["outcome"].is_null())
        text += "/" + e.event["outcome"].get<std::string>();
      found.push_back(text);
    }
    return found;
  };
  for (int i = 0; i < 2; ++i) {
    line("MIC_REPAIR");
    runFor(2'000ms);
    EXPECT_EQ(captureStates().back().second, "active");
  }
  EXPECT_EQ(repairReports(),
            (std::vector<std::string>{
                "source_health_decision/manual_repair",
                "source_repair_attempt_started/manual_repair",
                "source_repair_attempt_finished/first_commit/link_restored_signal_unverified",
                "source_health_decision/manual_repair",
                "source_repair_attempt_started/manual_repair",
                "source_repair_attempt_finished/first_commit/link_restored_signal_unverified",
            }));
  // The third within the minute is refused: the engine may not start until 60 s after the
  // first admission; the timeline keeps running meanwhile.
  line("MIC_REPAIR");  // at 5,000 ms
  runFor(2'000ms);
  const auto third = repairReports();
  ASSERT_EQ(third.size(), 8u);
  EXPECT_EQ(third[6], "source_health_decision/manual_repair");
  EXPECT_EQ(third[7], "source_repair_backoff/budget_exhausted");
  EXPECT_EQ(captureStates().back().second, "recovering_device");
  // First admission at 1,500 ms: admitted again from 61.5 s on, by a retry of the failed
  // recovery.
  runFor(70'000ms);
  EXPECT_EQ(captureStates().back().second, "active");
  const auto after = repairReports();
  EXPECT_EQ(after.back(),
            "source_repair_attempt_finished/first_commit/link_restored_signal_unverified");
  const double duration = stopAndDuration();
  expectOnTheWallClock(duration, (nowMs() - 100 - 200) / 1000.0);
}

}  // namespace
}  // namespace corvena::testing
