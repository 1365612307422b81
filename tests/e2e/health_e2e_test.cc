// Silent failures as a host sees them, from the recorder as a process on a private PulseAudio
// server: a suspended microphone, a sound server that stops answering for a while, and a muted
// sink that turns the system audio to digital silence. Everything runs on the wall clock of a
// possibly loaded machine: events and their order are checked, times only as wide bounds.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/e2e/recorder_on_server.h"

namespace corvena {
namespace {

using nlohmann::json;
using testing::BackgroundProgram;
using testing::PulseServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HealthEndToEnd : public testing::RecorderOnServer {
 protected:
  void TearDown() override {
    if (stopped_) ::kill(server_->pid(), SIGCONT);
    player_.reset();
    RecorderOnServer::TearDown();
  }

  static std::function<bool(const json&)> health(const std::string& source,
                                                 const std::string& kind) {
    return [source, kind](const json& e) {
      return e["event"] == "sourceHealth" && e["source"] == source && e["healthEvent"] == kind;
    };
  }
  static std::function<bool(const json&)> systemPhase(const std::string& phase) {
    return
        [phase](const json& e) { return e["event"] == "systemAudioHealth" && e["phase"] == phase; };
  }
  static std::function<bool(const json&)> named(const std::string& name) {
    return [name](const json& e) { return e["event"] == name; };
  }

  // Stops the session and checks that the file is a whole WAV of the duration "done" reports.
  void stopWithWholeFile() {
    const auto [done, wall] = stopSession();
    EXPECT_GT(done.value("duration", 0.0), 1.0);
    expectWholeFileOf(done);
  }

  // Plays a tone into the speakers until the test ends.
  void playToneIntoSpeakers(double seconds) {
    const std::string path = server_->directory() + "/tone.wav";
    const auto tone = testing::sineTone(1000, 0.3, seconds);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(file);
    player_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=speakers", path},
        server_->environment());
  }

  std::unique_ptr<BackgroundProgram> player_;
  bool stopped_ = false;
};

// The daemon stops a suspended source; PipeWire ignores a suspension while the source is in use,
// so the fixture cuts the source's links instead. Either way the stream stays up and silent.
TEST_F(HealthEndToEnd, ASuspendedMicrophoneIsReportedStalledAndRebuiltWhileTheFileKeepsGrowing) {
  startSession("mic");
  ASSERT_TRUE(next(health("microphone", "source_health_armed")));
  ASSERT_TRUE(server_->suspendSource("mic", true));
  const auto fault = next(health("microphone", "source_health_fault"), 15s);
  ASSERT_TRUE(fault) << "no stall reported for the suspended microphone";
  EXPECT_EQ((*fault)["reason"], "callback_stalled");
  EXPECT_EQ((*fault)["action"], "repair");
  const auto recovering = next(
      [](const json& e) {
        return e["event"] == "state" && e["captureState"] == "recovering_device";
      },
      15s);
  ASSERT_TRUE(recovering) << "the stalled microphone was not rebuilt";
  // The timeline runs on while the microphone is away, so the heartbeat sees no stall.
  const auto sizeBefore = std::filesystem::file_size(wavPath_);
  std::this_thread::sleep_for(3s);
  EXPECT_GT(std::filesystem::file_size(wavPath_), sizeBefore + 16'000);  // more than 0.5 s
  EXPECT_FALSE(
      next([](const json& e) { return e["event"] == "warn" && e["code"] == "audio_stalled"; }, 1s));
  ASSERT_TRUE(server_->suspendSource("mic", false));
  std::this_thread::sleep_for(1s);
  stopWithWholeFile();
}

TEST_F(HealthEndToEnd, AServerThatStopsAnsweringForSecondsIsReportedAndTheSessionSurvivesIt) {
  startSession("mic");
  ASSERT_TRUE(next(health("microphone", "source_health_armed")));
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  stopped_ = true;
  const auto fault = next(health("microphone", "source_health_fault"), 15s);
  std::this_thread::sleep_for(1s);
  ::kill(server_->pid(), SIGCONT);
  stopped_ = false;
  ASSERT_TRUE(fault) << "no stall reported while the server was stopped";
  EXPECT_EQ((*fault)["reason"], "callback_stalled");
  std::this_thread::sleep_for(2s);
  stopWithWholeFile();
  // The recorder still answers.
  recorder_->write("QUIT\n");
  EXPECT_EQ(recorder_->wait(), 0);
}

TEST_F(HealthEndToEnd, AMutedSinkTurnsTheSystemAudioSilentAndThatIsReportedNotRepaired) {
  playToneIntoSpeakers(90);
  startSession("meeting");
  ASSERT_TRUE(next(systemPhase("link_ready"), 20s));
  ASSERT_TRUE(next(systemPhase("signal"), 20s)) << "the tone never reached the tap";
  ASSERT_EQ(server_->pactl({"set-sink-mute", "speakers", "1"}).status, 0);
  const auto muted = Clock::now();
  const auto suspected = next(systemPhase("suspected"), 60s);
  ASSERT_TRUE(suspected) << "thirty seconds of a muted sink were not reported";
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - muted).count(), 29.0);
  EXPECT_EQ((*suspected)["reason"], "suspected_silence");
  const auto risk = next(health("system_audio", "source_signal_risk"), 5s);
  ASSERT_TRUE(risk);
  EXPECT_EQ((*risk)["reason"], "sustained_zero");
  for (const auto& e : seen_) {
    EXPECT_FALSE(e["event"] == "systemAudioHealth" && e["phase"] == "repair_started") << e.dump();
  }
  stopWithWholeFile();
}

}  // namespace
}  // namespace corvena
