// A session whose microphone audio comes from the host as "PCM_V2" lines, on the simulated
// runtime: what reaches the file, sample for sample, through repairs, pauses and the budget.

#include "recorder/microphone/external_mic_pcm.h"
#include "recorder/output/wav_writer.h"
#include "tests/sim/recorder_scenario.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/pcm_lines.h"

#include <cmath>
#include <numbers>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlockFrames = 320;  // 20 ms of the recording

// The report's kind, under whichever key the health channel writes it.
std::string healthKind(const Event& event) {
  if (event.contains("healthEvent")) return event["healthEvent"].get<std::string>();
  return event.value("kind", "");
}

class ExternalMicSession : public RecorderScenario {
 protected:
  // Starts a session on the host's microphone at `path`; the epoch its "state" announced.
  uint64_t startExternal(const std::string& path) {
    const size_t before = events_.named("state").size();
    line("START external " + path);
    runFor(0ms);
    const auto states = events_.named("state");
    EXPECT_EQ(states.size(), before + 1);
    return states.empty() ? 0 : states.back().event["externalEpoch"].get<uint64_t>();
  }

  Event lastState() const { return events_.named("state").back().event; }

  // The session's answers: every event but the level meter's, the route reports and the
  // source-health reports.
  std::vector<Event> answers() const {
    std::vector<Event> found;
    for (const auto& e : events_.lifecycle()) {
      if (e.event["event"] != "sourceHealth") found.push_back(e.event);
    }
    return found;
  }

  // 20 ms of a 440 Hz tone at 48 kHz, continuing where block `index - 1` ended.
  static std::vector<int16_t> toneBlock(int index, size_t frames = 960, double rate = 48'000) {
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(static_cast<size_t>(index) * frames + i) / rate;
      samples[i] =
          static_cast<int16_t>(std::lround(8'000 * std::sin(2 * std::numbers::pi * 440 * t)));
    }
    return samples;
  }
  // A block no tone block contains: the mark of audio that must never reach the file.
  static std::vector<int16_t> markerBlock() { return std::vector<int16_t>(960, 12'345); }

  // What a block becomes in the file.
  static std::vector<int16_t> recorded(const std::vector<int16_t>& block, double rate = 48'000) {
    std::vector<float> input(block.size());
    for (size_t i = 0; i < block.size(); ++i) input[i] = static_cast<float>(block[i]) / 32'768.0f;
    std::vector<int16_t> out;
    for (const float sample : recorder::resampleExternalMicBlock(input, rate)) {
      out.push_back(recorder::floatToPcm16(sample));
    }
    return out;
  }

  void send(uint64_t epoch, const std::vector<int16_t>& block, const std::string& rate = "48000") {
    line(pcmV2Line(epoch, rate, block));
  }
  // One tone block every 20 ms, numbered from `first`; returns what they add to the file.
  std::vector<int16_t> sendTone(uint64_t epoch, int first, int count) {
    std::vector<int16_t> expected;
    for (int i = first; i < first + count; ++i) {
      send(epoch, toneBlock(i));
      const auto block = recorded(toneBlock(i));
      expected.insert(expected.end(), block.begin(), block.end());
      runFor(20ms);
    }
    return expected;
  }

  std::vector<Event> health(const std::string& kind) const {
    std::vector<Event> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (healthKind(e.event) == kind) found.push_back(e.event);
    }
    return found;
  }
  // The microphone's reports only (with system audio on, its source reports too).
  std::vector<Event> micHealth(const std::string& kind) const {
    std::vector<Event> found;
    for (const auto& e : health(kind)) {
      if (e["source"] == "microphone") found.push_back(e);
    }
    return found;
  }

  // Stops the session; the "done" event.
  Event stopSession() {
    line("STOP");
    runFor(0ms);
    return events_.named("done").back().event;
  }

  // Silent speakers as the default output, so system audio can be switched on (and with it the
  // microphone off) without changing what the file holds.
  void addSilentSpeakers() {
    audio::sim::SimDevice speakers;
    speakers.id = 2;
    speakers.uid = "sim-speakers";
    speakers.waveform = audio::sim::Waveform::silence();
    world_->addDevice(speakers);
    world_->setDefaultDevice(audio::DefaultDeviceRole::output, 2);
    world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, 2);
  }

  // A host that sends tone blocks `first`, `first` + 1, ... every 20 ms, each tagged with the
  // epoch of the latest "state", for `count` blocks; the index of the block whose arrival made
  // the microphone active again, or -1.
  int sendFollowingTheEpoch(int first, int count) {
    int taken = -1;
    for (int i = first; i < first + count; ++i) {
      const bool wasActive = lastState()["captureState"] == "active";
      send(lastState()["externalEpoch"].get<uint64_t>(), toneBlock(i));
      runFor(20ms);
      if (!wasActive && taken < 0 && lastState()["captureState"] == "active") taken = i;
    }
    return taken;
  }

  // The file ends with tone blocks `from` to `to` (exclusive) and keeps the wall clock up to
  // `stopMs` to within two 20 ms blocks.
  void expectToneTailOnTheWallClock(int from, int to, uint64_t stopMs) {
    std::vector<int16_t> tail;
    for (int i = from; i < to; ++i) append(tail, recorded(toneBlock(i)));
    const auto samples = samplesOf(path_);
    ASSERT_GE(samples.size(), tail.size());
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), samples.end() - static_cast<long>(tail.size())));
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(stopMs) * 16,
                2.0 * kBlockFrames);
  }

  static void append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }
};

TEST_F(ExternalMicSession, RecordsTheHostsBlocksFromTheFirstOneWithoutOpeningAMicrophone) {
  // The world has no input device at all.
  const uint64_t epoch = startExternal(path_);
  const auto state = lastState();
  EXPECT_EQ(state["captureBackend"], "renderer_media_stream");
  EXPECT_EQ(state["captureState"], "active");
  EXPECT_EQ(state["micCaptured"], true);
  EXPECT_EQ(state["requestedMode"], "mic");
  EXPECT_EQ(state["recording"], true);
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 1);

  auto expected = sendTone(epoch, 0, 3);
  // Other rates and lengths, each resampled on its own.
  const auto cd = toneBlock(0, 882, 44'100);
  send(epoch, cd, "44100");
  append(expected, recorded(cd, 44'100));
  const auto narrow = toneBlock(0, 100, 8'000);
  send(epoch, narrow, "8000");
  append(expected, recorded(narrow, 8'000));
  line(pcmLine("16000", std::vector<int16_t>{-20'000}));  // legacy form, no health scope set
  append(expected, recorded({-20'000}, 16'000));

  const auto done = stopSession();
  EXPECT_EQ(done["path"], path_);
  EXPECT_DOUBLE_EQ(done["duration"].get<double>(), static_cast<double>(expected.size()) / 16'000);
  EXPECT_EQ(samplesOf(path_), expected);
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 0);
  EXPECT_FALSE(events_.named("audioLevel").empty());
}

TEST_F(ExternalMicSession, StartsOnlyWithAPathAndWhenNothingRecords) {
  line("START external");
  runFor(0ms);
  EXPECT_TRUE(events_.events.empty());
  startExternal(path_);
  line("START external " + (dir_ / "second.wav").string());
  line("START mic " + (dir_ / "third.wav").string());
  runFor(1s);
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second.wav"));

  line("STOP");
  line("START external " + (dir_ / "missing" / "x.wav").string());
  runFor(0ms);
  EXPECT_EQ(
      events_.events.back().event,
      (Event{{"event", "error"},
             {"message", "cannot create recording file \u2014 disk full or path not writable"}}));
}

// Each block is dropped without a word and the file stays empty; the same session then takes a
// good block, so nothing else was refusing.
TEST_F(ExternalMicSession, RefusesBadBlocksSilently) {
  const auto good = toneBlock(0);
  const struct {
    std::string name;
    std::function<void(uint64_t epoch)> refused;
  } cases[] = {
      {"rate below 8 kHz", [&](uint64_t e) { send(e, good, "7999.99"); }},
      {"rate above 192 kHz", [&](uint64_t e) { send(e, good, "192000.5"); }},
      {"NaN rate", [&](uint64_t e) { send(e, good, "nan"); }},
      {"infinite rate", [&](uint64_t e) { send(e, good, "inf"); }},
      {"negative rate", [&](uint64_t e) { send(e, good, "-48000"); }},
      {"odd byte count", [&](uint64_t e) { line("PCM_V2 " + std::to_string(e) + " 48000:AAAA"); }},
      {"empty payload",
       [&](uint64_t e) { program_.controller().appendExternalMicPCM({}, 48'000, e); }},
      {"older epoch", [&](uint64_t e) { send(e - 1, good); }},
      {"newer epoch", [&](uint64_t e) { send(e + 1, good); }},
      {"paused",
       [&](uint64_t e) {
         line("PAUSE");
         send(e, good);
         line("RESUME");
       }},
  };
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / ("case" + std::to_string(session++) + ".wav")).string();
    const uint64_t epoch = startExternal(path);
    const size_t eventsBefore = events_.events.size();
    c.refused(epoch);
    runFor(100ms);
    for (size_t i = eventsBefore; i < events_.events.size(); ++i) {
      const auto& e = events_.events[i].event;
      EXPECT_TRUE(e["event"] == "state" || e["event"] == "sourceHealth") << e.dump();
    }
    EXPECT_TRUE(samplesOf(path).empty());
    send(epoch, good);
    stopSession();
    EXPECT_EQ(samplesOf(path), recorded(good));
  }
}

TEST_F(ExternalMicSession, RefusesBlocksOutsideAnExternalRecording) {
  const auto good = toneBlock(0);
  send(0, good);  // nothing records
  line(pcmLine("48000", good));
  runFor(100ms);
  EXPECT_TRUE(events_.events.empty());

  // A microphone session does not take the host's blocks.
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  const uint64_t epoch = lastState()["externalEpoch"].get<uint64_t>();
  const size_t micSamples = samplesOf(path_).size();
  send(epoch, good);
  runFor(0ms);
  EXPECT_EQ(samplesOf(path_).size(), micSamples);
  stopSession();
}

TEST_F(ExternalMicSession, RatesAtBothEndsOfTheRangeAreTaken) {
  const uint64_t epoch = startExternal(path_);
  const std::vector<int16_t> block{100, -200, 300, -400,  500,  -600,
                                   700, -800, 900, -1000, 1100, -1200};
  send(epoch, block, "8000");
  send(epoch, block, "192000");
  auto expected = recorded(block, 8'000);
  append(expected, recorded(block, 192'000));
  stopSession();
  EXPECT_EQ(samplesOf(path_), expected);
  EXPECT_EQ(recorded(block, 192'000).size(), 1u);
}

TEST_F(ExternalMicSession, LegacyBlocksAreRefusedOnceAHealthScopeIsSet) {
  line("HEALTH_SCOPE host-7");
  const uint64_t epoch = startExternal(path_);
  EXPECT_EQ(lastState()["healthSessionId"], "host-7");
  line(pcmLine("48000", toneBlock(0)));
  send(epoch, toneBlock(1));
  stopSession();
  EXPECT_EQ(samplesOf(path_), recorded(toneBlock(1)));
}

// The host stops sending; a repair moves the epoch; the write clock fills the timeline with
// silence while blocks of the old epoch keep arriving and are refused; the first block of the
// new epoch lands right after the silence and the repair completes.
TEST_F(ExternalMicSession, ARepairFillsTheTimelineAndTheNewEpochTakesItOver) {
  const uint64_t epoch = startExternal(path_);
  auto expected = sendTone(epoch, 0, 50);  // one second
  runFor(1s);                              // the host falls silent
  EXPECT_EQ(samplesOf(path_).size(), 50 * kBlockFrames);

  line("MIC_REPAIR");
  runFor(0ms);
  const uint64_t repairMs = nowMs();
  auto state = lastState();
  EXPECT_EQ(state["externalEpoch"], epoch + 1);
  EXPECT_EQ(state["captureState"], "recovering_device");
  EXPECT_EQ(state["micCaptured"], false);
  ASSERT_EQ(health("source_repair_attempt_started").size(), 1u);
  ASSERT_EQ(health("external_microphone_repair").size(), 1u);
  EXPECT_EQ(health("external_microphone_repair")[0]["source"], "microphone");

  // The old stream keeps talking: every 20 ms for 500 ms, none of it recorded.
  runFor(10ms);
  for (int i = 0; i < 25; ++i) {
    send(epoch, markerBlock());
    runFor(20ms);
  }
  // The clock wrote one silent block for every 20 ms since the host's last block arrived
  // (980 ms), the second of silence before the repair included: 76 blocks up to 2,500 ms.
  EXPECT_EQ(samplesOf(path_).size(), 126 * kBlockFrames);
  append(expected, std::vector<int16_t>(76 * kBlockFrames, 0));

  // 510 ms after the repair: the clock's next block is due at 520 ms, so no gap is left.
  send(epoch + 1, toneBlock(50));
  append(expected, recorded(toneBlock(50)));
  runFor(0ms);
  EXPECT_EQ(samplesOf(path_).size(), 127 * kBlockFrames);
  const auto finished = health("source_repair_attempt_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["reason"], "first_commit");
  EXPECT_EQ(finished[0]["outcome"], "link_restored_signal_unverified");
  state = lastState();
  EXPECT_EQ(state["captureState"], "active");
  EXPECT_EQ(state["micCaptured"], true);
  EXPECT_EQ(state["externalEpoch"], epoch + 1);

  // After the repair the old epoch stays refused and the clock writes nothing more.
  send(epoch, markerBlock());
  append(expected, sendTone(epoch + 1, 51, 5));
  runFor(2s);
  stopSession();
  EXPECT_EQ(samplesOf(path_), expected);
  // The level meter follows the new epoch.
  const auto levels = events_.named("audioLevel");
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(levels.back().atMs, repairMs + 500);
}

TEST_F(ExternalMicSession, AHostThatStopsSendingIsRepairedByTheStallCheck) {
  const uint64_t epoch = startExternal(path_);
  auto expected = sendTone(epoch, 0, 50);  // one second, then the host falls silent
  runFor(3'100ms);

  // The health monitor finds no block for 3 s, reports the stall and begins a repair.
  const auto faults = health("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["reason"], "callback_stalled");
  const auto repairs = health("external_microphone_repair");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["reason"], "callback_stalled");
  const auto states = events_.named("state");
  const auto repairState = states.back();
  EXPECT_EQ(repairState.event["externalEpoch"], epoch + 1);
  EXPECT_EQ(repairState.event["captureState"], "recovering_device");
  // The monitor's first tick at least 3 s after the last block.
  EXPECT_EQ(repairState.atMs, 4'000u);

  // The silence runs from where the host's last block ended (1,000 ms), not from the repair:
  // the clock catches up on the seconds before the stall was noticed, and a block of the new
  // epoch sent 510 ms after the repair follows the silence directly.
  runFor(std::chrono::milliseconds(repairState.atMs + 510 - nowMs()));
  const size_t silentFrames = samplesOf(path_).size() - expected.size();
  EXPECT_EQ(silentFrames, ((repairState.atMs + 510 - 1'000) / 20 + 1) * kBlockFrames);
  append(expected, std::vector<int16_t>(silentFrames, 0));
  send(epoch + 1, toneBlock(50));
  append(expected, recorded(toneBlock(50)));
  runFor(0ms);
  EXPECT_EQ(lastState()["captureState"], "active");
  ASSERT_EQ(health("source_repair_attempt_finished").size(), 1u);
  EXPECT_EQ(health("source_repair_attempt_finished")[0]["reason"], "first_commit");
  stopSession();
  EXPECT_EQ(samplesOf(path_), expected);
}

// The session's timeline goes on from the START and from every RESUME, so a host that sends
// nothing from then on is filled from that moment, not from when its stall was noticed.
TEST_F(ExternalMicSession, AHostSilentFromTheStartOrFromAResumeIsFilledFromThatMoment) {
  struct Case {
    const char* name;
    bool pauseFirst;
  };
  for (const Case c : {Case{"silent from the start", false}, Case{"silent after resume", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / (std::string(c.name) + ".wav")).string();
    const size_t doneBefore = events_.named("done").size();
    const uint64_t epoch = startExternal(path);
    size_t recordedFrames = 0;
    uint64_t timelineFromMs = nowMs();
    if (c.pauseFirst) {
      recordedFrames = sendTone(epoch, 0, 50).size();
      line("PAUSE");
      runFor(2'500ms);  // the host stops sending while paused
      line("RESUME");
      runFor(0ms);
      timelineFromMs = nowMs();
    }
    runFor(4'500ms);
    const auto faults = health("source_health_fault");
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.back()["reason"], "callback_stalled");
    EXPECT_EQ(lastState()["captureState"], "recovering_device");
    const uint64_t stopMs = nowMs();
    line("STOP");
    runFor(0ms);
    ASSERT_EQ(events_.named("done").size(), doneBefore + 1);
    // Everything from that moment to the stop, within a block of the write clock.
    const size_t filled = samplesOf(path).size() - recordedFrames;
    const size_t owed = (stopMs - timelineFromMs) * 16;
    EXPECT_GE(filled + kBlockFrames, owed);
    EXPECT_LE(filled, owed + kBlockFrames);
  }
}

TEST_F(ExternalMicSession, PauseEndsARepairInFlightAndResumeBeginsANewOne) {
  const uint64_t epoch = startExternal(path_);
  auto expected = sendTone(epoch, 0, 10);
  line("MIC_REPAIR");
  runFor(0ms);
  ASSERT_EQ(lastState()["externalEpoch"], epoch + 1);

  line("PAUSE");
  runFor(0ms);
  const auto cancelled = health("source_repair_attempt_finished");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["reason"], "paused");
  EXPECT_EQ(cancelled[0]["outcome"], "cancelled");
  EXPECT_EQ(lastState()["paused"], true);
  EXPECT_EQ(lastState()["externalEpoch"], epoch + 2);
  // Nothing is written while paused: not the host's blocks, not the clock's silence.
  const size_t atPause = samplesOf(path_).size();
  send(epoch + 1, markerBlock());
  send(epoch + 2, markerBlock());
  runFor(1s);
  EXPECT_EQ(samplesOf(path_).size(), atPause);
  append(expected, std::vector<int16_t>(atPause - expected.size(), 0));

  line("RESUME");
  runFor(0ms);
  EXPECT_EQ(health("source_repair_attempt_started").size(), 2u);
  const auto state = lastState();
  EXPECT_EQ(state["paused"], false);
  EXPECT_EQ(state["externalEpoch"], epoch + 3);
  EXPECT_EQ(state["captureState"], "recovering_device");
  runFor(110ms);  // five silent blocks, the sixth due at 120 ms
  send(epoch + 2, markerBlock());
  send(epoch + 3, toneBlock(10));
  append(expected, std::vector<int16_t>(5 * kBlockFrames, 0));
  append(expected, recorded(toneBlock(10)));
  runFor(0ms);
  EXPECT_EQ(lastState()["captureState"], "active");
  stopSession();
  EXPECT_EQ(samplesOf(path_), expected);
}

// Two repairs fit into a minute; the third is refused, the microphone is reported failed and
// the timeline runs on in silence; a resume retries once the budget allows it, not before.
TEST_F(ExternalMicSession, TheBudgetRefusesAThirdRepairWithinAMinuteAndResumeRetriesWhenDue) {
  uint64_t epoch = startExternal(path_);
  sendTone(epoch, 0, 5);
  const uint64_t firstRepairMs = nowMs();
  for (int repair = 0; repair < 2; ++repair) {
    line("MIC_REPAIR");
    runFor(0ms);
    ++epoch;
    sendTone(epoch, 5, 2);
    ASSERT_EQ(lastState()["captureState"], "active");
  }
  ASSERT_EQ(health("source_repair_attempt_finished").size(), 2u);

  line("MIC_REPAIR");
  runFor(0ms);
  const auto backoff = health("source_repair_backoff");
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_EQ(backoff[0]["reason"], "budget_exhausted");
  EXPECT_EQ(health("source_repair_attempt_started").size(), 2u);
  auto state = lastState();
  EXPECT_EQ(state["captureState"], "capture_recovery_failed");
  EXPECT_EQ(state["micCaptured"], false);
  EXPECT_EQ(state["externalEpoch"], epoch);

  // No block is taken without a repair in flight, yet the file keeps growing with silence.
  const size_t atRefusal = samplesOf(path_).size();
  for (int i = 0; i < 50; ++i) {
    send(epoch, markerBlock());
    runFor(20ms);
  }
  // The clock goes on from the arrival of the last block taken, one block before the refusal.
  auto samples = samplesOf(path_);
  ASSERT_EQ(samples.size(), atRefusal + 51 * kBlockFrames);
  EXPECT_EQ(std::count(samples.begin() + static_cast<long>(atRefusal), samples.end(), 0),
            static_cast<long>(51 * kBlockFrames));
  line("MIC_REPAIR");  // only a working microphone is repaired on request
  runFor(0ms);
  EXPECT_EQ(health("source_repair_backoff").size(), 1u);

  // Too early: the first admission leaves the window 60 s after it.
  line("PAUSE");
  line("RESUME");
  runFor(0ms);
  EXPECT_EQ(lastState()["captureState"], "capture_recovery_failed");
  EXPECT_EQ(health("source_repair_attempt_started").size(), 2u);

  runFor(std::chrono::milliseconds(firstRepairMs + 59'500 - nowMs()));
  line("PAUSE");
  runFor(1s);
  line("RESUME");
  runFor(0ms);
  EXPECT_EQ(health("source_repair_attempt_started").size(), 3u);
  state = lastState();
  EXPECT_EQ(state["captureState"], "recovering_device");
  EXPECT_EQ(state["externalEpoch"], epoch + 1);
  send(epoch + 1, toneBlock(7));
  runFor(0ms);
  EXPECT_EQ(lastState()["captureState"], "active");
  stopSession();
  samples = samplesOf(path_);
  const auto last = recorded(toneBlock(7));
  ASSERT_GE(samples.size(), last.size());
  EXPECT_TRUE(std::equal(last.begin(), last.end(), samples.end() - static_cast<long>(last.size())));
  EXPECT_EQ(std::count(samples.begin(), samples.end(), recorded(markerBlock())[0]), 0);
}

TEST_F(ExternalMicSession, ASessionStoppedDuringARepairLeavesTheNextOneUntouched) {
  uint64_t epoch = startExternal(path_);
  sendTone(epoch, 0, 5);
  line("MIC_REPAIR");
  runFor(0ms);
  stopSession();

  const std::string next = (dir_ / "next.wav").string();
  const size_t startedAt = events_.events.size();
  epoch = startExternal(next);
  EXPECT_EQ(lastState()["captureState"], "active");
  auto expected = sendTone(epoch, 0, 5);
  // The first blocks are plain blocks: no repair is reported finished by them, and the
  // session's state does not change.
  size_t states = 0;
  for (size_t i = startedAt; i < events_.events.size(); ++i) {
    const auto& e = events_.events[i].event;
    if (e["event"] == "state") ++states;
    EXPECT_FALSE(e["event"] == "sourceHealth" && healthKind(e) == "source_repair_attempt_finished");
  }
  EXPECT_EQ(states, 1u);
  const size_t reports = health("source_repair_attempt_finished").size();
  line("MIC_REPAIR");
  runFor(0ms);
  EXPECT_EQ(lastState()["externalEpoch"], epoch + 1);
  EXPECT_EQ(health("source_repair_attempt_started").size(), 2u);
  EXPECT_EQ(health("source_repair_attempt_finished").size(), reports);
  append(expected, sendTone(epoch + 1, 5, 5));
  stopSession();
  EXPECT_EQ(samplesOf(next), expected);
}

TEST_F(ExternalMicSession, AWriteFailureEndsTheSessionOnceWithAWarning) {
  const struct {
    std::string name;
    bool duringRepair;
  } cases[] = {{"recording", false}, {"first block of a repair", true}};
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / ("fail" + std::to_string(session++) + ".wav")).string();
    const size_t eventsBefore = events_.events.size();
    {
      // Room for three blocks and a little more.
      FileSizeLimit limit(44 + 2 * (3 * kBlockFrames + 100));
      uint64_t epoch = startExternal(path);
      sendTone(epoch, 0, 3);
      if (c.duringRepair) {
        line("MIC_REPAIR");
        runFor(0ms);
        ++epoch;
      }
      send(epoch, toneBlock(3));  // before the clock's first silent block is due
      runFor(0ms);
    }
    std::vector<Event> ended;
    for (size_t i = eventsBefore; i < events_.events.size(); ++i) {
      const auto& e = events_.events[i].event;
      if (e["event"] == "warn" || e["event"] == "done") ended.push_back(e);
      if (e["event"] == "sourceHealth" && healthKind(e) == "source_repair_attempt_finished")
        ended.push_back(e);
    }
    std::vector<std::string> names;
    for (const auto& e : ended) names.push_back(e["event"].get<std::string>());
    if (c.duringRepair) {
      ASSERT_EQ(names, (std::vector<std::string>{"sourceHealth", "warn", "done"}));
      EXPECT_EQ(ended[0]["reason"], "not_available");
      EXPECT_EQ(ended[0]["outcome"], "failed");
    } else {
      ASSERT_EQ(names, (std::vector<std::string>{"warn", "done"}));
    }
    EXPECT_EQ(ended[names.size() - 2]["code"], "write_failed");
    EXPECT_EQ(ended.back()["reason"], "write_failed");
  }
}

// A repair that gets no block of its epoch for ten seconds is given up and begun again at once,
// under a new epoch; the timeline runs on with silence and the new epoch's first block follows it.
TEST_F(ExternalMicSession, ARepairThatGetsNoBlockForTenSecondsIsBegunAgainUnderANewEpoch) {
  const uint64_t epoch = startExternal(path_);
  auto expected = sendTone(epoch, 0, 50);
  line("MIC_REPAIR");
  runFor(0ms);
  const uint64_t repairMs = nowMs();
  ASSERT_EQ(lastState()["externalEpoch"], epoch + 1);
  runFor(9'500ms);
  EXPECT_TRUE(health("source_repair_attempt_finished").empty());
  runFor(2'000ms);

  std::vector<TimedEvent> finished;
  for (const auto& e : events_.named("sourceHealth")) {
    if (healthKind(e.event) == "source_repair_attempt_finished") finished.push_back(e);
  }
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].event["reason"], "first_frame_timeout");
  EXPECT_EQ(finished[0].event["outcome"], "failed");
  // Ten seconds from the health's restart for the repair, which the monitor makes on its first
  // tick after the new epoch.
  EXPECT_GE(finished[0].atMs, repairMs + 10'000);
  EXPECT_LE(finished[0].atMs, repairMs + 11'000);
  ASSERT_EQ(health("source_repair_attempt_started").size(), 2u);
  const auto state = lastState();
  EXPECT_EQ(state["captureState"], "recovering_device");
  const uint64_t renewed = state["externalEpoch"].get<uint64_t>();
  EXPECT_GT(renewed, epoch + 1);

  // The given-up epoch is refused; the new one's first block ends the repair.
  send(epoch + 1, markerBlock());
  runFor(0ms);
  const size_t beforeBlock = samplesOf(path_).size();
  send(renewed, toneBlock(50));
  runFor(0ms);
  EXPECT_EQ(lastState()["captureState"], "active");
  append(expected, std::vector<int16_t>(beforeBlock - expected.size(), 0));
  append(expected, recorded(toneBlock(50)));
  const uint64_t stopMs = nowMs();
  stopSession();
  const auto samples = samplesOf(path_);
  EXPECT_EQ(samples, expected);
  // The silence reaches from the last block to the wall clock, to within one clock block.
  const double wallFrames = static_cast<double>(stopMs) * 16;
  EXPECT_NEAR(static_cast<double>(samples.size()), wallFrames, 2.0 * kBlockFrames);
}

// Switching the microphone off while a repair waits for the host's first block ends that repair
// and retires its epoch; switching it on again begins a new repair, whose epoch the host's
// blocks are then recorded under.
TEST_F(ExternalMicSession, AMicrophoneSwitchedOffAndOnDuringARepairIsRepairedAgain) {
  addSilentSpeakers();
  const uint64_t epoch = startExternal(path_);
  line("SYSAUDIO_ON");  // so the microphone may be switched off
  sendTone(epoch, 0, 50);
  runFor(3'500ms);  // the host has fallen silent; the stall check begins a repair
  ASSERT_EQ(lastState()["captureState"], "recovering_device");
  ASSERT_EQ(lastState()["externalEpoch"], epoch + 1);

  line("MIC_OFF");
  runFor(300ms);
  const auto cancelled = micHealth("source_repair_attempt_finished");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["reason"], "source_disabled");
  EXPECT_EQ(cancelled[0]["outcome"], "cancelled");
  line("MIC_ON");

  const int taken = sendFollowingTheEpoch(50, 150);
  ASSERT_GE(taken, 50) << "no block was taken after the microphone came back";
  // The monitor begins the repair on its next run, the host's next block ends it.
  EXPECT_LE((taken - 50) * 20, 1'100);
  EXPECT_EQ(micHealth("source_repair_attempt_started").size(), 2u);
  const uint64_t stopMs = nowMs();
  stopSession();
  expectToneTailOnTheWallClock(taken, 200, stopMs);
}

// A host that stops sending while the microphone is off: the timeline runs on with the clock
// from where the last block ended, no repair is counted for the switched-off microphone, and
// switching it on begins one that the host's blocks end.
TEST_F(ExternalMicSession, AHostThatStopsSendingWhileTheMicrophoneIsOffLeavesTheTimelineRunning) {
  addSilentSpeakers();
  const uint64_t epoch = startExternal(path_);
  line("SYSAUDIO_ON");
  runFor(0ms);
  line("MIC_OFF");
  sendTone(epoch, 0, 100);
  runFor(6s);

  const auto faults = micHealth("source_health_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["reason"], "callback_stalled");
  EXPECT_TRUE(micHealth("source_repair_attempt_started").empty());
  EXPECT_TRUE(warnings("audio_stalled").empty());
  EXPECT_NEAR(static_cast<double>(samplesOf(path_).size()), static_cast<double>(nowMs()) * 16,
              2.0 * kBlockFrames);

  line("MIC_ON");
  const int taken = sendFollowingTheEpoch(100, 100);
  ASSERT_GE(taken, 100);
  EXPECT_LE((taken - 100) * 20, 1'100);
  EXPECT_EQ(micHealth("source_repair_attempt_started").size(), 1u);
  const uint64_t stopMs = nowMs();
  stopSession();
  expectToneTailOnTheWallClock(taken, 200, stopMs);
}

}  // namespace
}  // namespace corvena::testing
