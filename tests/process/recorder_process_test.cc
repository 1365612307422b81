// The recorder binary driven through its standard input and output, as the host drives it.

#include "tests/process/child_process.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace corvena {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;

// gtest builds a fresh fixture for each test, so each one talks to a recorder process of its own
// and no state carries over from one test to the next.
class RecorderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ready line is consumed here, so the first line a test body reads answers something it
    // wrote itself. A fatal failure in SetUp keeps the body from running against a recorder that
    // did not start.
    const auto ready = recorder_.readLine();
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::parse(*ready), json({{"event", "ready"}, {"sourceHealthV2", true}}));
  }

  // Sends the lines, then two probes: one answered on the reading thread and one answered on
  // the control queue after all work queued before it. Returns what came before both answers.
  std::vector<json> answersTo(const std::string& lines) {
    // The probes are appended directly, so the caller's text must end in a newline; otherwise its
    // last command and SYSAUDIO_STATUS would become one line.
    recorder_.write(lines + "SYSAUDIO_STATUS\nSTOP\n");
    std::vector<json> events;
    bool statusSeen = false;
    bool doneSeen = false;
    // The two answers come from different threads and may arrive in either order, so the loop
    // waits for both flags. It also stops when no line comes, which the check after it turns into
    // a failure.
    while (!(statusSeen && doneSeen)) {
      const auto line = recorder_.readLine();
      if (!line) break;
      auto event = json::parse(*line);
      // The first event of each kind counts as the probe's answer; a repeat read before the loop
      // ends goes into the events and shows up as unexpected.
      if (event["event"] == "sysAudioStatus" && !statusSeen) {
        statusSeen = true;
      } else if (event["event"] == "done" && !doneSeen) {
        doneSeen = true;
      } else {
        events.push_back(event);
      }
    }
    // Without this check, a recorder that died early would return an empty vector and look like
    // one that stayed silent.
    EXPECT_TRUE(statusSeen && doneSeen);
    return events;
  }

  ChildProcess recorder_{CORVENA_RECORDER_PATH};
};

TEST_F(RecorderProcess, AnswersTheCommandsThatNeedNoSession) {
  const struct {
    std::string line;
    json answer;
  } cases[] = {
      {"STOP\n", {{"event", "done"}, {"path", ""}, {"duration", 0}}},
      {"STOP\r\n", {{"event", "done"}, {"path", ""}, {"duration", 0}}},
      {"CANCEL\n", {{"event", "state"}, {"recording", false}}},
      {"SYSAUDIO_REQUEST\n", {{"event", "sysAudioRequest"}, {"granted", true}}},
  };
  // One command at a time, with its answer read before the next is sent: the answers come from
  // different threads, and sent together they could change places.
  for (const auto& c : cases) {
    recorder_.write(c.line);
    const auto line = recorder_.readLine();
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(json::parse(*line), c.answer) << c.line;
  }
  recorder_.write("SYSAUDIO_STATUS\n");
  EXPECT_EQ(json::parse(*recorder_.readLine()), json({{"event", "sysAudioStatus"}, {"status", 0}}));
}

TEST_F(RecorderProcess, IgnoresInvalidAndOutOfStateCommandsSilently) {
  // Wrong case, unknown words, blank lines, missing arguments, commands that need a session,
  // malformed audio lines, a tab where a space belongs, and bytes that are not text.
  const std::string ignored =
      "stop\nStop\nFOO\n\n   \nSTART\nSTART mic\nPAUSE\nRESUME\nSWITCH\nMIC_ON\nMIC_OFF\n"
      "SYSAUDIO_ON\nSYSAUDIO_OFF\nMIC_REPAIR\nSYSAUDIO_REPAIR\nHEALTH_SCOPE\nHEALTH_SCOPE abc\n"
      "PCM 16000 \nPCM 16000 !!!!\nPCM_V2 -1 16000:AAAA\nPCM_V2 1 16000:\nPCM 16000 AAAA\n"
      "START\tmic /tmp/x.wav\n\x01\xff\xfe\n";
  // Silence is shown by the probes' answers arriving with nothing else before them, not by waiting
  // for a timeout.
  EXPECT_TRUE(answersTo(ignored).empty());
}

TEST_F(RecorderProcess, QuitEndsWithStatusZero) {
  recorder_.write("QUIT\n");
  EXPECT_EQ(recorder_.wait(), 0);
  EXPECT_FALSE(recorder_.readLine(1s));
}

TEST_F(RecorderProcess, EndOfInputEndsWithStatusZero) {
  // No QUIT is sent: the closed input alone must end the process, or a recorder would outlive its
  // host.
  recorder_.closeInput();
  EXPECT_EQ(recorder_.wait(), 0);
}

TEST_F(RecorderProcess, EventsFromDifferentThreadsStayWholeLinesAndEveryStopIsAnswered) {
  // STOP and CANCEL are answered on the control queue, SYSAUDIO_STATUS on the reading thread
  // and SYSAUDIO_REQUEST from the request's completion: their lines race for the output.
  constexpr int kRounds = 500;
  std::string burst;
  for (int i = 0; i < kRounds; ++i) burst += "STOP\nSYSAUDIO_STATUS\nCANCEL\nSYSAUDIO_REQUEST\n";
  // QUIT is handled on the control queue after every STOP and CANCEL before it.
  recorder_.write(burst + "QUIT\n");
  // Events from the control queue have a fixed order and are kept as a sequence; the others race
  // with them, so they are just counted.
  std::vector<std::string> controlAnswers;
  std::map<std::string, int> otherAnswers;
  // QUIT closes the output, which ends this loop.
  while (auto line = recorder_.readLine()) {
    const auto event = json::parse(*line);  // throws on an interleaved line
    const auto name = event.at("event").get<std::string>();
    if (name == "done" || name == "state") {
      controlAnswers.push_back(name);
    } else {
      ++otherAnswers[name];
    }
  }
  EXPECT_EQ(recorder_.wait(), 0);
  // The whole map is compared, so an event of any other name fails as well as a wrong count.
  EXPECT_EQ(otherAnswers, (std::map<std::string, int>{{"sysAudioStatus", kRounds},
                                                      {"sysAudioRequest", kRounds}}));
  // Each STOP answered once by "done", each CANCEL by "state", in the order they were sent.
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) expected.insert(expected.end(), {"done", "state"});
  EXPECT_EQ(controlAnswers, expected);
}

}  // namespace
}  // namespace corvena

namespace corvena {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;

// The recorder as a process on a simulated microphone named by a scenario file.
class RecorderProcessWithScenario : public ::testing::Test {
 protected:
  std::string writeScenario(const json& scenario) {
    const auto path = (dir_ / "scenario.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a recorder is started on it.
    std::ofstream(path) << scenario.dump();
    return path;
  }

  // The next event of that name, skipping the others; nothing when the output ends first.
  static std::optional<json> nextEventNamed(ChildProcess& recorder, const std::string& name) {
    // Skipped events are consumed: a later call cannot find them again.
    while (auto line = recorder.readLine()) {
      auto event = json::parse(*line);
      if (event["event"] == name) return event;
    }
    return std::nullopt;
  }

  // Must stay declared before the path below, which is initialised from it.
  testing::ScratchDirectory scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(RecorderProcessWithScenario, RecordsFromStartToDone) {
  const auto scenario = writeScenario(
      {{"devices",
        {{{"id", 1},
          {"uid", "sim-mic"},
          {"sampleRate", 44100},
          {"channels", 2},
          {"waveform", {{"kind", "tone"}, {"frequencyHz", 300}, {"amplitude", 0.4}}}}}},
       {"defaults", {{"input", 1}}}});
  ChildProcess recorder(CORVENA_RECORDER_PATH, {}, {"CORVENA_SIM_AUDIO_SCENARIO=" + scenario});
  ASSERT_TRUE(recorder.readLine());  // ready
  const auto wav = (dir_ / "a recording.wav").string();
  recorder.write("START mic " + wav + "\n");

  // Level, route and health events may come at any moment and are passed over. Any other event
  // ends the loop, so an error in place of the state fails the checks below instead of being
  // skipped.
  std::optional<json> state;
  while (auto line = recorder.readLine()) {
    auto event = json::parse(*line);
    if (event["event"] != "audioLevel" && event["event"] != "audioRoute" &&
        event["event"] != "sourceHealth") {
      state = event;
      break;
    }
  }
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["event"], "state");
  EXPECT_EQ((*state)["recording"], true);

  std::this_thread::sleep_for(1500ms);
  recorder.write("STOP\n");
  const auto done = nextEventNamed(recorder, "done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["path"], wav);
  // Loose bounds: this runs on the wall clock.
  EXPECT_GT((*done)["duration"].get<double>(), 1.0);
  EXPECT_LT((*done)["duration"].get<double>(), 3.0);
  // A 44-byte header, then 32,000 bytes per second whatever the device's own rate and channels:
  // 1.5 s makes 44 + 48,000 = 48,044 bytes.
  EXPECT_EQ(std::filesystem::file_size(wav),
            44u + static_cast<uint64_t>((*done)["duration"].get<double>() * 32'000));
  recorder.write("QUIT\n");
  EXPECT_EQ(recorder.wait(), 0);
}

TEST_F(RecorderProcessWithScenario,
       AMeetingFromAScenarioCapturesTheSpeakersAndSurvivesAFailedBuild) {
  // The count of 1 makes one build of the system tap fail, so a later attempt can succeed. The
  // microphone is silent and the speakers play a tone, which tells the two sources apart in the
  // file.
  const auto scenario = writeScenario(
      {{"devices",
        {{{"id", 1}, {"uid", "sim-mic"}, {"waveform", {{"kind", "silence"}}}},
         {{"id", 2},
          {"uid", "sim-speakers"},
          {"sampleRate", 48000},
          {"channels", 2},
          {"interleaved", true},
          {"waveform", {{"kind", "tone"}, {"frequencyHz", 1000}, {"amplitude", 0.4}}}}}},
       {"defaults", {{"input", 1}, {"output", 2}, {"systemOutput", 2}}},
       {"systemTap", {{"failStage", {{"stage", "ioproc_create"}, {"status", -3}, {"count", 1}}}}}});
  ChildProcess recorder(CORVENA_RECORDER_PATH, {}, {"CORVENA_SIM_AUDIO_SCENARIO=" + scenario});
  ASSERT_TRUE(recorder.readLine());  // ready
  const auto wav = (dir_ / "a meeting.wav").string();
  recorder.write("START meeting " + wav + "\n");

  std::vector<json> seen;
  while (auto line = recorder.readLine(20s)) {
    auto event = json::parse(*line);
    if (event["event"] == "audioLevel") continue;
    seen.push_back(event);
    // Capture of the speakers is confirmed by a later state event, so the failed attempt is
    // already among the events seen.
    if (event["event"] == "state" && event["systemAudioCaptured"] == true) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["upgraded"], true) << "system audio was not confirmed";
  // The order of the two conditions matters: operator[] on a const json needs the key to exist,
  // and "phase" is looked up after the event's name has matched.
  const auto failed = std::find_if(seen.begin(), seen.end(), [](const json& e) {
    return e["event"] == "systemAudioHealth" && e["phase"] == "attach_failed";
  });
  ASSERT_NE(failed, seen.end());
  EXPECT_EQ((*failed)["reason"], "ioproc_create");
  EXPECT_EQ((*failed)["errorCode"], -3);

  std::this_thread::sleep_for(1000ms);
  recorder.write("STOP\n");
  const auto done = nextEventNamed(recorder, "done");
  ASSERT_TRUE(done);
  // The microphone heard silence: whatever is loud in the file came from the speakers.
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int peak = 0;
  // Samples are 16-bit little-endian after the header. The low byte is masked because char may be
  // signed: bytes 0x34 0x12 give 0x1234. Widening to int before abs keeps -32768 from overflowing.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    peak = std::max(peak,
                    std::abs(int{static_cast<int16_t>((bytes[i + 1] << 8) | (bytes[i] & 0xff))}));
  }
  // An amplitude of 0.4 is about 13,100 of 32,767, so the limit leaves room for loss on the way
  // but not for silence.
  EXPECT_GT(peak, 8'000);
  recorder.write("QUIT\n");
  EXPECT_EQ(recorder.wait(), 0);
}

TEST_F(RecorderProcessWithScenario, BrokenScenarioFileIsReportedOnStandardError) {
  const auto scenario = (dir_ / "broken.json").string();
  std::ofstream(scenario) << "{ not json";
  ChildProcess recorder(CORVENA_RECORDER_PATH, {}, {"CORVENA_SIM_AUDIO_SCENARIO=" + scenario});
  // Not even the ready line appears, and status 2 sets this end apart from the 0 of a normal one.
  EXPECT_FALSE(recorder.readLine(2s));  // nothing on standard output
  EXPECT_EQ(recorder.wait(), 2);
}

TEST_F(RecorderProcessWithScenario, WithoutASoundServerTheStartFailsForWantOfAFormat) {
  // No scenario: the machine's sound server, here one that cannot be reached.
  ChildProcess recorder(CORVENA_RECORDER_PATH, {},
                        {"PULSE_SERVER=unix:" + (dir_ / "no-server").string()});
  // The recorder still reports ready: the sound server matters when a recording starts.
  ASSERT_TRUE(recorder.readLine());
  const auto wav = (dir_ / "none.wav").string();
  recorder.write("START mic " + wav + "\n");
  const auto line = recorder.readLine(10s);
  ASSERT_TRUE(line);
  const auto error = json::parse(*line);
  EXPECT_EQ(error["event"], "error");
  EXPECT_EQ(error["code"], "mic_format_invalid");
  // The start is tried twice before the error is sent, and no file is left at the path.
  EXPECT_EQ(error["attemptCount"], 2);
  EXPECT_FALSE(std::filesystem::exists(wav));
}

}  // namespace
}  // namespace corvena
