// Which processes use audio, read from a private server: a stand-in meeting application (a copy
// of the server's own recorder under another name) is found with its executable, and the
// streams that are no microphone use are not. These run on the real clock, so every bound is
// loose.

#include "platform/audio/pulse/pulse_process_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/audio/pulse/pulse_client.h"
#include "platform/runtime/real/real_runtime.h"
#include "tests/e2e/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_directory.h"

namespace corvena::audio::pulse {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;
using testing::PulseServer;

class PulseProcessAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PulseServer::installed()) return;
    server_ = new PulseServer();
    if (server_->ok()) server_->exportEnvironment();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr || !server_->ok()) GTEST_SKIP() << "no private PulseAudio server";
  }

  // The server's recorder copied under `name`, recording from `source` with extra arguments.
  std::unique_ptr<BackgroundProgram> record(const std::string& name, const std::string& source,
                                            std::vector<std::string> extra = {}) {
    const std::string copy = (dir_.path() / name).string();
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file("/usr/bin/pacat", copy);
    std::vector<std::string> argv{copy, "--record", "--device=" + source, "/dev/null"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<BackgroundProgram>(argv, server_->environment());
  }
  std::vector<AudioProcess> listed() {
    const auto result = processes_->processes();
    return result.ok() ? result.value() : std::vector<AudioProcess>{};
  }
  std::optional<AudioProcess> find(const std::string& identifier) {
    for (const AudioProcess& process : listed()) {
      if (process.identifier == identifier) return process;
    }
    return std::nullopt;
  }

  static PulseServer* server_;
  testing::ScratchDirectory dir_;
  runtime::RealRuntime runtime_;
  std::shared_ptr<ProcessAudio> processes_ = makePulseProcessAudio(runtime_);
};

PulseServer* PulseProcessAudioTest::server_ = nullptr;

TEST_F(PulseProcessAudioTest, ARecorderNamedZoomIsFoundByItsExecutableWithItsDevice) {
  const auto zoom = record("zoom", "mic");
  ASSERT_TRUE(eventually([&] { return find("zoom").has_value(); }));
  const AudioProcess process = *find("zoom");
  EXPECT_EQ(process.runningInput, true);
  EXPECT_EQ(process.runningOutput, false);
  EXPECT_EQ(process.object, static_cast<uint32_t>(zoom->pid()));
  ASSERT_FALSE(process.executablePaths.empty());
  EXPECT_EQ(std::filesystem::path(process.executablePaths.front()).filename(), "zoom");
  EXPECT_EQ(process.deviceUIDs, (std::set<std::string>{"mic"}));
  ASSERT_TRUE(process.lifetimeKey);
  EXPECT_TRUE(process.lifetimeKey->starts_with(std::to_string(zoom->pid()) + ":"));
}

TEST_F(PulseProcessAudioTest, MonitorCapturesAndLevelMetersAreNotMicrophoneUse) {
  const auto monitor = record("monitor-capture", "speakers.monitor");
  const auto meter =
      record("level-meter", "mic", {"--format=float32le", "--rate=25", "--channels=1"});
  const auto zoom = record("zoom", "mic");
  // All three record on the server; only one is microphone use.
  ASSERT_TRUE(eventually([&] {
    const auto out = server_->pactl({"list", "short", "source-outputs"}).output;
    return std::count(out.begin(), out.end(), '\n') >= 3;
  }));
  ASSERT_TRUE(eventually([&] { return find("zoom").has_value(); }));
  for (const AudioProcess& process : listed()) {
    EXPECT_NE(process.identifier, "monitor-capture");
    EXPECT_NE(process.identifier, "level-meter");
  }
}

TEST_F(PulseProcessAudioTest, OurOwnCaptureIsNotListed) {
  PulseClientOptions options;
  auto client = PulseClient::connect(options, {});
  ASSERT_TRUE(client.ok());
  const auto source = client.value()->source(std::string("mic"));
  ASSERT_TRUE(source.ok());
  auto opened =
      RecordStream::open(client.value(), RecordRequest{source.value(), 960},
                         RecordCallbacks{[](std::span<const float>) {}, [](size_t) {}, {}, {}});
  ASSERT_TRUE(opened.stream);
  const auto zoom = record("zoom", "mic");
  ASSERT_TRUE(eventually([&] { return find("zoom").has_value(); }));
  for (const AudioProcess& process : listed())
    EXPECT_NE(process.object, static_cast<uint32_t>(::getpid()));
}

TEST_F(PulseProcessAudioTest, ListenersHearACaptureStart) {
  const auto queue = runtime_.makeSerialQueue("test.listener", runtime::Qos::utility);
  std::atomic<int> starts{0};
  const auto token = processes_->addChangeListener(queue, [&](ProcessAudioChange change) {
    if (change == ProcessAudioChange::captureStarted) ++starts;
  });
  ASSERT_TRUE(token);
  // The listener's connection reads the streams there are in the background, and a capture it
  // finds there is where its events start from, not news: one that began before that read is
  // not heard, so a capture that was not is ended and another begun.
  for (int attempt = 0; attempt < 5 && starts.load() == 0; ++attempt) {
    const auto zoom = record("zoom-" + std::to_string(attempt), "mic");
    eventually([&] { return starts.load() > 0; }, 2s);
  }
  EXPECT_GT(starts.load(), 0);
  processes_->removeChangeListener(*token);
}

// The server's index of the record stream a program opened.
std::optional<std::string> sourceOutputOf(const PulseServer& server, const std::string& binary) {
  const std::string listing = server.pactl({"list", "source-outputs"}).output;
  std::optional<std::string> index;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Source Output #");
    if (at != std::string::npos) index = line.substr(at + 15);
    if (line.find("application.process.binary = \"" + binary + "\"") != std::string::npos)
      return index;
  }
  return std::nullopt;
}

TEST_F(PulseProcessAudioTest, VolumeChangesOfACaptureTellNothingAndItsEndIsAChange) {
  const auto queue = runtime_.makeSerialQueue("test.listener", runtime::Qos::utility);
  std::atomic<int> starts{0};
  std::atomic<int> others{0};
  const auto token = processes_->addChangeListener(queue, [&](ProcessAudioChange change) {
    ++(change == ProcessAudioChange::captureStarted ? starts : others);
  });
  ASSERT_TRUE(token);
  auto notes = record("voice-notes", "mic");
  ASSERT_TRUE(eventually([&] { return starts.load() > 0; }));
  std::optional<std::string> index;
  ASSERT_TRUE(
      eventually([&] { return (index = sourceOutputOf(*server_, "voice-notes")).has_value(); }));
  // Whatever the start's own events still bring in is over once a read follows them.
  processes_->processes();
  std::this_thread::sleep_for(500ms);
  starts = 0;
  others = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(
        server_->pactl({"set-source-output-volume", *index, std::to_string(50 + i) + "%"}).status,
        0);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(others.load(), 0);
  notes.reset();
  EXPECT_TRUE(eventually([&] { return others.load() > 0; }));
  EXPECT_EQ(starts.load(), 0);
  processes_->removeChangeListener(*token);
}

// A client that names a pid that is no process here (a sandbox's own, another host's) cannot be
// told: it is listed without an identity, never as what that pid might be.
TEST_F(PulseProcessAudioTest, ACaptureClaimingAPidThatIsNotHereHasNoIdentity) {
  const std::string copy = (dir_.path() / "zoom").string();
  if (!std::filesystem::exists(copy)) std::filesystem::copy_file("/usr/bin/pacat", copy);
  std::vector<std::string> environment = server_->environment();
  environment.push_back("PULSE_PROP=application.process.id=4194303");
  BackgroundProgram claimed({copy, "--record", "--device=mic", "/dev/null"}, environment);
  ASSERT_TRUE(eventually([&] {
    for (const AudioProcess& process : listed()) {
      if (process.runningInput == true && !process.identifier) return true;
    }
    return false;
  }));
  EXPECT_FALSE(find("zoom").has_value());
}

TEST(PulseProcessAudioWithoutServer, TheListCannotBeReadAndListenersWaitForAServer) {
  runtime::RealRuntime runtime;
  testing::ScratchDirectory dir;
  PulseClientOptions options;
  options.server = "unix:" + (dir.path() / "no-server").string();
  const auto processes = makePulseProcessAudio(runtime, options);
  EXPECT_FALSE(processes->processes().ok());
  EXPECT_FALSE(processes->processes().ok());
  const auto queue = runtime.makeSerialQueue("test.listener", runtime::Qos::utility);
  EXPECT_TRUE(processes->addChangeListener(queue, [](ProcessAudioChange) {}));
}

}  // namespace
}  // namespace corvena::audio::pulse
