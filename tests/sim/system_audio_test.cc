// Meeting sessions on the simulated world, in virtual time: the system tap is attached to the
// session, confirmed by its first frames, mixed into the file on exact sample positions, and
// rebuilt, retried or given up on as its build, its frames and the output route demand.

#include "platform/audio/sim/sim_process_audio.h"
#include "recorder/meeting/meeting_detector.h"
#include "tests/sim/recorder_scenario.h"

#include <algorithm>
#include <cmath>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
using audio::SystemTapStage;

class SystemAudio : public RecorderScenario {
 protected:
  static constexpr audio::DeviceId kSpeakers = 2;
  static constexpr audio::DeviceId kHeadset = 3;
  static constexpr audio::DeviceId kNoSystemOutput = audio::kNoDevice;

  SystemAudio() {
    addMicrophone(0, audio::sim::Waveform::silence());
    addOutput(kSpeakers, "sim-speakers", audio::sim::Waveform::tone(1000, 0.25));
    world_->setDefaultDevice(audio::DefaultDeviceRole::output, kSpeakers);
    world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  }

  void addOutput(audio::DeviceId id, const std::string& uid, audio::sim::Waveform waveform) {
    audio::sim::SimDevice output;
    output.id = id;
    output.uid = uid;
    output.waveform = std::move(waveform);
    world_->addDevice(output);
  }

  // The "audioRoute" events of the render route as "phase@ms".
  std::vector<std::string> renderPhases() const {
    std::vector<std::string> phases;
    for (const auto& e : events_.named("audioRoute")) {
      if (e.event["route"] == "render" && e.event["phase"] != "route_snapshot") {
        phases.push_back(e.event["phase"].get<std::string>() + "@" + std::to_string(e.atMs));
      }
    }
    return phases;
  }

  // The events of one name whose "phase" is the given one.
  std::vector<TimedEvent> withPhase(const std::string& name, const std::string& phase) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events_.named(name)) {
      if (e.event.value("phase", "") == phase) found.push_back(e);
    }
    return found;
  }

  bool everyTapDestroyed() const {
    const auto taps = world_->systemTaps();
    return std::all_of(taps.begin(), taps.end(), [](const auto& tap) { return tap.destroyed; });
  }

  // A waveform of the given tone only between two times of the world's clock.
  static audio::sim::Waveform burst(double fromSeconds, double toSeconds, double amplitude = 0.5) {
    std::vector<float> samples(static_cast<size_t>(toSeconds * 48'000), 0.0f);
    for (size_t i = static_cast<size_t>(fromSeconds * 48'000); i < samples.size(); ++i) {
      samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000 * double(i) / 48'000));
    }
    return audio::sim::Waveform::samples(std::move(samples), 48'000, false);
  }

  static double peak(const std::vector<int16_t>& samples, size_t from, size_t to) {
    int peak = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i)
      peak = std::max(peak, std::abs(int{samples[i]}));
    return peak / 32'767.0;
  }
};

const char* kStartFailedCode = "sysaudio_start_failed";

TEST_F(SystemAudio, MeetingStartAttachesTheTapAndConfirmsItsFirstFrames) {
  line("START meeting " + path_);
  runFor(2s);
  // Attached as soon as the session records; confirmed by the monitor's first tick with frames.
  EXPECT_EQ(renderPhases(),
            (std::vector<std::string>{"attach_started@285", "attached@285", "first_frame@385"}));
  const auto ready = withPhase("systemAudioHealth", "link_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].event["reason"], "first_pcm");
  EXPECT_EQ(ready[0].event["attachGeneration"], 1);
  EXPECT_EQ(ready[0].event["sessionGeneration"], 1);
  const auto states = events_.named("state");
  // The last one: the health monitor's first tick heard the speakers' signal.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[3].event["systemAudioSignalState"], "signal_detected");
  EXPECT_EQ(states[1].event["systemAudioState"], "recovering");
  EXPECT_EQ(states[2].atMs, 385u);
  EXPECT_EQ(states[2].event["mode"], "meeting");
  EXPECT_EQ(states[2].event["systemAudioState"], "active");
  EXPECT_EQ(states[2].event["systemAudioCaptured"], true);
  EXPECT_EQ(states[2].event["upgraded"], true);
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_TRUE(taps[0].running);
  EXPECT_EQ(taps[0].aggregateName, "Corvena Meeting Tap");
  EXPECT_EQ(taps[0].aggregateUID, "corvena.meeting.tap." + std::to_string(::getpid()) + ".1.1");

  line("STOP");
  runFor(1s);
  const auto terminal = withPhase("systemAudioHealth", "terminal");
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0].event["reason"], "capture_ended");
  EXPECT_TRUE(everyTapDestroyed());
  // The microphone heard silence: what the file holds is the speakers' tone, mixed in.
  const auto samples = samplesOf(path_);
  EXPECT_GT(peak(samples, 16'000, samples.size()), 0.2);
}

// A build stage that fails reports its stage and status; what was built is destroyed, and the
// attach is retried once the output route has been stable for 500 ms.
struct FailingStage {
  SystemTapStage stage;
  int32_t status;
};

class SystemAudioBuildFailure : public SystemAudio,
                                public ::testing::WithParamInterface<FailingStage> {};

TEST_P(SystemAudioBuildFailure, IsReportedWithItsStageAndStatusAndRetried) {
  const auto [stage, status] = GetParam();
  world_->failSystemTapStage(stage, status, 1);
  line("START meeting " + path_);
  runFor(2s);
  const auto failures = withPhase("systemAudioHealth", "attach_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].event["reason"], audio::systemTapStageName(stage));
  EXPECT_EQ(failures[0].event["errorCode"], status);
  EXPECT_EQ(failures[0].event["attachGeneration"], 1);
  // Retried: the route is read at 785 ms, again every 250 ms, and stable at 1,285 ms.
  EXPECT_EQ(renderPhases(),
            (std::vector<std::string>{"attach_started@285", "degraded@285", "attach_started@1285",
                                      "attached@1285", "first_frame@1385"}));
  EXPECT_TRUE(warnings(kStartFailedCode).empty());
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_TRUE(taps[0].destroyed);
  EXPECT_FALSE(taps[0].running);
  // Every platform stage before the failing one ran (the converter is ours, not the tap's).
  const auto before =
      static_cast<size_t>(stage) - (stage > SystemTapStage::converterCreate ? 1 : 0);
  EXPECT_EQ(taps[0].stagesDone.size(), before);
  line("STOP");
  runFor(500ms);
  EXPECT_TRUE(everyTapDestroyed());
}

INSTANTIATE_TEST_SUITE_P(EveryStage, SystemAudioBuildFailure,
                         ::testing::Values(FailingStage{SystemTapStage::tapCreate, -10},
                                           FailingStage{SystemTapStage::tapUid, -11},
                                           FailingStage{SystemTapStage::aggregateCreate, -12},
                                           FailingStage{SystemTapStage::formatListener, -13},
                                           FailingStage{SystemTapStage::streamFormat, -14},
                                           FailingStage{SystemTapStage::ioprocCreate, -16},
                                           FailingStage{SystemTapStage::deviceStart, -17}),
                         [](const auto& info) {
                           return std::string(audio::systemTapStageName(info.param.stage));
                         });

// A tap that cannot be built is retried with growing pauses (0.5 s, doubling to 30 s), its
// health is reset once for the whole recovery, and the microphone records throughout.
TEST_F(SystemAudio, ATapThatCannotBeBuiltIsRetriedLessAndLessOftenWhileTheMicrophoneRecords) {
  world_->failSystemTapStage(SystemTapStage::tapCreate, -10);
  line("START meeting " + path_);
  runFor(150s);
  const auto attempts = withPhase("audioRoute", "attach_started");
  RecordProperty("attemptsIn150s", std::to_string(attempts.size()));
  RecordProperty("eventsIn150s", std::to_string(events_.events.size()));
  ASSERT_GE(attempts.size(), 8u);
  EXPECT_LE(attempts.size(), 11u);
  // Each pause is the back-off, plus at most the wait for a stable route (one 250 ms poll after
  // the route's first read of the recovery).
  for (size_t i = 1; i < attempts.size(); ++i) {
    const uint64_t backOff = std::min<uint64_t>(500u << (i - 1), 30'000);
    const uint64_t gap = attempts[i].atMs - attempts[i - 1].atMs;
    EXPECT_GE(gap, backOff) << "attempt " << i;
    EXPECT_LE(gap, backOff + 500) << "attempt " << i;
  }
  EXPECT_EQ(withPhase("systemAudioHealth", "attach_failed").size(), attempts.size());
  size_t resets = 0;
  for (const auto& e : events_.named("sourceHealth")) {
    resets +=
        e.event["source"] == "system_audio" && e.event["healthEvent"] == "source_health_reset";
  }
  EXPECT_EQ(resets, 1u);
  // Once the tap can be built the next attempt attaches it.
  world_->failSystemTapStage(SystemTapStage::tapCreate, 0, 0);
  runFor(31s);
  ASSERT_EQ(withPhase("audioRoute", "first_frame").size(), 1u);
  EXPECT_EQ(events_.named("state").back().event["systemAudioState"], "active");
  line("STOP");
  runFor(500ms);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  // The file spans the wall clock from the first microphone buffer (about 200 ms) to the stop.
  const double wall = (done[0].atMs - 200) / 1000.0;
  RecordProperty("fileSeconds", std::to_string(samplesOf(path_).size() / 16'000.0));
  RecordProperty("wallSeconds", std::to_string(wall));
  EXPECT_NEAR(samplesOf(path_).size() / 16'000.0, wall, 0.1);
}

TEST_F(SystemAudio, ANewOutputDuringTheBackOffIsTriedAtOnce) {
  addOutput(kHeadset, "sim-headset", audio::sim::Waveform::tone(500, 0.25));
  world_->failSystemTapStage(SystemTapStage::tapCreate, -10);
  line("DETECT");
  line("START meeting " + path_);
  runFor(20s);  // the back-off has grown to 8 s
  world_->failSystemTapStage(SystemTapStage::tapCreate, 0, 0);
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kHeadset);
  runFor(2s);
  const auto confirmed = withPhase("audioRoute", "first_frame");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_LE(confirmed[0].atMs, 21'500u);
  EXPECT_EQ(world_->systemTaps().back().device, kHeadset);
}

TEST_F(SystemAudio, ATapFormatWithoutChannelsFailsAsConverterCreate) {
  audio::sim::SimDevice speakers = *world_->device(kSpeakers);
  speakers.format = {48'000, 0, audio::SampleKind::float32, true};
  world_->addDevice(speakers);
  line("START meeting " + path_);
  runFor(700ms);
  const auto failures = withPhase("systemAudioHealth", "attach_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].event["reason"], "converter_create");
  EXPECT_EQ(failures[0].event["errorCode"], -50);
  EXPECT_TRUE(everyTapDestroyed());
  // Once the device has a usable format the retry attaches.
  world_->setDeviceFormat(kSpeakers, {48'000, 2, audio::SampleKind::float32, true});
  runFor(2s);
  EXPECT_EQ(withPhase("audioRoute", "first_frame").size(), 1u);
}

TEST_F(SystemAudio, ABuildStillRunningAfterOneSecondIsCancelledAndRetried) {
  world_->setSystemTapBuildTime(1500ms, 1);
  line("START meeting " + path_);
  runFor(4s);
  EXPECT_EQ(renderPhases(),
            (std::vector<std::string>{"attach_started@285", "attach_soft_timeout@1285",
                                      "attach_started@2285", "attached@2285", "first_frame@2385"}));
  // The abandoned build stopped after its aggregate step and left nothing behind, silently.
  EXPECT_TRUE(withPhase("systemAudioHealth", "attach_failed").empty());
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0].stagesDone,
            (std::vector<SystemTapStage>{SystemTapStage::tapCreate, SystemTapStage::tapUid,
                                         SystemTapStage::aggregateCreate}));
  EXPECT_TRUE(taps[0].destroyed);
  EXPECT_FALSE(taps[0].running);
  EXPECT_TRUE(taps[1].running);
}

TEST_F(SystemAudio, FirstFramesAtTwoPointFourSecondsConfirmTheLink) {
  world_->setDelivering(kSpeakers, false);
  world_->after(2'600ms, [](audio::sim::SimAudioWorld& w) { w.setDelivering(kSpeakers, true); });
  line("START meeting " + path_);
  runFor(4s);
  // Attached at 285 ms; frames from about 2,600 ms; the tick 2.4 s after activation sees them.
  EXPECT_EQ(renderPhases(),
            (std::vector<std::string>{"attach_started@285", "attached@285", "first_frame@2685"}));
}

TEST_F(SystemAudio, NoFramesTwoPointFiveSecondsAfterActivationRebuildTheTap) {
  world_->setDelivering(kSpeakers, false);
  line("START meeting " + path_);
  runFor(3'300ms);
  EXPECT_EQ(renderPhases(), (std::vector<std::string>{"attach_started@285", "attached@285",
                                                      "first_frame_timeout@2785",
                                                      "attach_started@3285", "attached@3285"}));
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "callback_stalled");
  EXPECT_EQ(repair[0].event["attachGeneration"], 1);
  const auto rebuilding = events_.named("warn");
  ASSERT_EQ(rebuilding.size(), 1u);
  EXPECT_EQ(
      rebuilding[0].event,
      (Event{{"event", "warn"},
             {"message", "system audio callback_stalled \u2192 rebuilding tap and converter"}}));
  // The old tap was destroyed before the new one was built.
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_TRUE(taps[0].destroyed);
}

TEST_F(SystemAudio, RecoveryStillPendingAfterFiveSecondsWarnsOncePerRecovery) {
  world_->setDelivering(kSpeakers, false);
  world_->after(12s, [](audio::sim::SimAudioWorld& w) { w.setDelivering(kSpeakers, true); });
  line("START meeting " + path_);
  runFor(16s);
  const auto stalled = warnings("sysaudio_stalled");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].atMs, 5'285u);
  EXPECT_EQ(stalled[0].event["message"],
            "system audio recovery is still pending \u2014 retrying automatically");
  const auto unavailable = events_.named("state");
  EXPECT_TRUE(std::any_of(unavailable.begin(), unavailable.end(), [](const TimedEvent& e) {
    return e.event["systemAudioState"] == "unavailable" &&
           e.event["degradedReason"] == "sysaudio_stalled";
  }));
  // Frames came back: the link is confirmed and the session is a meeting again.
  EXPECT_EQ(withPhase("audioRoute", "first_frame").size(), 1u);
  EXPECT_EQ(events_.named("state").back().event["mode"], "meeting");
  EXPECT_FALSE(events_.named("state").back().event.contains("degradedReason"));

  // A second recovery warns again, once.
  world_->setDelivering(kSpeakers, false);
  world_->postSystemTapFormatChange();
  runFor(10s);
  EXPECT_EQ(warnings("sysaudio_stalled").size(), 2u);
}

TEST_F(SystemAudio, AFormatChangeRebuildsTheTap) {
  line("START meeting " + path_);
  runFor(1s);
  world_->postSystemTapFormatChange();
  runFor(2s);
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "format_changed");
  EXPECT_EQ(withPhase("audioRoute", "first_frame").size(), 2u);
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_TRUE(taps[0].destroyed);
  EXPECT_TRUE(taps[1].running);
}

TEST_F(SystemAudio, AnOutputChangeDuringABuildReleasesItAndAttachesToTheNewOutput) {
  addOutput(kHeadset, "sim-headset", audio::sim::Waveform::tone(500, 0.25));
  line("DETECT");
  world_->setSystemTapBuildTime(600ms, 1);
  world_->after(585ms, [](audio::sim::SimAudioWorld& w) {
    w.setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
    w.setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kHeadset);
  });
  line("START meeting " + path_);
  runFor(3s);
  const auto phases = renderPhases();
  ASSERT_GE(phases.size(), 6u);
  EXPECT_EQ(phases[0], "attach_started@285");
  EXPECT_EQ(phases[1], "default_changed@585");
  EXPECT_EQ(phases[2], "default_changed@585");
  // The build for the old output is released when it ends (885 ms); the retry 500 ms later
  // reads the route, and builds for the new output once it has been stable for 500 ms.
  EXPECT_EQ(phases[3], "attach_started@1885");
  EXPECT_EQ(phases[4], "attached@1885");
  EXPECT_EQ(phases[5], "first_frame@1985");
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0].device, kSpeakers);
  EXPECT_TRUE(taps[0].destroyed);
  EXPECT_EQ(taps[1].device, kHeadset);
  EXPECT_TRUE(taps[1].running);
}

TEST_F(SystemAudio, AnOutputChangeWithATapAttachedRebuildsItOnceForTheNewOutput) {
  addOutput(kHeadset, "sim-headset", audio::sim::Waveform::tone(500, 0.25));
  line("DETECT");
  line("START meeting " + path_);
  runFor(1s);
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
  runFor(2s);
  // The tap's own watch and the route observer both see it; one rebuild follows.
  EXPECT_EQ(withPhase("systemAudioHealth", "repair_started").size(), 1u);
  const auto changed = withPhase("audioRoute", "default_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].event, (Event{{"event", "audioRoute"},
                                     {"route", "render"},
                                     {"phase", "default_changed"},
                                     {"generation", 1},
                                     {"reason", "device_notification"},
                                     {"endpointEvidence", "default_route"}}));
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[1].device, kHeadset);
  EXPECT_TRUE(taps[1].running);
  EXPECT_EQ(withPhase("audioRoute", "first_frame").size(), 2u);
}

TEST_F(SystemAudio, ASystemOutputChangeSeenByTheRouteObserverRebuildsForALostDevice) {
  line("DETECT");
  line("START meeting " + path_);
  runFor(1s);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kNoSystemOutput);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  runFor(2s);
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "device_lost");
  EXPECT_EQ(withPhase("audioRoute", "default_changed").size(), 2u);
  EXPECT_EQ(withPhase("audioRoute", "first_frame").size(), 2u);
}

TEST_F(SystemAudio, WithoutTheRouteObserverNoRouteChangeReachesTheSession) {
  line("START meeting " + path_);
  runFor(1s);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kNoSystemOutput);
  runFor(1s);
  EXPECT_TRUE(withPhase("audioRoute", "default_changed").empty());
  EXPECT_TRUE(withPhase("systemAudioHealth", "repair_started").empty());
}

// The paused stretch of system audio never reaches the file, not even after the resume.
TEST_F(SystemAudio, SystemAudioPlayedWhilePausedNeverReachesTheFile) {
  audio::sim::SimDevice speakers = *world_->device(kSpeakers);
  world_->setDeviceWaveform(kSpeakers, [] {
    // A burst while recording and one while paused.
    std::vector<float> samples(static_cast<size_t>(3.0 * 48'000), 0.0f);
    const auto tone = [&](double from, double to) {
      for (size_t i = static_cast<size_t>(from * 48'000); i < static_cast<size_t>(to * 48'000);
           ++i) {
        samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48'000));
      }
    };
    tone(0.5, 0.7);
    tone(1.4, 2.6);
    return audio::sim::Waveform::samples(std::move(samples), 48'000, false);
  }());
  line("START meeting " + path_);
  runFor(1'000ms);
  line("PAUSE");
  runFor(2'000ms);
  line("RESUME");
  runFor(2'000ms);
  line("STOP");
  runFor(500ms);
  const auto samples = samplesOf(path_);
  // About 0.8 s before the pause, 2 s after the resume.
  ASSERT_GT(samples.size(), 40'000u);
  EXPECT_GT(peak(samples, 0, 12'800), 0.3);
  EXPECT_LT(peak(samples, 12'800, samples.size()), 0.01);
}

TEST_F(SystemAudio, SwitchAddsSystemAudioAndTheTogglesReleaseAndReattachIt) {
  line("START mic " + path_);
  runFor(1s);
  EXPECT_TRUE(world_->systemTaps().empty());
  line("SWITCH");
  runFor(1s);
  auto states = events_.named("state");
  const auto upgraded = std::find_if(states.rbegin(), states.rend(),
                                     [](const auto& e) { return e.event.contains("upgraded"); });
  ASSERT_NE(upgraded, states.rend());
  EXPECT_EQ(upgraded->event["mode"], "meeting");
  EXPECT_EQ(upgraded->event["requestedMode"], "meeting");
  EXPECT_EQ(upgraded->event["upgraded"], true);
  ASSERT_EQ(world_->systemTaps().size(), 1u);
  EXPECT_TRUE(world_->systemTaps()[0].running);

  line("SYSAUDIO_OFF");
  runFor(1s);
  states = events_.named("state");
  EXPECT_EQ(states.back().event["systemAudioState"], "disabled");
  EXPECT_EQ(states.back().event["mode"], "mic");
  EXPECT_TRUE(everyTapDestroyed());

  line("SYSAUDIO_ON");
  runFor(1s);
  states = events_.named("state");
  EXPECT_EQ(states.back().event["mode"], "meeting");
  ASSERT_EQ(world_->systemTaps().size(), 2u);
  EXPECT_TRUE(world_->systemTaps()[1].running);
  // A fresh attach generation: the first attach, the fence of the toggle, the second attach.
  const auto ready = withPhase("systemAudioHealth", "link_ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].event["attachGeneration"], 3);
  // A second SWITCH while the tap is active changes nothing.
  const size_t before = events_.events.size();
  line("SWITCH");
  runFor(200ms);
  EXPECT_EQ(events_.named("state").size(), states.size());
  (void)before;
}

TEST_F(SystemAudio, WithoutConsentSystemAudioIsDegradedToMicrophoneOnly) {
  world_->simPermission().setStatus(2);
  line("START meeting " + path_);
  runFor(1s);
  const auto warned = warnings("sysaudio_unauthorized");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].event["message"],
            "system audio not authorized \u2014 recording continues with microphone only");
  EXPECT_EQ(events_.named("state").back().event["systemAudioState"], "unavailable");
  EXPECT_TRUE(world_->systemTaps().empty());
}

TEST_F(SystemAudio, ARouteChangeAfterSystemAudioWasGivenUpTriesAgain) {
  world_->simPermission().setStatus(1);
  line("DETECT");
  line("START meeting " + path_);
  runFor(1s);
  ASSERT_EQ(warnings("sysaudio_unauthorized").size(), 1u);
  world_->simPermission().setStatus(0);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kNoSystemOutput);
  runFor(1s);
  EXPECT_EQ(renderPhases(), (std::vector<std::string>{"default_changed@1000", "attach_started@1000",
                                                      "attached@1000", "first_frame@1100"}));
  EXPECT_EQ(events_.named("state").back().event["systemAudioState"], "active");
}

TEST_F(SystemAudio, ATapWhoseOnlyOutputVanishesIsRebuiltUntilAnOutputComesBack) {
  line("START meeting " + path_);
  runFor(1s);
  world_->removeDevice(kSpeakers);
  runFor(6s);
  // The rebuild finds no output to capture and keeps waiting for a stable route with one.
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "device_lost");
  EXPECT_EQ(warnings("sysaudio_stalled").size(), 1u);
  EXPECT_EQ(events_.named("state").back().event["systemAudioState"], "unavailable");
  EXPECT_TRUE(everyTapDestroyed());
  addOutput(kHeadset, "sim-headset", audio::sim::Waveform::tone(500, 0.25));
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
  runFor(2s);
  EXPECT_EQ(events_.named("state").back().event["systemAudioState"], "active");
  EXPECT_EQ(world_->systemTaps().back().device, kHeadset);
}

TEST_F(SystemAudio, ATapWhoseDeviceVanishesIsRebuiltOnTheNewDefault) {
  addOutput(kHeadset, "sim-headset", audio::sim::Waveform::tone(500, 0.25));
  line("START meeting " + path_);
  runFor(1s);
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kHeadset);
  world_->removeDevice(kSpeakers);
  runFor(2s);
  // Without the route observer the tap's own watch starts the rebuild, for the device it lost.
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "device_lost");
  const auto taps = world_->systemTaps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[1].device, kHeadset);
  EXPECT_EQ(events_.named("state").back().event["mode"], "meeting");
}

// A recorder of its own, with the hook start-up installs for the meeting detector counted and
// passed on to a detector. The detector hears of no route change here, so what it does at once
// on a device loss comes through the hook alone.
class SystemAudioMigration : public SystemAudio {
 protected:
  SystemAudioMigration() {
    observer_->setOnRouteChange([this](uint32_t id) {
      control_->async([this, id] { rec_->handleHardwareRouteChange(id); });
    });
    observer_->start();
  }
  void startMeeting() {
    control_->async(
        [this] { rec_->start(recorder::StartMode::meeting, path_, [] { return true; }); });
    runFor(1s);
  }

  int migrations_ = 0;
  recorder::RecorderActivityState activity_;
  recorder::RecorderDeviceRouteState routeState_{runtime_, world_->hardware(), activity_, events_};
  audio::sim::SimProcessAudio processAudio_;
  std::shared_ptr<recorder::MeetingDetector> detector_ =
      recorder::MeetingDetector::create(runtime_, processAudio_, routeState_, activity_, events_);
  std::shared_ptr<runtime::SerialQueue> control_ =
      runtime_.makeSerialQueue("recorder.control", runtime::Qos::userInitiated);
  std::shared_ptr<recorder::AudioRouteObserver> observer_ =
      recorder::AudioRouteObserver::create(runtime_, world_->hardware(), routeState_);
  std::shared_ptr<recorder::Recorder> rec_ =
      recorder::Recorder::create(recorder::RecorderEnvironment{
          runtime_,
          events_,
          activity_,
          routeState_,
          *world_,
          control_,
          runtime_.makeSerialQueue("recorder.mic-engine-retirement", runtime::Qos::utility),
          [] { return std::string(); },
          {},
          {},
          [this] {
            ++migrations_;
            detector_->noteSystemAudioMigration();
          }});
};

TEST_F(SystemAudioMigration, ATapRebuiltForALostDeviceTellsTheMeetingDetectorOnce) {
  startMeeting();
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kNoSystemOutput);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  runFor(2s);
  ASSERT_EQ(withPhase("systemAudioHealth", "repair_started").size(), 1u);
  EXPECT_EQ(migrations_, 1);
}

// Safari plays the meeting's audio on the system output: when that device is lost, its gap is
// a migration, and the end already due is called off before the next sampling.
TEST_F(SystemAudioMigration, ALostDeviceHoldsTheGapOfASafariMeetingAtOnce) {
  startMeeting();
  audio::AudioProcess safari;
  safari.object = 90;
  safari.identifier = "com.apple.Safari";
  safari.runningInput = true;
  safari.runningOutput = true;
  safari.deviceUIDs = std::set<std::string>{"sim-mic"};
  safari.lifetimeKey = "90:1:0";
  processAudio_.setProcesses({safari});
  detector_->start();
  runFor(100ms);
  processAudio_.setProcesses({});
  runFor(4500ms);  // absent from two complete snapshots: the end is due 3 s after the second
  ASSERT_EQ(detector_->status().phase, recorder::PresencePhase::endCandidate);
  ASSERT_TRUE(detector_->status().graceScheduled);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kNoSystemOutput);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  runFor(500ms);
  ASSERT_EQ(withPhase("systemAudioHealth", "repair_started").size(), 1u);
  const auto status = detector_->status();
  EXPECT_EQ(status.phase, recorder::PresencePhase::routeMigrating);
  EXPECT_FALSE(status.graceScheduled);
  EXPECT_EQ(status.active, recorder::MeetingProvider::safari);
}

TEST_F(SystemAudioMigration, ATapRebuiltForAnotherReasonTellsNothing) {
  startMeeting();
  world_->postSystemTapFormatChange();
  runFor(2s);
  const auto repair = withPhase("systemAudioHealth", "repair_started");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].event["reason"], "format_changed");
  EXPECT_EQ(migrations_, 0);
}

}  // namespace
}  // namespace corvena::testing
