// Meeting detection of the recorder as a process on a private PulseAudio server: a stand-in
// meeting application (the server's own recorder copied under the name zoom) is announced when
// it opens the microphone and its end reported after the grace; a level meter, a capture of
// the speakers and the recorder's own session never are; a browser started by a chat
// application is the browser; two applications starting together are one meeting. Everything
// runs on the wall clock of a possibly loaded machine: events and their order are checked,
// times only as wide bounds.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "tests/e2e/recorder_on_server.h"
#include "tests/support/scratch_directory.h"

namespace corvena {
namespace {

using nlohmann::json;
using testing::BackgroundProgram;
using testing::PulseServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MeetingDetectionEndToEnd : public testing::RecorderOnServer {
 protected:
  void TearDown() override {
    programs_.clear();
    RecorderOnServer::TearDown();
  }

  // The server's recorder copied under `name`, recording from `source`.
  BackgroundProgram& record(const std::string& name, const std::string& source,
                            std::vector<std::string> extra = {}) {
    const std::string copy = (dir_.path() / name).string();
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file("/usr/bin/pacat", copy);
    std::vector<std::string> argv{copy, "--record", "--device=" + source, "/dev/null"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    programs_.push_back(std::make_unique<BackgroundProgram>(argv, server_->environment()));
    return *programs_.back();
  }

  // A shell copied under `name` that runs `script` and ends its children when it is stopped.
  BackgroundProgram& shell(const std::string& name, const std::string& script) {
    const std::string copy = (dir_.path() / name).string();
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file("/bin/sh", copy);
    programs_.push_back(std::make_unique<BackgroundProgram>(
        std::vector<std::string>{copy, "-c", script}, server_->environment()));
    return *programs_.back();
  }
  // The command line of the server's recorder copied under `name`, recording the microphone.
  std::string recording(const std::string& name) {
    const std::string copy = (dir_.path() / name).string();
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file("/usr/bin/pacat", copy);
    return "'" + copy + "' --record --device=mic /dev/null";
  }

  // Every meeting event read is kept in announced_, and every list of microphone users.
  void noteEvent(const json& event) override {
    const std::string name = event["event"];
    if (name.starts_with("meeting") && name != "meetingDetectionHealth")
      announced_.push_back(event);
    if (name == "micUsers") micUsers_.push_back(event["bundles"]);
  }
  // The next event with one of the names.
  std::optional<json> next(const std::vector<std::string>& names,
                           std::chrono::milliseconds timeout = 20s) {
    return RecorderOnServer::next(
        [&names](const json& e) {
          return std::find(names.begin(), names.end(), e["event"]) != names.end();
        },
        timeout);
  }
  // Reads every event for the duration.
  void drain(std::chrono::milliseconds duration) { next({"(none)"}, duration); }

  testing::ScratchDirectory dir_;
  std::vector<std::unique_ptr<BackgroundProgram>> programs_;
  std::vector<json> announced_;
  std::vector<std::string> micUsers_;
};

TEST_F(MeetingDetectionEndToEnd,
       ZoomIsAnnouncedAndItsEndReportedWhileMetersMonitorsAndOurOwnCaptureAreNot) {
  recorder_->write("DETECT\n");
  record("level-meter", "mic", {"--format=float32le", "--rate=25", "--channels=1"});
  record("monitor-capture", "speakers.monitor");
  // Two samplings and the early reads the new streams woke.
  drain(4500ms);
  EXPECT_TRUE(announced_.empty()) << announced_.front().dump();

  const std::string wavPath = (dir_.path() / "own session.wav").string();
  recorder_->write("START mic " + wavPath + "\n");
  const auto state = next({"state"});
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["recording"], true);
  drain(4500ms);
  EXPECT_TRUE(announced_.empty()) << announced_.front().dump();
  recorder_->write("STOP\n");
  ASSERT_TRUE(next({"done"}));

  const auto opened = Clock::now();
  BackgroundProgram& zoom = record("zoom", "mic");
  const auto meeting = next({"meeting", "meetingWhileRecording"});
  ASSERT_TRUE(meeting);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
  RecordProperty("announcementLatencyMs", std::to_string(latency.count()));
  std::printf("announcement latency from starting the capture: %lld ms\n",
              static_cast<long long>(latency.count()));
  EXPECT_EQ(*meeting, (json{{"event", "meeting"}, {"app", "Zoom"}}));

  const auto closed = Clock::now();
  zoom.stop();
  const auto end = next({"meetingEnd"}, 30s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->contains("app"));  // the end after the grace names no app
  // Two absent samplings and the 3 s grace: never sooner than the grace.
  EXPECT_GE(Clock::now() - closed, 3s);
  EXPECT_EQ(announced_.size(), 2u);

  recorder_->write("QUIT\n");
  EXPECT_EQ(recorder_->wait(), 0);
}

TEST_F(MeetingDetectionEndToEnd, ABrowserStartedByAChatApplicationIsAnnouncedAsTheBrowser) {
  recorder_->write("DETECT\n");
  drain(1s);
  // A link clicked in the chat application: the browser runs as its child and records.
  shell("slack", recording("chrome") + " & child=$!; trap 'kill $child' TERM; wait");
  const auto meeting = next({"meeting"});
  ASSERT_TRUE(meeting);
  EXPECT_EQ(*meeting, (json{{"event", "meeting"}, {"app", "Google Chrome"}}));
  ASSERT_FALSE(micUsers_.empty());
  EXPECT_EQ(micUsers_.back(), "chrome");
  recorder_->write("QUIT\n");
  EXPECT_EQ(recorder_->wait(), 0);
}

TEST_F(MeetingDetectionEndToEnd, TwoApplicationsStartingTogetherAreOneMeetingOfThePreferred) {
  recorder_->write("DETECT\n");
  drain(1s);
  // The starts share a snapshot unless a due sampling falls between them (a few ms out of 2 s)
  // or the machine holds one back for longer than the settle: then the attempt says nothing
  // and runs again.
  bool together = false;
  for (int attempt = 0; attempt < 3 && !together; ++attempt) {
    announced_.clear();
    micUsers_.clear();
    BackgroundProgram& both =
        shell("launcher", recording("zoom") + " & a=$!; " + recording("slack") +
                              " & b=$!; trap 'kill $a $b' TERM; wait");
    const auto meeting = next({"meeting"});
    ASSERT_TRUE(meeting);
    together = micUsers_.size() == 1 && micUsers_[0] == "slack,zoom";
    if (together) {
      EXPECT_EQ(*meeting, (json{{"event", "meeting"}, {"app", "Slack"}}));
      drain(3s);  // two more samplings: nothing else is announced
      EXPECT_EQ(announced_.size(), 1u) << announced_.back().dump();
    }
    both.stop();
    ASSERT_TRUE(next({"meetingEnd"}, 30s));
  }
  EXPECT_TRUE(together) << "the two starts never shared a snapshot";
  recorder_->write("QUIT\n");
  EXPECT_EQ(recorder_->wait(), 0);
}

}  // namespace
}  // namespace corvena
