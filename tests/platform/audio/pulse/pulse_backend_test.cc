// The PulseAudio backend against a private server with virtual devices: formats, what reaches
// the tap, configuration changes, default devices and their listeners, and no server at all.
// These run on the real clock, so every bound is loose.

#include "platform/audio/pulse/pulse_audio_platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/runtime/real/real_runtime.h"
#include "tests/e2e/pulse_server.h"
#include "tests/platform/audio/build_system_tap.h"
#include "tests/platform/audio/tap_log.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_directory.h"

namespace corvena::audio::pulse {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PulseServer;

constexpr AudioFormat kMicFormat{48000, 2, SampleKind::float32, true};

double rms(std::span<const float> samples) {
  double sum = 0;
  for (const float s : samples) sum += double{s} * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The loudest one-second stretch.
std::span<const float> loudestSecond(const std::vector<float>& samples, size_t rate) {
  std::span<const float> best;
  for (size_t at = 0; at + rate <= samples.size(); at += rate / 10) {
    const std::span<const float> window(samples.data() + at, rate);
    if (best.empty() || rms(window) > rms(best)) best = window;
  }
  return best;
}

double zeroCrossingFrequency(std::span<const float> samples, double rate) {
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

// A private server with the virtual microphone, and the backend connected to it.
class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << PulseServer::name(PulseServer::chosen()) << " is not installed";
    freshWorld();
  }

  void freshWorld() {
    platform_.reset();
    server_.emplace();
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->exportEnvironment();
    PulseClientOptions options;
    options.server = server_->address();
    platform_ = makePulseAudioPlatform(runtime_, options);
    // The platform connects in the background.
    ASSERT_TRUE(eventually(
        [&] { return platform_->hardware().defaultDevice(DefaultDeviceRole::input).ok(); }, 60s));
  }

  // An engine on the default source, running with a tap that logs what it receives.
  std::shared_ptr<CaptureEngine> runningEngine(TapLog& log, uint32_t bufferFrames = 4096) {
    auto engine = platform_->makeCaptureEngine();
    engine->installTap(bufferFrames, log.callback());
    EXPECT_EQ(engine->prepare(), std::nullopt);
    EXPECT_EQ(engine->start(), std::nullopt);
    return engine;
  }

  std::string uidOf(DefaultDeviceRole role) {
    const auto device = platform_->hardware().defaultDevice(role);
    if (!device.ok()) return "<query failed>";
    const auto uid = platform_->hardware().deviceUID(device.value());
    return uid.ok() ? uid.value() : "<uid failed>";
  }

  runtime::RealRuntime runtime_;
  std::optional<PulseServer> server_;
  std::shared_ptr<AudioPlatform> platform_;
};

TEST_F(PulseBackendTest, InputFormatIsTheDefaultSourcesRateAndChannelsAsFloat) {
  const struct {
    const char* what;
    const char* addedSource;    // module-remap-source's arguments, or none
    const char* defaultSource;  // made the default, or none
    AudioFormat expected;
  } cases[] = {
      {"the virtual microphone", nullptr, nullptr, kMicFormat},
      {"a 16 kHz mono microphone",
       "master=micfeed.monitor source_name=mic2 rate=16000 channels=1",
       "mic2",
       {16000, 1, SampleKind::float32, true}},
      {"a sink's monitor, which is no microphone", nullptr, "speakers.monitor", AudioFormat{}},
  };
  for (const auto& c : cases) {
    if (c.addedSource) {
      ASSERT_GE(server_->loadModule("module-remap-source", c.addedSource), 0) << c.what;
    }
    if (c.defaultSource) {
      ASSERT_TRUE(server_->makeDefault("source", c.defaultSource)) << c.what;
    }
    const auto engine = platform_->makeCaptureEngine();
    EXPECT_EQ(engine->inputFormat(), c.expected) << c.what;
  }
}

TEST_F(PulseBackendTest, ToneReachesTheTapInFixedBuffersWithItsFrequencyAndLevel) {
  server_->keepClocked();
  TapLog log;
  const auto started = std::chrono::steady_clock::now();
  const auto engine = runningEngine(log);
  ASSERT_TRUE(server_->play("micfeed", testing::sineTone(440, 0.5, 2.0)));
  std::this_thread::sleep_for(300ms);
  engine->stop();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (const uint32_t frames : log.frames()) EXPECT_EQ(frames, 4096u);
  for (const auto& format : log.formats()) EXPECT_EQ(format, kMicFormat);
  // Nothing lost or repeated on the way: the frames cover the time the engine ran (up to the
  // last partial buffer and the stream's start-up).
  const double seconds = static_cast<double>(log.firstChannel().size()) / 48000;
  EXPECT_GT(seconds, elapsed * 0.75 - 0.2);
  EXPECT_LT(seconds, elapsed * 1.05);

  const auto samples = log.firstChannel();
  const auto tone = loudestSecond(samples, 48000);
  ASSERT_FALSE(tone.empty());
  EXPECT_NEAR(rms(tone), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(zeroCrossingFrequency(tone, 48000), 440, 5);
}

TEST_F(PulseBackendTest, ConfigurationChangesWhenTheMicrophoneGoesMovesOrTheServerDies) {
  enum class After { silent, delivering, anything };
  const struct {
    const char* what;
    std::function<void(PulseServer&)> act;
    After after;
    bool bound;  // still bound to a microphone
  } cases[] = {
      {"the microphone is unloaded: the stream lands on a monitor",
       [](PulseServer& server) {
         ASSERT_TRUE(server.unloadModule(server.moduleWith("source_name=mic")));
       },
       After::silent, false},
      {"the default source becomes another microphone",
       [](PulseServer& server) {
         ASSERT_GE(
             server.loadModule("module-remap-source", "master=micfeed.monitor source_name=mic2"),
             0);
         ASSERT_TRUE(server.makeDefault("source", "mic2"));
       },
       After::delivering, true},
      {"the default source becomes a monitor",
       [](PulseServer& server) { ASSERT_TRUE(server.makeDefault("source", "speakers.monitor")); },
       After::silent, false},
      {"the server dies", [](PulseServer& server) { server.kill(); }, After::anything, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshWorld();
    server_->keepClocked();
    TapLog log;
    const auto engine = runningEngine(log);
    std::atomic<int> changes{0};
    engine->setConfigurationChangeHandler([&changes] { ++changes; });
    ASSERT_TRUE(eventually([&] { return log.buffers() >= 2; }));
    EXPECT_EQ(changes, 0);

    c.act(*server_);
    EXPECT_TRUE(eventually([&] { return changes > 0; }));
    std::this_thread::sleep_for(300ms);
    const size_t buffersAfterChange = log.buffers();
    std::this_thread::sleep_for(1s);
    if (c.after == After::silent) {
      EXPECT_EQ(log.buffers(), buffersAfterChange);
    } else if (c.after == After::delivering) {
      EXPECT_GT(log.buffers(), buffersAfterChange + 3);
    }

    const auto bound = engine->boundDeviceId();
    EXPECT_EQ(bound.has_value(), c.bound);
    if (c.bound && bound) {
      EXPECT_EQ(platform_->hardware().deviceUID(*bound).value(), "mic2");
    }
    engine->stop();
  }
}

// A server without any sink or source names no default: that is an answer (no device), not a
// failed query, for every role; the device that comes back is the default again.
TEST_F(PulseBackendTest, WithoutAnyDeviceTheDefaultsAreNoDevice) {
  auto& hardware = platform_->hardware();
  for (const char* sink : {"sink_name=speakers", "sink_name=micfeed"}) {
    ASSERT_TRUE(server_->unloadModule(server_->moduleWith(sink))) << sink;
  }
  if (const int mic = server_->moduleWith("source_name=mic"); mic >= 0) {
    ASSERT_TRUE(server_->unloadModule(mic));
  }
  for (const auto role :
       {DefaultDeviceRole::input, DefaultDeviceRole::output, DefaultDeviceRole::systemOutput}) {
    const auto device = hardware.defaultDevice(role);
    ASSERT_TRUE(device.ok()) << static_cast<int>(role) << ": status " << device.status();
    EXPECT_EQ(device.value(), kNoDevice) << static_cast<int>(role);
  }
  ASSERT_GE(server_->loadModule("module-null-sink", "sink_name=headset"), 0);
  const auto output = hardware.defaultDevice(DefaultDeviceRole::output);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(hardware.deviceUID(output.value()).value(), "headset");
  // A sink's monitor is no microphone.
  EXPECT_EQ(hardware.defaultDevice(DefaultDeviceRole::input).value(), kNoDevice);
}

// The server sends events of many kinds; only a default that really changed is a change.
TEST_F(PulseBackendTest, AVolumeChangeIsNoDefaultDeviceChange) {
  const auto queue = runtime_.makeSerialQueue("test.listeners", runtime::Qos::userInitiated);
  std::atomic<int> changes{0};
  auto& hardware = platform_->hardware();
  for (const auto role :
       {DefaultDeviceRole::input, DefaultDeviceRole::output, DefaultDeviceRole::systemOutput}) {
    ASSERT_TRUE(hardware.addDefaultDeviceListener(role, queue, [&] { ++changes; }));
  }
  std::this_thread::sleep_for(300ms);  // the first read of the defaults is the baseline
  ASSERT_EQ(server_->pactl({"set-sink-volume", "speakers", "50%"}).status, 0);
  ASSERT_EQ(server_->pactl({"set-source-volume", "mic", "50%"}).status, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changes, 0);
}

TEST_F(PulseBackendTest, AfterTheServerDiedLaterEnginesConnectToItsSuccessor) {
  const auto before = platform_->makeCaptureEngine();
  ASSERT_EQ(before->inputFormat(), kMicFormat);
  server_->kill();
  EXPECT_TRUE(eventually([&] { return !before->inputFormat().isValid(); }));
  EXPECT_FALSE(platform_->makeCaptureEngine()->inputFormat().isValid());

  ASSERT_TRUE(server_->restart()) << server_->error();
  EXPECT_FALSE(before->inputFormat().isValid());  // a failed connection stays failed
  EXPECT_TRUE(
      eventually([&] { return platform_->makeCaptureEngine()->inputFormat() == kMicFormat; }, 60s));
  EXPECT_EQ(uidOf(DefaultDeviceRole::input), "mic");
}

TEST_F(PulseBackendTest, ASystemTapHearsTheDefaultSinkInItsOwnFormat) {
  server_->keepClocked();
  const auto tap = platform_->makeSystemTap();
  TapLog log;
  std::atomic<int> changes = 0;
  ASSERT_EQ(buildTap(
                *tap, runtime_, [&] { ++changes; }, log.callback()),
            0);
  EXPECT_EQ(tap->streamFormat().value(), kMicFormat);  // the null sink: 48 kHz stereo
  EXPECT_TRUE(tap->isAlive());
  ASSERT_TRUE(server_->play("speakers", testing::sineTone(1000, 0.5, 1.5)));
  ASSERT_TRUE(eventually([&] { return log.buffers() > 40; }));
  for (const auto frames : log.frames()) EXPECT_EQ(frames, 1920u);  // 40 ms
  EXPECT_NEAR(rms(loudestSecond(log.firstChannel(), 48000)), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_EQ(changes, 0);
  tap->destroy();
  tap->destroy();
  EXPECT_FALSE(tap->isAlive());
}

// A tap callback that holds its first delivery until released, and notes every delivery that
// starts, or returns, after the capture was ended.
class HeldDelivery {
 public:
  CaptureEngine::TapCallback callback() {
    return [this](const AudioBuffer&) {
      if (ended_) ++startedAfterEnd_;
      std::unique_lock held(lock_);
      ++deliveries_;
      if (deliveries_ == 1) {
        changed_.notify_all();
        changed_.wait(held, [this] { return released_; });
      }
      if (ended_) ++returnedAfterEnd_;
    };
  }
  bool waitForFirst() {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, 10s, [this] { return deliveries_ > 0; });
  }
  void release() {
    std::lock_guard held(lock_);
    released_ = true;
    changed_.notify_all();
  }
  void noteEnded() { ended_ = true; }
  bool ended() const { return ended_; }
  int deliveries() {
    std::lock_guard held(lock_);
    return deliveries_;
  }
  int startedAfterEnd() const { return startedAfterEnd_; }
  int returnedAfterEnd() const { return returnedAfterEnd_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int deliveries_ = 0;
  bool released_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<int> startedAfterEnd_{0};
  std::atomic<int> returnedAfterEnd_{0};
};

// Whoever ends a capture may free what its callback uses as soon as the call returns: a
// delivery running then finishes first, and none starts after it, also when the callback
// itself ends the capture.
TEST_F(PulseBackendTest, EndingACaptureWaitsForTheDeliveryInFlight) {
  server_->keepClocked();
  const struct {
    const char* what;
    // Starts the capture with `callback`; the function that ends it.
    std::function<std::function<void()>(CaptureEngine::TapCallback)> start;
  } cases[] = {
      {"a system tap's destroy",
       [this](CaptureEngine::TapCallback callback) -> std::function<void()> {
         std::shared_ptr<SystemTap> tap = platform_->makeSystemTap();
         EXPECT_EQ(buildTap(
                       *tap, runtime_, [] {}, std::move(callback)),
                   0);
         return [tap] { tap->destroy(); };
       }},
      {"a capture engine's stop",
       [this](CaptureEngine::TapCallback callback) -> std::function<void()> {
         std::shared_ptr<CaptureEngine> engine = platform_->makeCaptureEngine();
         engine->installTap(4096, std::move(callback));
         EXPECT_EQ(engine->start(), std::nullopt);
         return [engine] { engine->stop(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      HeldDelivery delivery;
      const auto end = c.start(delivery.callback());
      ASSERT_TRUE(delivery.waitForFirst());
      std::thread ending([&] {
        end();
        delivery.noteEnded();
      });
      // An end that does not wait returns while the delivery is held.
      EXPECT_FALSE(eventually([&] { return delivery.ended(); }, 500ms));
      delivery.release();
      ending.join();
      std::this_thread::sleep_for(200ms);  // a later delivery would have started by now
      EXPECT_EQ(delivery.returnedAfterEnd(), 0);
      EXPECT_EQ(delivery.startedAfterEnd(), 0);
    }
    {
      // Ended from inside its own callback: no wait for itself, and nothing after it.
      std::atomic<bool> armed{false};  // `end` is set
      std::atomic<int> deliveries{0};
      std::atomic<bool> ended{false};
      std::function<void()> end;
      end = c.start([&](const AudioBuffer&) {
        if (!armed) return;
        if (++deliveries == 1) {
          end();
          ended = true;
        }
      });
      armed = true;
      ASSERT_TRUE(eventually([&] { return ended.load(); }, 10s));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(deliveries, 1);
    }
  }
}

// A socket that takes connections into its backlog and never answers them, like a sound server
// that hangs before its handshake. Closing it ends the connections waiting on it.
class SilentServerSocket {
 public:
  SilentServerSocket() {
    path_ = scratch_.path() / "native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~SilentServerSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:" + path_.string(); }

 private:
  testing::ScratchDirectory scratch_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Nothing the recorder calls may wait for a server that never answers: with a connect timeout of
// an hour, a call that waited would never return.
TEST(PulseBackendWithSilentServer, NoCallWaitsForTheServer) {
  SilentServerSocket server;
  ASSERT_TRUE(server.ok());
  runtime::RealRuntime runtime;
  PulseClientOptions options;
  options.server = server.address();
  options.connectTimeout = std::chrono::hours(1);
  {
    const auto platform = makePulseAudioPlatform(runtime, options);
    const auto engine = platform->makeCaptureEngine();
    EXPECT_EQ(engine->inputFormat(), AudioFormat{});
    EXPECT_TRUE(engine->prepare());
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(engine->boundDeviceId(), std::nullopt);
    engine->stop();
    EXPECT_FALSE(platform->hardware().defaultDevice(DefaultDeviceRole::input).ok());
    EXPECT_TRUE(platform->hardware().addDefaultDeviceListener(
        DefaultDeviceRole::input, runtime.makeSerialQueue("test.listener", runtime::Qos::utility),
        [] {}));
    EXPECT_FALSE(platform->makeCaptureEngine()->inputFormat().isValid());
    EXPECT_LT(platform->makeSystemTap()->createTap(), 0);
  }
  server.close();  // lets the attempt still waiting in the background end
}

TEST(PulseBackendWithoutServer, EnginesReportNoFormatAndQueriesFail) {
  runtime::RealRuntime runtime;
  PulseClientOptions options;
  options.server = "unix:/nonexistent/corvena-pulse/native";
  const auto platform = makePulseAudioPlatform(runtime, options);
  const auto engine = platform->makeCaptureEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->inputFormat(), AudioFormat{});
  EXPECT_EQ(engine->boundDeviceId(), std::nullopt);
  const auto error = engine->start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "pulseaudio");
  EXPECT_TRUE(engine->prepare());
  for (const auto role :
       {DefaultDeviceRole::input, DefaultDeviceRole::output, DefaultDeviceRole::systemOutput}) {
    EXPECT_FALSE(platform->hardware().defaultDevice(role).ok());
  }
  EXPECT_EQ(platform->systemAudioPermission().status(), 0);
  EXPECT_LT(platform->makeSystemTap()->createTap(), 0);
}

}  // namespace
}  // namespace corvena::audio::pulse
