// Silent failures noticed and repaired, in virtual time: a microphone of digital zeros, a signal
// that turns to zeros, a microphone whose callbacks stop, a system tap that converts nothing or
// whose audio is never mixed, system audio gone silent, the host's repair command, the
// heartbeat's stall warning and the storage guard.

#include "tests/sim/recorder_scenario.h"

#include <algorithm>
#include <cmath>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

class SourceHealth : public RecorderScenario {
 protected:
  static constexpr audio::DeviceId kSpeakers = 2;

  void addSpeakers(audio::sim::Waveform waveform) {
    audio::sim::SimDevice output;
    output.id = kSpeakers;
    output.uid = "sim-speakers";
    output.waveform = std::move(waveform);
    world_->addDevice(output);
    world_->setDefaultDevice(audio::DefaultDeviceRole::output, kSpeakers);
    world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  }

  // A 1 kHz tone from the start of the world's timeline until `toSeconds`, then silence.
  static audio::sim::Waveform toneUntil(double toSeconds) {
    std::vector<float> samples(static_cast<size_t>(toSeconds * 48'000));
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48'000));
    }
    return audio::sim::Waveform::samples(std::move(samples), 48'000, false);
  }

  // When the session's health started (its "source_health_started" for the microphone).
  uint64_t healthStartMs() const {
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["healthEvent"] == "source_health_started" && e.event["source"] == "microphone")
        return e.atMs;
    }
    ADD_FAILURE() << "no health start";
    return 0;
  }

  // The source's "sourceHealth" events as "kind@ms after the health start".
  std::vector<std::string> kinds(const std::string& source) const {
    const uint64_t start = healthStartMs();
    std::vector<std::string> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["source"] == source) {
        found.push_back(e.event["healthEvent"].get<std::string>() + "@" +
                        std::to_string(e.atMs - start));
      }
    }
    return found;
  }

  std::vector<TimedEvent> health(const std::string& source, const std::string& kind) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["source"] == source && e.event["healthEvent"] == kind) found.push_back(e);
    }
    return found;
  }

  std::vector<TimedEvent> systemPhase(const std::string& phase) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events_.named("systemAudioHealth")) {
      if (e.event["phase"] == phase) found.push_back(e);
    }
    return found;
  }
};

TEST_F(SourceHealth, DigitalZerosFromTheMicrophoneAreSuspectedOnceAfterSixtyThreeSeconds) {
  addMicrophone(0, audio::sim::Waveform::silence());
  line("HEALTH_SCOPE scope-7");
  line("START mic " + path_);
  runFor(90s);
  EXPECT_EQ(kinds("microphone"),
            (std::vector<std::string>{"source_health_started@0", "source_first_committed@1000",
                                      "source_health_armed@3000", "source_silence_candidate@8000",
                                      "source_signal_risk@63000"}));
  const auto risk = health("microphone", "source_signal_risk");
  ASSERT_EQ(risk.size(), 1u);
  const Event& e = risk[0].event;
  EXPECT_EQ(e["reason"], "startup_no_signal");
  EXPECT_EQ(e["signalState"], "suspected_silence");
  EXPECT_EQ(e["action"], "notify_only");
  EXPECT_EQ(e["severity"], "notice");
  EXPECT_EQ(e["thresholdMs"], 60000);
  EXPECT_EQ(e["observedMs"], 60000);
  EXPECT_EQ(e["evidenceBasis"], "digital_zero");
  EXPECT_EQ(e["evidenceStage"], "committed");
  EXPECT_EQ(e["episodeId"], 1);
  EXPECT_EQ(e["sourceEpoch"], 1);
  EXPECT_EQ(e["healthSessionId"], "scope-7");
  EXPECT_EQ(e["sessionGeneration"], 1u);
  EXPECT_EQ(e["backend"], "av_audio_engine");
  EXPECT_EQ(e["recovering"], false);
  EXPECT_EQ(e["repairSupported"], true);
  EXPECT_EQ(e["signalSeen"], false);
  EXPECT_EQ(e["retryInMs"], 0);
  EXPECT_GT(e["frames"].get<int64_t>(), 60 * 16'000);
  EXPECT_EQ(e["nonzeroFrames"], 0);
  // Recording goes on: the file still grows, and no stall is reported.
  EXPECT_TRUE(warnings("audio_stalled").empty());

  // The energy summary comes every five seconds or so, and hears nothing.
  const auto summaries = events_.named("sourceAudioHealth");
  ASSERT_GE(summaries.size(), 12u);
  EXPECT_GE(summaries[0].event["windowMs"].get<int64_t>(), 5000);
  EXPECT_EQ(summaries[0].event["mixedRms"], 0.0);
  EXPECT_EQ(summaries[0].event["microphoneEnabled"], true);
  EXPECT_EQ(summaries[0].event["systemEnabled"], false);
  EXPECT_GT(summaries[0].event["micInputFrames"].get<int64_t>(), 0);
  line("STOP");
  runFor(500ms);
  EXPECT_EQ(kinds("microphone").back().substr(0, 19), "source_health_reset");
}

TEST_F(SourceHealth, ASignalThatTurnsToZerosIsSuspectedAfterThirtySecondsOfThem) {
  addMicrophone(0, toneUntil(10));
  line("START mic " + path_);
  runFor(60s);
  const auto found = kinds("microphone");
  const auto has = [&](const std::string& what) {
    return std::find(found.begin(), found.end(), what) != found.end();
  };
  EXPECT_TRUE(has("source_signal_restored@3000")) << ::testing::PrintToString(found);
  const auto candidate = health("microphone", "source_silence_candidate");
  const auto risk = health("microphone", "source_signal_risk");
  ASSERT_EQ(candidate.size(), 1u);
  ASSERT_EQ(risk.size(), 1u);
  // The zeros begin at 10 s of the world's clock; the monitor ticks once a second.
  EXPECT_GE(candidate[0].atMs, 15'000u);
  EXPECT_LT(candidate[0].atMs, 16'000u);
  EXPECT_GE(risk[0].atMs, 40'000u);
  EXPECT_LT(risk[0].atMs, 41'000u);
  EXPECT_EQ(risk[0].event["reason"], "sustained_zero");
  EXPECT_EQ(risk[0].event["thresholdMs"], 30000);
  EXPECT_GE(risk[0].event["observedMs"].get<int64_t>(), 30000);
  EXPECT_LT(risk[0].event["observedMs"].get<int64_t>(), 31000);
  EXPECT_EQ(risk[0].event["signalSeen"], true);
}

TEST_F(SourceHealth, AMicrophoneWhoseCallbacksStopIsReportedAndRebuiltWhileTheFileKeepsGrowing) {
  addMicrophone();
  line("START mic " + path_);
  runFor(5s);
  world_->setDelivering(kMic, false);
  const uint64_t stoppedAt = nowMs();
  runFor(30s);
  const auto faults = health("microphone", "source_health_fault");
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults[0].event["reason"], "callback_stalled");
  EXPECT_EQ(faults[0].event["action"], "repair");
  EXPECT_EQ(faults[0].event["severity"], "fault");
  EXPECT_EQ(faults[0].event["thresholdMs"], 3000);
  EXPECT_EQ(faults[0].event["evidenceStage"], "capture");
  // Three seconds after the last callback, at the next tick of the monitor.
  EXPECT_GE(faults[0].atMs, stoppedAt + 2'900);
  EXPECT_LE(faults[0].atMs, stoppedAt + 4'000);
  // The fault rebuilds the microphone: the recovery write clock keeps the file growing, so the
  // heartbeat never sees a stall, and the microphone is back once it delivers again.
  EXPECT_TRUE(warnings("audio_stalled").empty());
  const auto captureStateAfter = [&](uint64_t fromMs) {
    std::vector<std::string> states;
    for (const auto& e : events_.named("state")) {
      if (e.atMs >= fromMs) states.push_back(e.event["captureState"].get<std::string>());
    }
    return states;
  };
  const auto whileStalled = captureStateAfter(stoppedAt);
  ASSERT_FALSE(whileStalled.empty());
  EXPECT_NE(whileStalled.front(), "active");
  // The repair is charged to the budget once, however many engine starts its retries and
  // cycles take while the device stays silent; once the device delivers again, the next retry
  // takes it back and the repair is reported done.
  const uint64_t restoredAt = nowMs();
  world_->setDelivering(kMic, true);
  runFor(10s);
  const auto afterwards = captureStateAfter(restoredAt);
  ASSERT_FALSE(afterwards.empty());
  EXPECT_EQ(afterwards.back(), "active");
  EXPECT_TRUE(warnings("audio_stalled").empty());
  const auto started = health("microphone", "source_repair_attempt_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].event["reason"], "callback_stalled");
  EXPECT_TRUE(health("microphone", "source_repair_backoff").empty());
  const auto finished = health("microphone", "source_repair_attempt_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].event["reason"], "first_commit");
  EXPECT_GT(finished[0].atMs, restoredAt);
}

TEST_F(SourceHealth, APausedSessionReportsNoStallHoweverLong) {
  addMicrophone();
  line("START mic " + path_);
  runFor(2s);
  line("PAUSE");
  runFor(60s);
  EXPECT_TRUE(warnings("audio_stalled").empty());
  EXPECT_TRUE(health("microphone", "source_health_fault").empty());
  const auto resets = health("microphone", "source_health_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].event["reason"], "paused");
}

TEST_F(SourceHealth, ATapThatCallsBackButConvertsNothingIsRebuiltOnce) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(audio::sim::Waveform::tone(1000, 0.25));
  line("START meeting " + path_);
  runFor(3s);
  ASSERT_EQ(systemPhase("signal").size(), 1u);
  world_->setSystemTapBuffersEmpty(true);
  const uint64_t emptyFrom = nowMs();
  runFor(5s);
  const auto faults = systemPhase("fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].event["reason"], "conversion_stalled");
  EXPECT_EQ(faults[0].event["failureStage"], "invalid_buffer");
  EXPECT_GE(faults[0].atMs, emptyFrom + 3'000);
  EXPECT_LE(faults[0].atMs, emptyFrom + 4'100);
  const auto started = systemPhase("repair_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].atMs, faults[0].atMs);
  EXPECT_EQ(started[0].event["reason"], "conversion_stalled");
  const auto sourceFault = health("system_audio", "source_health_fault");
  ASSERT_EQ(sourceFault.size(), 1u);
  EXPECT_EQ(sourceFault[0].event["reason"], "conversion_stalled");
  const auto warn = std::find_if(events_.events.begin(), events_.events.end(), [](const auto& e) {
    return e.event["event"] == "warn" && !e.event.contains("code");
  });
  ASSERT_NE(warn, events_.events.end());
  EXPECT_EQ(warn->event["message"],
            "system audio conversion_stalled \u2192 rebuilding tap and converter");

  // Once the data flows again the rebuilt tap is confirmed and the attempt reported finished.
  world_->setSystemTapBuffersEmpty(false);
  runFor(5s);
  EXPECT_EQ(health("system_audio", "source_repair_attempt_started").size(), 1u);
  EXPECT_EQ(health("system_audio", "source_repair_attached").size(), 2u);
  const auto finished = health("system_audio", "source_repair_attempt_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].event["reason"], "first_commit");
  EXPECT_EQ(finished[0].event["outcome"], "link_restored_signal_unverified");
  EXPECT_EQ(finished[0].event["attemptId"], 1);
  EXPECT_EQ(world_->systemTaps().size(), 2u);
  EXPECT_EQ(systemPhase("fault").size(), 1u);
}

// System audio piles up whenever no microphone block comes to take it in. That is the
// microphone side's stall, not the tap's: the healthy tap is kept, whether the microphone was
// recorded or switched off when its engine stopped.
class StalledMicrophoneSide : public SourceHealth, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledMicrophoneSide, LeavesAHealthyTapAlone) {
  const bool microphoneOff = GetParam();
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(audio::sim::Waveform::tone(1000, 0.25));
  line("START meeting " + path_);
  runFor(2s);
  if (microphoneOff) line("MIC_OFF");
  runFor(1s);
  world_->setDelivering(kMic, false);
  runFor(9s);
  EXPECT_TRUE(systemPhase("fault").empty());
  EXPECT_TRUE(systemPhase("repair_started").empty());
  EXPECT_TRUE(health("system_audio", "source_health_fault").empty());
  RecordProperty("tapsBuilt", std::to_string(world_->systemTaps().size()));
  ASSERT_EQ(world_->systemTaps().size(), 1u);
  EXPECT_TRUE(world_->systemTaps()[0].running);
  if (microphoneOff) return;
  // The recorded microphone's stall is its own, and repaired as such; while it is rebuilt the
  // tap's audio goes on reaching the file, after the stretch the stalled microphone held.
  EXPECT_EQ(health("microphone", "source_health_fault")[0].event["reason"], "callback_stalled");
  line("STOP");
  runFor(500ms);
  const auto samples = samplesOf(path_);
  RecordProperty("fileSeconds", std::to_string(samples.size() / 16'000.0));
  ASSERT_GT(samples.size(), 6u * 16'000);
  int peak = 0;
  for (size_t i = 5 * 16'000; i < samples.size(); ++i)
    peak = std::max(peak, std::abs(int{samples[i]}));
  EXPECT_GT(peak, 0.2 * 32'767);
}

INSTANTIATE_TEST_SUITE_P(MicrophoneRecordedOrOff, StalledMicrophoneSide, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Off" : "Recorded"; });

TEST_F(SourceHealth, SystemAudioSilentForThirtySecondsIsReportedNotRepaired) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(toneUntil(5));
  line("START meeting " + path_);
  runFor(45s);
  const auto suspected = systemPhase("suspected");
  ASSERT_EQ(suspected.size(), 1u);
  EXPECT_EQ(suspected[0].event["reason"], "suspected_silence");
  EXPECT_EQ(suspected[0].event["signalState"], "suspected_silence");
  EXPECT_GE(suspected[0].event["zeroDurationMs"].get<int64_t>(), 30'000);
  EXPECT_GE(suspected[0].atMs, 35'000u);
  EXPECT_LT(suspected[0].atMs, 36'100u);
  const auto risk = health("system_audio", "source_signal_risk");
  ASSERT_EQ(risk.size(), 1u);
  EXPECT_EQ(risk[0].atMs, suspected[0].atMs);
  EXPECT_EQ(risk[0].event["reason"], "sustained_zero");
  EXPECT_EQ(risk[0].event["thresholdMs"], 30000);
  EXPECT_EQ(risk[0].event["episodeId"], 1);
  EXPECT_EQ(risk[0].event["backend"], "core_audio_tap");
  const auto state = events_.named("state").back().event;
  EXPECT_EQ(state["systemAudioSignalState"], "suspected_silence");
  EXPECT_EQ(state["systemAudioSilenceEpisode"], 1);
  EXPECT_TRUE(systemPhase("repair_started").empty());
  EXPECT_EQ(world_->systemTaps().size(), 1u);
}

TEST_F(SourceHealth, TheRepairCommandRebuildsAnAttachedTapAndIsDebounced) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(audio::sim::Waveform::tone(1000, 0.25));
  line("START meeting " + path_);
  runFor(3s);
  line("SYSAUDIO_REPAIR");
  runFor(1500ms);
  line("SYSAUDIO_REPAIR");  // too soon after the first
  runFor(500ms);
  const auto started = systemPhase("repair_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].event["reason"], "manual_repair");
  // Outside a health session a manual repair does not count against the budget.
  EXPECT_EQ(started[0].event["automaticAttempts"], 0);
  runFor(3s);
  EXPECT_EQ(world_->systemTaps().size(), 2u);
  EXPECT_TRUE(world_->systemTaps()[1].running);
  EXPECT_EQ(systemPhase("link_ready").size(), 2u);
  line("SYSAUDIO_REPAIR");
  runFor(100ms);
  EXPECT_EQ(systemPhase("repair_started").size(), 2u);
}

TEST_F(SourceHealth, TheRepairCommandWithoutATapAsksForANewAttach) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(audio::sim::Waveform::tone(1000, 0.25));
  world_->simPermission().setStatus(1);
  line("START meeting " + path_);
  runFor(2s);
  ASSERT_EQ(warnings("sysaudio_unauthorized").size(), 1u);
  world_->simPermission().setStatus(0);
  line("SYSAUDIO_REPAIR");
  runFor(2s);
  const auto requested = systemPhase("repair_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].event["reason"], "manual_repair");
  EXPECT_EQ(health("system_audio", "source_health_started").size(), 1u);
  EXPECT_EQ(systemPhase("link_ready").size(), 1u);
  ASSERT_EQ(world_->systemTaps().size(), 1u);
  EXPECT_TRUE(world_->systemTaps()[0].running);
}

TEST_F(SourceHealth, TheHeartbeatsProbeRebuildsATapWhoseCallbacksStoppedOnce) {
  addMicrophone(0, audio::sim::Waveform::silence());
  addSpeakers(audio::sim::Waveform::tone(1000, 0.25));
  line("START meeting " + path_);
  runFor(3s);
  // The speakers stop delivering: the tap's callbacks stop, nothing else.
  world_->setDelivering(kSpeakers, false);
  runFor(12s);
  const auto started = systemPhase("repair_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].event["reason"], "callback_stalled");
  // On a heartbeat tick: four or eight seconds after recording began.
  EXPECT_EQ((started[0].atMs - healthStartMs()) % 4000, 0u);
  // Silent taps are the probe's to handle: the data-health monitor reports no fault.
  EXPECT_TRUE(systemPhase("fault").empty());
}

TEST_F(SourceHealth, TheStorageGuardEndsTheSessionBelowThreeHundredMebibytes) {
  addMicrophone();
  world_->setFreeStorageBytes(314'572'800);
  line("START mic " + path_);
  runFor(20s);
  EXPECT_TRUE(events_.named("done").empty());
  world_->setFreeStorageBytes(314'572'799);
  runFor(15s);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].event["reason"], "low_storage");
  EXPECT_EQ(done[0].event["path"], path_);
  // The guard's second tick, 30 s after recording began.
  EXPECT_EQ(done[0].atMs, healthStartMs() + 30'000);
  EXPECT_TRUE(warnings("low_storage").empty());
  // A complete file of what was recorded.
  const auto samples = samplesOf(path_);
  EXPECT_NEAR(done[0].event["duration"].get<double>(), samples.size() / 16'000.0, 1e-6);
  EXPECT_GT(samples.size(), 29u * 16'000);
}

// The guard measures the volume the recording is written to, not the working directory's or
// the home directory's.
struct VolumeCase {
  const char* name;
  uint64_t recordingVolumeBytes;
  uint64_t everyOtherVolumeBytes;
  bool ends;
};

class StorageGuardVolume : public SourceHealth, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(StorageGuardVolume, IsTheRecordingsOwn) {
  const auto& c = GetParam();
  addMicrophone();
  world_->setFreeStorageBytes(c.everyOtherVolumeBytes);
  world_->setVolumeFreeStorageBytes(dir_.string(), c.recordingVolumeBytes);
  line("START mic " + path_);
  runFor(20s);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), c.ends ? 1u : 0u);
  if (c.ends) {
    EXPECT_EQ(done[0].event["reason"], "low_storage");
    EXPECT_EQ(done[0].atMs, healthStartMs() + 15'000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, StorageGuardVolume,
    ::testing::Values(VolumeCase{"RecordingVolumeFull", 314'572'799, uint64_t{1} << 40, true},
                      VolumeCase{"OnlyOtherVolumesFull", uint64_t{1} << 40, 1'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceHealth, AnUnreadableVolumeLeavesTheSessionRecording) {
  addMicrophone();
  world_->setFreeStorageBytes(std::nullopt);
  line("START mic " + path_);
  runFor(40s);
  EXPECT_TRUE(events_.named("done").empty());
}

}  // namespace
}  // namespace corvena::testing
