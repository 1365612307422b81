// A microphone whose engine stalls, in virtual time: the file keeps the wall clock while any
// recorded source works (also with the microphone switched off in a meeting, when its engine
// still paces the mix), a microphone that delivers again is taken back at once rather than
// locked out by the repair budget, and the periodic checks of an ended session stay quiet.

#include "tests/sim/recorder_scenario.h"

#include "tests/support/recording_checks.h"

#include <algorithm>
#include <cmath>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

constexpr audio::DeviceId kSpeakers = 2;
constexpr size_t kBlock = 320;  // 20 ms of the recording

class MicStallTimeline : public RecorderScenario {
 protected:
  void addSpeakers() {
    audio::sim::SimDevice output;
    output.id = kSpeakers;
    output.uid = "sim-speakers";
    output.waveform = audio::sim::Waveform::tone(1000, 0.25);
    world_->addDevice(output);
    world_->setDefaultDevice(audio::DefaultDeviceRole::output, kSpeakers);
    world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  }
  void at(std::chrono::milliseconds when, std::function<void(audio::sim::SimAudioWorld&)> action) {
    world_->after(when - std::chrono::milliseconds(nowMs()), std::move(action));
  }
  std::vector<TimedEvent> health(const std::string& kind) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["source"] == "microphone" && e.event["healthEvent"] == kind) found.push_back(e);
    }
    return found;
  }
  std::vector<std::pair<uint64_t, std::string>> captureStates() const {
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& e : events_.named("state")) {
      if (e.event.contains("captureState")) found.emplace_back(e.atMs, e.event["captureState"]);
    }
    return found;
  }
  // Stops at once; the recorded duration in seconds.
  double stopAndDuration() {
    line("STOP");
    runFor(0ms);
    const auto done = events_.named("done");
    EXPECT_FALSE(done.empty());
    return done.empty() ? 0 : done.back().event["duration"].get<double>();
  }
  // The 20 ms blocks of the file that are digital silence throughout.
  static size_t silentBlocks(const std::vector<int16_t>& samples) {
    size_t count = 0;
    for (size_t i = 0; i + kBlock <= samples.size(); i += kBlock) {
      const auto begin = samples.begin() + static_cast<long>(i);
      if (std::all_of(begin, begin + kBlock, [](int16_t s) { return s == 0; })) ++count;
    }
    return count;
  }
};

// The microphone is off, so the file holds only the system audio, yet the microphone's engine
// still paces every write: when it stops delivering, the engine is rebuilt as for a microphone
// that is on, and the recovery write clock carries the system audio from where the file ended.
TEST_F(MicStallTimeline, AnEngineThatStallsWhileTheMicrophoneIsOffKeepsTheSystemAudioFlowing) {
  addMicrophone();
  addSpeakers();
  line("START meeting " + path_);
  runFor(3s);
  ASSERT_EQ(events_.named("state").back().event["systemAudioCaptured"], true);
  line("MIC_OFF");
  at(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  runFor(std::chrono::milliseconds(21'700 - nowMs()));

  // Recorded from the first buffer (200 ms) to the stop, in whole engine buffers (85 ms) up to
  // the stall and the clock's 20 ms blocks after it.
  const double duration = stopAndDuration();
  EXPECT_GE(duration, 21.5 - 0.1);
  EXPECT_LE(duration, 21.5 + 0.1);
  // Three seconds after the engine's last buffer, at the next monitor tick.
  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].event["reason"], "callback_stalled");
  EXPECT_GE(faults[0].atMs, 7'900u);
  EXPECT_LE(faults[0].atMs, 9'000u);
  // The clock carries the speakers' tone through the stall, the seconds before the fault
  // included (buffered in the mix gate meanwhile), but for a moment in which the system tap
  // itself may be rebuilt.
  const auto samples = samplesOf(path_);
  const auto fileIndex = [](uint64_t atMs) { return static_cast<long>((atMs - 200) * 16); };
  const std::vector<int16_t> afterFault(samples.begin() + fileIndex(faults[0].atMs + 500),
                                        samples.end());
  EXPECT_LE(silentBlocks(afterFault) * 20, 300u);
  const std::vector<int16_t> afterSwitch(samples.begin() + fileIndex(3'500), samples.end());
  EXPECT_LE(silentBlocks(afterSwitch) * 20, 300u);
  EXPECT_TRUE(warnings("audio_stalled").empty());
  // The switched-off microphone is reported as such throughout, and no repair of it is counted.
  for (const auto& [atMs, state] : captureStates()) EXPECT_EQ(state, "active") << atMs;
  EXPECT_TRUE(health("source_repair_attempt_started").empty());
}

// The speakers play for one second in the middle of a microphone stall, before the stall check
// has noticed it: that second waited in the mix gate's ring for microphone blocks that never
// came, and belongs in the file at its own time, filled in by the recovery write clock.
TEST_F(MicStallTimeline, SystemAudioPlayedBeforeTheStallIsNoticedIsInTheFileAtItsTime) {
  addMicrophone();
  addSpeakers();
  world_->setDeviceWaveform(kSpeakers, audio::sim::Waveform::silence());
  line("START meeting " + path_);
  runFor(3s);
  ASSERT_EQ(events_.named("state").back().event["systemAudioCaptured"], true);
  at(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  at(6'000ms,
     [](auto& w) { w.setDeviceWaveform(kSpeakers, audio::sim::Waveform::tone(1000, 0.25)); });
  at(7'000ms, [](auto& w) { w.setDeviceWaveform(kSpeakers, audio::sim::Waveform::silence()); });
  at(12'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(std::chrono::milliseconds(16'000 - nowMs()));
  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  ASSERT_GT(faults[0].atMs, 7'500u);  // noticed after the speakers fell silent again

  const double duration = stopAndDuration();
  EXPECT_NEAR(duration, 15.8, 0.1);
  // The file starts with the first buffer, 200 ms into the session; the tone played from 6 to
  // 7 s. Windows of 100 ms, each wholly inside or outside that second, give or take a window
  // for the mix's buffering.
  const auto samples = samplesOf(path_);
  constexpr size_t kWindow = 1'600;
  for (uint64_t atMs = 4'000; atMs < 11'000; atMs += 100) {
    const size_t from = (atMs - 200) * 16;
    const double heard = toneAmplitude(samples, from, from + kWindow, 1000);
    if (atMs >= 6'100 && atMs + 100 <= 6'900) {
      EXPECT_GT(heard, 0.2) << "at " << atMs << " ms";
    } else if (atMs + 100 <= 5'900 || atMs >= 7'100) {
      EXPECT_LT(heard, 0.02) << "at " << atMs << " ms";
    }
  }
}

// System audio joins a microphone session in the middle of a stall the stall check has not yet
// noticed: the tap's first samples come a second after the file's end, so the clock that fills
// the stall must leave that second silent and put the tap's audio at its own time, not pull it
// forward to where the file ended (and run out of it a second early).
TEST_F(MicStallTimeline, SystemAudioThatJoinsDuringAnUnnoticedStallIsInTheFileAtItsTime) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers();
  line("START mic " + path_);
  at(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  runFor(std::chrono::milliseconds(6'000 - nowMs()));
  line("SWITCH");
  at(12'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(std::chrono::milliseconds(16'000 - nowMs()));
  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  ASSERT_GT(faults[0].atMs, 7'500u);  // noticed with the tap's audio well under way
  ASSERT_EQ(events_.named("state").back().event["systemAudioCaptured"], true);

  EXPECT_NEAR(stopAndDuration(), 15.8, 0.1);
  // The file starts 200 ms into the session; the tap captures from about 6 s on. Windows of
  // 100 ms, give or take one for the tap's build and the mix's buffering; where the clock
  // catches up with the tap and where the microphone takes over, a block may find the tap's
  // next buffer not yet in, so a window holds the tone for at least half its length.
  const auto samples = samplesOf(path_);
  constexpr size_t kWindow = 1'600;
  for (uint64_t atMs = 4'000; atMs < 15'500; atMs += 100) {
    const size_t from = (atMs - 200) * 16;
    const double heard = toneAmplitude(samples, from, from + kWindow, 1000);
    if (atMs >= 6'300) {
      EXPECT_GT(heard, 0.1) << "at " << atMs << " ms";
    } else if (atMs + 100 <= 6'000) {
      EXPECT_LT(heard, 0.02) << "at " << atMs << " ms";
    }
  }
}

// The microphone stalls right after the session started recording, before its first block: the
// file's timeline had not begun with a block, yet it runs from the recording's start, and the
// system audio captured before the stall is noticed is in it at its time, not thrown away.
TEST_F(MicStallTimeline, AMicrophoneThatStallsBeforeItsFirstBlockLeavesTheFileTheWallClock) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers();
  line("START meeting " + path_);
  while (events_.named("state").empty()) runFor(1ms);
  const uint64_t recordingFromMs = events_.named("state").front().atMs;
  world_->setDelivering(kMic, false);
  runFor(std::chrono::milliseconds(12'000 - nowMs()));
  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].event["reason"], "callback_stalled");

  // The stop waits for the rebuild attempt under way.
  line("STOP");
  runFor(1s);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NEAR(done[0].event["duration"].get<double>(),
              static_cast<double>(done[0].atMs - recordingFromMs) / 1000, 0.1);
  // The tap captures from a moment after the start: its tone is in every 100 ms window from
  // there up to the stall's notice, where the rebuild attempts begin.
  const auto samples = samplesOf(path_);
  constexpr size_t kWindow = 1'600;
  const size_t noticedAt = (faults[0].atMs - recordingFromMs) * 16;
  for (size_t from = 500 * 16; from + kWindow <= noticedAt; from += kWindow) {
    EXPECT_GT(toneAmplitude(samples, from, from + kWindow, 1000), 0.2) << "at " << from / 16;
  }
}

// A rebuild attempt reads the microphone's format until it settles, a poll interval apart; a
// device that never settles (here unplugged and back with no valid format) keeps an attempt
// reading for a second and a half at a time. The output moves meanwhile, again and again: the
// system audio follows each move at once, not once the reads are over.
TEST_F(MicStallTimeline, TheOutputIsFollowedWhileARebuildReadsTheMicrophonesFormat) {
  constexpr audio::DeviceId kHeadset = 3;
  addMicrophone();
  addSpeakers();
  audio::sim::SimDevice headset;
  headset.id = kHeadset;
  headset.uid = "sim-headset";
  headset.waveform = audio::sim::Waveform::tone(1500, 0.25);
  world_->addDevice(headset);
  line("START meeting " + path_);
  runFor(3s);
  world_->setDelivering(kMic, false);
  while (health("source_health_fault").empty() && nowMs() < 10'000) runFor(10ms);
  ASSERT_FALSE(health("source_health_fault").empty());
  world_->removeDevice(kMic);
  addMicrophone(audio::sim::kAlways);
  runFor(1s);

  for (int i = 0; i < 6; ++i) {
    const bool toHeadset = i % 2 == 0;
    SCOPED_TRACE(i);
    for (const auto role :
         {audio::DefaultDeviceRole::output, audio::DefaultDeviceRole::systemOutput})
      world_->setDefaultDevice(role, toHeadset ? kHeadset : kSpeakers);
    const uint64_t movedAt = nowMs();
    runFor(700ms);
    std::optional<uint64_t> followedAt;
    for (const auto& e : events_.named("audioRoute")) {
      if (e.atMs >= movedAt && e.event["phase"] == "attach_started" &&
          e.event.value("endpointId", "") == (toHeadset ? "sim-headset" : "sim-speakers")) {
        followedAt = e.atMs;
        break;
      }
    }
    ASSERT_TRUE(followedAt.has_value());
    EXPECT_LE(*followedAt - movedAt, 100u);
  }
}

// The session is stopped, or paused, a moment after the stall is noticed, while the clock is
// still catching up on the stall's seconds at ten blocks a tick: the time it owes up to that
// moment is written first, so the file keeps the wall clock to the stop or the pause.
TEST_F(MicStallTimeline, AStopOrPauseRightAfterTheStallIsNoticedKeepsTheStallsSeconds) {
  addMicrophone();
  for (const std::string command : {"STOP", "PAUSE"}) {
    SCOPED_TRACE(command);
    const std::string path = (dir_ / (command + ".wav")).string();
    world_->setDelivering(kMic, true);
    const uint64_t startedAt = nowMs();
    line("START mic " + path);
    runFor(3s);
    const uint64_t firstState = events_.named("state").back().atMs;
    world_->setDelivering(kMic, false);
    const size_t faultsBefore = health("source_health_fault").size();
    for (int i = 0; i < 1'000 && health("source_health_fault").size() == faultsBefore; ++i)
      runFor(10ms);
    ASSERT_EQ(health("source_health_fault").size(), faultsBefore + 1);
    runFor(100ms);
    const uint64_t endedAt = nowMs();
    line(command);
    runFor(1s);
    if (command != "STOP") line("STOP");
    runFor(0ms);
    const auto done = events_.named("done").back().event;
    ASSERT_EQ(done["path"], path);
    // From the first "state" to the stop or the pause, and what of the start-up the first
    // buffers brought before it, give or take a block.
    const double wall = double(endedAt - firstState) / 1000;
    EXPECT_GE(done["duration"].get<double>(), wall - 0.05);
    EXPECT_LE(done["duration"].get<double>(), wall + double(firstState - startedAt) / 1000);
  }
}

// The engine stalls with the microphone on, and the host switches it off two seconds later: the
// engine is the same, so its stall is noticed three seconds after its last buffer, not three
// seconds after the switch, and the clock fills from where the file ended.
TEST_F(MicStallTimeline, AStallThatBeganBeforeTheMicrophoneWasSwitchedOffIsNoticedOnTime) {
  addMicrophone();
  addSpeakers();
  line("START meeting " + path_);
  runFor(3s);
  ASSERT_EQ(events_.named("state").back().event["systemAudioCaptured"], true);
  at(3'400ms, [](auto& w) { w.setDelivering(kMic, false); });
  runFor(std::chrono::milliseconds(5'600 - nowMs()));
  line("MIC_OFF");
  at(12'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(std::chrono::milliseconds(16'000 - nowMs()));

  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].event["reason"], "callback_stalled");
  EXPECT_LE(faults[0].atMs, 3'400u + 4'100u);
  const double duration = stopAndDuration();
  EXPECT_NEAR(duration, 15.8, 0.1);
  // The speakers' tone throughout, the stall's seconds included.
  const auto samples = samplesOf(path_);
  const std::vector<int16_t> afterStart(samples.begin() + 1'000 * 16, samples.end());
  EXPECT_LE(silentBlocks(afterStart) * 20, 100u);
}

// A microphone that stalls twice within a minute is repaired twice: the retries inside the first
// repair do not spend the second one's admission, so the returning microphone is taken back at
// once and its audio recorded, not replaced by silence until the budget's window has passed.
TEST_F(MicStallTimeline, ASecondStallWithinAMinuteIsRepairedAsSoonAsTheMicrophoneDelivers) {
  addMicrophone();
  line("START mic " + path_);
  // The first stall outlasts the first attempt of its repair: the engine started for it
  // delivers nothing within its second, and the retry finds the device back.
  at(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  at(10'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  at(20'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  at(24'500ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(40s);

  const auto started = health("source_repair_attempt_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(health("source_repair_backoff").empty());
  const auto finished = health("source_repair_attempt_finished");
  ASSERT_EQ(finished.size(), 2u);
  for (const auto& report : finished) EXPECT_EQ(report.event["reason"], "first_commit");
  EXPECT_GT(finished[0].atMs, 10'000u);
  EXPECT_LT(finished[0].atMs, 14'000u);
  // The second repair starts at the second stall and is done within a second and a half of the
  // microphone's return (the readiness wait of the attempt that was running, and its retry).
  EXPECT_GE(started[1].atMs, 23'000u);
  EXPECT_LE(started[1].atMs, 24'000u);
  EXPECT_LE(finished[1].atMs, 26'500u);
  EXPECT_EQ(captureStates().back().second, "active");

  const double duration = stopAndDuration();
  EXPECT_GE(duration, 39.8 - 0.1);
  EXPECT_LE(duration, 39.8 + 0.1);
  // Silence only while the device delivered nothing, and for less than the first attempt's
  // retry after its return: 5 s, then 4.5 s, with a second and a half to come back each time.
  const auto samples = samplesOf(path_);
  EXPECT_LE(silentBlocks(samples) * kBlock, static_cast<size_t>((5.0 + 4.5 + 3.0) * 16'000));
}

// A session stopped and started again within the heartbeat's period: only the new session's
// ticks act, so the system tap of the new session is probed on its own 4 s cadence.
TEST_F(MicStallTimeline, TheHeartbeatOfAnEndedSessionStaysQuietAfterAQuickRestart) {
  addMicrophone();
  addSpeakers();
  line("START meeting " + path_);
  runFor(2'000ms);
  line("STOP");
  runFor(1'000ms);
  const std::string next = (dir_ / "next.wav").string();
  line("START meeting " + next);
  runFor(1'000ms);
  uint64_t healthStart = 0;
  for (const auto& e : health("source_health_started")) healthStart = e.atMs;
  ASSERT_GT(healthStart, 3'000u);

  // The probe finds the tap stalled 8 s after its last callback: the speakers stop so that
  // this falls half a second before a tick of the old session's heartbeat would be due.
  at(std::chrono::milliseconds(healthStart + 4'500),
     [](auto& w) { w.setDelivering(kSpeakers, false); });
  runFor(std::chrono::milliseconds(healthStart + 16'500 - nowMs()));
  std::vector<uint64_t> repairs;
  for (const auto& e : events_.named("systemAudioHealth")) {
    if (e.event["phase"] == "repair_started") repairs.push_back(e.atMs);
  }
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0], healthStart + 16'000);
}

}  // namespace
}  // namespace corvena::testing
