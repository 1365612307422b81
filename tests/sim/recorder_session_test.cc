// A microphone session from "START" to "done" on the simulated world, in virtual time.

#include "tests/sim/recorder_scenario.h"
#include "tests/support/file_size_limit.h"

#include <cmath>
#include <fstream>
#include <iterator>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the complete "state" event of a microphone session that is recording. Callers compare it
// as a whole, so a missing key, an additional key or a changed value fails the test. The two
// generations, the pause flag and the epoch are parameters; the other values are fixed.
Event expectedState(uint64_t sessionGeneration, uint64_t sourceGeneration, bool paused,
                    uint64_t externalEpoch) {
  return Event{{"event", "state"},
               {"sessionGeneration", sessionGeneration},
               {"sourceGeneration", sourceGeneration},
               {"recording", true},
               {"paused", paused},
               {"mode", "mic"},
               {"requestedMode", "mic"},
               {"effectiveMode", "mic"},
               {"micCaptured", true},
               {"systemAudioCaptured", false},
               {"systemAudioState", "disabled"},
               {"systemAudioSignalState", "unknown"},
               {"systemAudioSilenceEpisode", 0},
               {"microphoneRecordingEnabled", true},
               {"systemAudioRecordingEnabled", false},
               {"captureState", "active"},
               {"captureBackend", "av_audio_engine"},
               {"sourceHealthV2", true},
               {"healthSessionId", ""},
               {"externalEpoch", externalEpoch}};
}

using RecorderSession = RecorderScenario;

TEST_F(RecorderSession, CleanMicSessionRecordsTheToneAndReportsItsDuration) {
  addMicrophone();
  line("START mic " + path_);
  runFor(10s);
  // lifecycle() leaves out the "audioRoute" event: its list holds just the "state", although
  // named() finds one route report from the same run.
  const auto lines = events_.lifecycle();
  ASSERT_EQ(lines.size(), 1u);
  const auto state = lines[0];
  // Three format reads 100 ms apart, then the first 4096-frame buffer (85.3 ms) proves readiness.
  EXPECT_EQ(state.atMs, 285u);
  // The epoch is taken from the event under test, so the comparison pins the other keys and leaves
  // this value open.
  Event expected = expectedState(1, 1, false, state.event["externalEpoch"].get<uint64_t>());
  EXPECT_EQ(state.event, expected);
  // The keep-awake hold is taken once for the recording and must be given back by the time "done"
  // is out, which the count of 0 after the stop checks.
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 1);
  // The device the engine bound to is reported once it started, before the session is ready.
  const auto routes = events_.named("audioRoute");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].atMs, 200u);
  EXPECT_EQ(routes[0].event, (Event{{"event", "audioRoute"},
                                    {"route", "capture"},
                                    {"phase", "capture_bound"},
                                    {"reason", "engine_started"},
                                    {"generation", 0},
                                    {"endpointEvidence", "capture_device"},
                                    {"endpointId", "sim-mic"}}));

  line("STOP");
  runFor(1s);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].event["path"], path_);
  const double duration = done[0].event["duration"].get<double>();
  // Audio arrives from when the tap was installed (200 ms) until the stop, in whole 85 ms
  // buffers, less the few milliseconds the resampler's filter holds back.
  EXPECT_GT(duration, 9.6);
  // From 200 ms to the stop at 10,000 ms is 9.8 s. That holds 114 whole buffers of 85.33 ms, or
  // 9.728 s, before the resampler's share is taken off, so the result lies between the two bounds.
  EXPECT_LE(duration, 9.8);
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 0);

  const auto samples = samplesOf(path_);
  // The file holds 16,000 samples per second, so a duration of 9.7 s means 155,200 samples.
  // Rounding keeps a product that lands just below a whole number from losing a sample.
  ASSERT_EQ(samples.size(), static_cast<size_t>(std::lround(duration * 16'000)));
  // The 440 Hz tone at half scale: the RMS of a sine is amplitude / sqrt(2).
  double sumSquares = 0;
  // The first 1,000 samples, 62.5 ms, are left out so that the onset of the tone does not weigh on
  // the RMS; the divisor below leaves out the same number. Dividing by 32,767 brings the result to
  // the scale of 0 to 1, where about 0.354 is expected.
  for (size_t i = 1'000; i < samples.size(); ++i) sumSquares += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sumSquares / double(samples.size() - 1'000)) / 32'767.0;
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(RecorderSession, FormatThatNeverBecomesValidFailsTwiceWithAttemptCountTwo) {
  addMicrophone(audio::sim::kAlways);
  line("START mic " + path_);
  runFor(10s);
  // A single event in 10 s also shows that the first attempt fails silently: the error comes out
  // only when the retry has failed too.
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  const auto error = events_.lifecycle()[0];
  // 1.5 s of format reads, 0.5 s back-off, 1.5 s again on a new engine.
  EXPECT_EQ(error.atMs, 3'500u);
  EXPECT_EQ(error.event, (Event{{"event", "error"},
                                {"code", "mic_format_invalid"},
                                {"stage", "mic_input_format"},
                                {"message", "microphone input device is not ready"},
                                {"inputSampleRate", 0.0},
                                {"inputChannels", 0},
                                {"attemptCount", 2}}));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_GE(world_->engines().size(), 2u);
}

// A read that differs from the one before starts the count again. With reads at 0, 100, 200 ms and
// so on, a change at 50 ms leaves one mono read and then stereo at 100, 200 and 300, so the format
// is stable at 300. Changing back at 150 ms makes 200, 300 and 400 the first three equal reads. A
// device that is not ready at 200 ms voids the two good reads before it, so the count runs over
// 300, 400 and 500.
TEST_F(RecorderSession, TheFormatMustReadTheSameThreeTimesInARow) {
  const audio::AudioFormat mono{48'000, 1, audio::SampleKind::float32, false};
  const audio::AudioFormat stereo{48'000, 2, audio::SampleKind::float32, false};
  const audio::AudioFormat notReady{};
  // The format is read 100 ms apart from the start on; each change lands between two reads.
  const struct {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, audio::AudioFormat>> changes;
    uint64_t stableAtMs;
  } cases[] = {
      {"steady", {}, 200},
      {"changed after the first read", {{50ms, stereo}}, 300},
      {"changed and changed back", {{50ms, stereo}, {150ms, mono}}, 400},
      {"not ready for one read in between", {{150ms, notReady}, {250ms, mono}}, 500},
  };
  addMicrophone();
  for (const auto& c : cases) {
    // The second case leaves the device in stereo, so the starting format has to be restored
    // before the next START.
    world_->setDeviceFormat(kMic, mono);
    for (const auto& [delay, format] : c.changes) {
      // The changes are scheduled before START with no virtual time in between, so their delays
      // count from the start. The format is captured by value because the callback runs later,
      // inside runFor().
      world_->after(delay, [format](audio::sim::SimAudioWorld& world) {
        world.setDeviceFormat(kMic, format);
      });
    }
    // The virtual clock runs on from case to case, so times are compared relative to this start.
    const uint64_t startMs = nowMs();
    line("START mic " + path_);
    runFor(1s);
    const auto states = events_.named("state");
    ASSERT_FALSE(states.empty()) << c.name;
    // The engine starts once the format is stable; its first 85 ms buffer proves readiness.
    EXPECT_EQ(events_.named("audioRoute").back().atMs - startMs, c.stableAtMs) << c.name;
    // Events pile up over the cases, hence back() for the latest one. For the steady case this
    // expects 200 + 85 = 285 ms, as in the clean session above.
    EXPECT_EQ(states.back().atMs - startMs, c.stableAtMs + 85) << c.name;
    line("STOP");
    // The stop needs time to finish: a START that arrives while a session still records is
    // ignored, and the next case would then have no state of its own.
    runFor(500ms);
  }
  EXPECT_EQ(events_.named("state").size(), std::size(cases));
  EXPECT_TRUE(events_.named("error").empty());
}

TEST_F(RecorderSession, FramesThatNeverArriveTimeOutAfterTwoSecondsPerAttempt) {
  addMicrophone();
  // The device keeps a valid format and only withholds its buffers, so the start gets past the
  // format wait and fails at the first-frame stage.
  world_->setDelivering(kMic, false);
  line("START mic " + path_);
  runFor(10s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  const auto error = events_.lifecycle()[0];
  // Attempt 1: format stable at 200 ms, no frame until 2,200 ms; back-off to 2,700 ms;
  // attempt 2: stable at 2,900 ms, no frame until 4,900 ms.
  EXPECT_EQ(error.atMs, 4'900u);
  EXPECT_EQ(error.event, (Event{{"event", "error"},
                                {"code", "mic_first_frame_timeout"},
                                {"stage", "mic_first_frame"},
                                {"message", "microphone started but produced no writable frames"},
                                {"attemptCount", 2}}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecorderSession, EngineThatCannotStartReportsTheNativeError) {
  addMicrophone();
  // The failure applies to the retry as well, so both attempts are used up before the error is
  // sent.
  world_->failStarts({"com.example.audio", -10868, "format not supported"});
  line("START mic " + path_);
  runFor(10s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  EXPECT_EQ(events_.lifecycle()[0].atMs, 900u);  // 200 ms, back-off 500 ms, 200 ms
  // The native domain, code and message are passed on unchanged. The sample rate and channel count
  // are the device's real ones, since the format was already stable when the engine start failed.
  EXPECT_EQ(events_.lifecycle()[0].event, (Event{{"event", "error"},
                                                 {"code", "mic_start_failed"},
                                                 {"stage", "mic_engine_start"},
                                                 {"message", "microphone engine could not start"},
                                                 {"nativeDomain", "com.example.audio"},
                                                 {"nativeCode", -10868},
                                                 {"nativeMessage", "format not supported"},
                                                 {"inputSampleRate", 48'000.0},
                                                 {"inputChannels", 1},
                                                 {"attemptCount", 2}}));
}

TEST_F(RecorderSession, WriteFailureDuringReadinessFailsAtOnceWithoutRetry) {
  addMicrophone();
  {
    // The limit lets the file be created but not take audio, so the error comes from the append
    // and not from opening the file. The inner block ends the limit before the checks run.
    FileSizeLimit limit(44);
    line("START mic " + path_);
    runFor(10s);
  }
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  // This is the moment the first buffer arrives. A retry would have added at least the 500 ms
  // back-off.
  EXPECT_EQ(events_.lifecycle()[0].atMs, 285u);
  EXPECT_EQ(events_.lifecycle()[0].event,
            (Event{{"event", "error"},
                   {"code", "write_failed"},
                   {"stage", "writer_append"},
                   {"message", "recording file could not accept microphone frames"},
                   {"attemptCount", 1}}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecorderSession, UnwritablePathSendsTheFileError) {
  addMicrophone();
  line("START mic " + (dir_ / "missing" / "a.wav").string());
  runFor(1s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  // The file error carries only a message: no code, stage or attempt count, unlike the microphone
  // errors.
  EXPECT_EQ(
      events_.lifecycle()[0].event,
      (Event{{"event", "error"},
             {"message", "cannot create recording file \u2014 disk full or path not writable"}}));
  // An engine may exist without a session, so the test accepts either none or a last one that is
  // not running. The empty() check comes first because back() needs an element.
  EXPECT_TRUE(world_->engines().empty() || !world_->engines().back().running);
}

TEST_F(RecorderSession, StopDuringTheStartAbandonsItAndReportsThePartialFile) {
  addMicrophone(audio::sim::kAlways);
  line("START mic " + path_);
  runFor(1s);
  line("STOP");
  // Running well past 1.5 s, when the format wait would have given up, shows that the abandoned
  // start sends no late error after its "done".
  runFor(5s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  // The format read at 1,000 ms ran before the stop arrived; the next one, 100 ms later, sees it.
  EXPECT_EQ(events_.lifecycle()[0].atMs, 1'100u);
  EXPECT_EQ(events_.lifecycle()[0].event,
            (Event{{"event", "done"}, {"path", path_}, {"duration", 0.0}}));
  // STOP keeps the file even without audio because "done" names its path; a QUIT at the same stage
  // deletes it.
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(RecorderSession, QuitWhileStartingWithNoDataDeletesTheFile) {
  addMicrophone(audio::sim::kAlways);
  line("START mic " + path_);
  runFor(500ms);
  line("QUIT");
  runFor(1s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  EXPECT_EQ(events_.lifecycle()[0].event, (Event{{"event", "state"}, {"recording", false}}));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(ended_);
}

TEST_F(RecorderSession, QuitWhileRecordingStopsWithDone) {
  addMicrophone();
  line("START mic " + path_);
  runFor(2s);
  line("QUIT");
  runFor(1s);
  ASSERT_EQ(events_.lifecycle().size(), 2u);
  EXPECT_EQ(events_.lifecycle()[1].event["event"], "done");
  EXPECT_EQ(events_.lifecycle()[1].event["path"], path_);
  EXPECT_TRUE(ended_);
}

TEST_F(RecorderSession, CancelDeletesTheRecording) {
  addMicrophone();
  line("START mic " + path_);
  runFor(2s);
  line("CANCEL");
  runFor(1s);
  ASSERT_EQ(events_.lifecycle().size(), 2u);
  // CANCEL answers with a bare "state" instead of "done", since there is no file left to report.
  EXPECT_EQ(events_.lifecycle()[1].event, (Event{{"event", "state"}, {"recording", false}}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecorderSession, PauseAndResumeAreReportedOnceAndPausedAudioIsNotWritten) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  line("RESUME");  // not paused: ignored
  line("PAUSE");
  line("PAUSE");  // already paused: ignored
  runFor(2s);
  line("RESUME");
  runFor(1s);
  line("STOP");
  runFor(1s);
  const auto states = events_.named("state");
  // One state each for the start, the first PAUSE and the second RESUME; the two ignored commands
  // add none. Had the pause been recorded, the duration below would be near 3.7 s, far outside the
  // tolerance.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].event["paused"], true);
  EXPECT_EQ(states[2].event["paused"], false);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  // About 0.7 s before the pause and 1 s after the resume; the 2 s paused are not in the file.
  EXPECT_NEAR(done[0].event["duration"].get<double>(), 1.7, 0.1);
}

TEST_F(RecorderSession, SecondStartWhileRecordingIsIgnored) {
  addMicrophone();
  line("START mic " + path_);
  // The first session must be recording before the second START. One that arrives while the first
  // is still waiting for its format abandons that start instead of being ignored.
  runFor(1s);
  line("START mic " + (dir_ / "other.wav").string());
  runFor(1s);
  EXPECT_EQ(events_.lifecycle().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "other.wav"));
}

TEST_F(RecorderSession, SourceTogglesNeedTheOtherSourceOn) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  line("MIC_OFF");  // system audio is off: the microphone must stay on
  line("SYSAUDIO_OFF");
  runFor(1s);
  EXPECT_EQ(events_.lifecycle().size(), 2u);  // "state" of the start and of SYSAUDIO_OFF
  // SYSAUDIO_OFF counts as a source change even though system audio was already off, so the
  // generation goes from 1 to 2. The refused MIC_OFF neither raises it nor sends a state.
  EXPECT_EQ(events_.lifecycle()[1].event["sourceGeneration"], 2);
  EXPECT_EQ(events_.lifecycle()[1].event["microphoneRecordingEnabled"], true);
}

TEST_F(RecorderSession, UnknownModeRecordsAsMic) {
  addMicrophone();
  line("START podcast " + path_);
  runFor(1s);
  ASSERT_EQ(events_.lifecycle().size(), 1u);
  // The unknown word is replaced before it is reported: even the requested mode reads "mic", not
  // "podcast".
  EXPECT_EQ(events_.lifecycle()[0].event["requestedMode"], "mic");
  EXPECT_EQ(events_.lifecycle()[0].event["mode"], "mic");
}

TEST_F(RecorderSession, HealthScopeIsReportedInLaterStates) {
  addMicrophone();
  line("HEALTH_SCOPE meeting-42");
  line("START mic " + path_);
  runFor(1s);
  line("HEALTH_SCOPE ignored-while-recording");
  // The pause is there to bring out a second state, which shows that the scope sent during the
  // recording did not replace the first.
  line("PAUSE");
  runFor(1s);
  const auto states = events_.named("state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].event["healthSessionId"], "meeting-42");
  EXPECT_EQ(states[1].event["healthSessionId"], "meeting-42");
}

}  // namespace
}  // namespace corvena::testing

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RecorderScenario, ReplacedEnginesAreStoppedThreeQuartersOfASecondLater) {
  addMicrophone(audio::sim::kAlways);
  line("START mic " + path_);
  runFor(740ms);
  // Engine 1 was made with the recorder and replaced when the start reset the microphone.
  ASSERT_GE(world_->engines().size(), 2u);
  EXPECT_EQ(world_->engines()[0].stops, 0u);
  // The checks at 740 ms and 760 ms bracket the 750 ms delay: no stop before it, exactly one
  // after.
  runFor(20ms);
  EXPECT_EQ(world_->engines()[0].stops, 1u);
  // Engine 2 failed its format wait at 1.5 s and was replaced for the retry.
  runFor(1'500ms);  // 2,260 ms
  // Replaced at 1,500 ms, engine 2 is due to stop at 2,250 ms, 10 ms before this check. Engine 3
  // serves the retry, which is still waiting for its format, so it must not have been stopped.
  EXPECT_EQ(world_->engines()[1].stops, 1u);
  EXPECT_EQ(world_->engines()[2].stops, 0u);
}

}  // namespace
}  // namespace corvena::testing
