// What the recorder relies on of an audio world, checked against both worlds it runs on: the
// simulated world (virtual time) and the PulseAudio backend against a private server (wall
// clock, so every wait is a loose upper bound and nothing asserts how fast anything happened).
// Each world starts with a microphone "mic" as the default input and the speakers "speakers" as
// the default output, both delivering.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio_platform.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/real/real_runtime.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "tests/e2e/pulse_server.h"
#include "tests/platform/audio/build_system_tap.h"
#include "tests/platform/audio/tap_log.h"
#include "tests/support/eventually.h"

namespace corvena::audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One world as the contract drives it.
class AudioWorld {
 public:
  virtual ~AudioWorld() = default;
  virtual AudioPlatform& platform() = 0;
  virtual runtime::Runtime& runtime() = 0;
  // A microphone that is not the default input yet.
  virtual void addMicrophone(const std::string& uid) = 0;
  virtual void removeMicrophone(const std::string& uid) = 0;
  virtual void makeDefaultInput(const std::string& uid) = 0;
  // An output that is not the default yet.
  virtual void addOutput(const std::string& uid) = 0;
  virtual void removeOutput(const std::string& uid) = 0;
  virtual void makeDefaultOutput(const std::string& uid) = 0;
  // Lets the world's time pass until the condition holds; false when `limit` passed first.
  virtual bool eventually(const std::function<bool()>& condition, milliseconds limit = 10s) = 0;
  // Unlike eventually(), this lets the whole duration go by, for checks that something does not
  // happen.
  virtual void pass(milliseconds duration) = 0;
};

// Time stands still here unless runFor is called, so eventually() and pass() are what make buffers
// and listener calls happen. Changes to devices go straight to the simulated world.
class SimWorld final : public AudioWorld {
 public:
  SimWorld() {
    addDevice("mic", AudioFormat{48000, 2, SampleKind::float32, true},
              sim::Waveform::tone(440, 0.5));
    addDevice("speakers", AudioFormat{}, sim::Waveform::tone(1000, 0.25));
    makeDefaultInput("mic");
    makeDefaultOutput("speakers");
  }
  AudioPlatform& platform() override { return *world_; }
  runtime::Runtime& runtime() override { return runtime_; }
  void addMicrophone(const std::string& uid) override {
    // Deliberately unlike "mic" in rate, channels and sample kind, so a move between the two
    // microphones is also a change of format.
    addDevice(uid, AudioFormat{16000, 1, SampleKind::int16, true}, sim::Waveform::noise(0.2, 3));
  }
  // The uid stays in ids_ after the removal, which keeps its number from being handed out again.
  // An unknown uid makes at() throw.
  void removeMicrophone(const std::string& uid) override { world_->removeDevice(ids_.at(uid)); }
  void makeDefaultInput(const std::string& uid) override {
    world_->setDefaultDevice(DefaultDeviceRole::input, ids_.at(uid));
  }
  void addOutput(const std::string& uid) override {
    addDevice(uid, AudioFormat{}, sim::Waveform::silence());
  }
  void removeOutput(const std::string& uid) override { world_->removeDevice(ids_.at(uid)); }
  void makeDefaultOutput(const std::string& uid) override {
    // One device plays what the user hears: both roles move together, as on a sound server.
    world_->setDefaultDevice(DefaultDeviceRole::output, ids_.at(uid));
    world_->setDefaultDevice(DefaultDeviceRole::systemOutput, ids_.at(uid));
  }
  bool eventually(const std::function<bool()>& condition, milliseconds limit = 10s) override {
    // The condition is tested before each 20 ms step and once more at the end. A limit of 50 ms
    // gives steps at 0, 20 and 40 ms, so up to 60 ms pass in all.
    for (milliseconds waited{0}; waited < limit; waited += 20ms) {
      if (condition()) return true;
      runtime_.runFor(20ms);
    }
    return condition();
  }
  void pass(milliseconds duration) override { runtime_.runFor(duration); }

 private:
  void addDevice(const std::string& uid, AudioFormat format, sim::Waveform waveform) {
    // Numbers follow the size of the map before the insertion: "mic" gets 1, "speakers" 2, the
    // next device 3. This holds only while each uid is added once, because adding a known one
    // again would not grow the map and the following device would share its number.
    const DeviceId id = static_cast<DeviceId>(ids_.size() + 1);
    ids_[uid] = id;
    world_->addDevice(sim::SimDevice{id, uid, format, std::move(waveform)});
  }

  // Declared before world_, which is created from it, and so destroyed after this object's
  // reference to the world.
  runtime::SimRuntime runtime_;
  std::shared_ptr<sim::SimAudioWorld> world_ = sim::SimAudioWorld::create(runtime_);
  std::map<std::string, DeviceId> ids_;
};

class PulseWorld final : public AudioWorld {
 public:
  PulseWorld() {
    // Without a server platform_ stays null, so ok() has to be checked before platform() is used;
    // the fixture's SetUp does that.
    if (!server_.ok()) return;
    server_.exportEnvironment();
    pulse::PulseClientOptions options;
    options.server = server_.address();
    platform_ = pulse::makePulseAudioPlatform(runtime_, options);
    server_.keepClocked();
  }
  // Drops this reference to the platform while the server and the runtime it was made with still
  // exist.
  ~PulseWorld() override { platform_.reset(); }
  bool ok() const { return server_.ok(); }
  std::string error() const { return server_.error(); }
  AudioPlatform& platform() override { return *platform_; }
  runtime::Runtime& runtime() override { return runtime_; }
  void addMicrophone(const std::string& uid) override {
    // The microphone is a remapped monitor, so it carries whatever is played into the sink
    // "micfeed". A failing ASSERT in these helpers marks the test as failed but leaves only the
    // helper, not the test.
    ASSERT_GE(
        server_.loadModule("module-remap-source", "master=micfeed.monitor source_name=" + uid), 0);
  }
  void removeMicrophone(const std::string& uid) override {
    // Modules are unloaded by index, which is looked up from the argument the module was loaded
    // with.
    ASSERT_TRUE(server_.unloadModule(server_.moduleWith("source_name=" + uid)));
  }
  void makeDefaultInput(const std::string& uid) override {
    ASSERT_TRUE(server_.makeDefault("source", uid));
  }
  void addOutput(const std::string& uid) override {
    ASSERT_GE(server_.loadModule("module-null-sink", "sink_name=" + uid), 0);
    server_.keepClocked(uid);
  }
  void removeOutput(const std::string& uid) override {
    ASSERT_TRUE(server_.unloadModule(server_.moduleWith("sink_name=" + uid)));
  }
  void makeDefaultOutput(const std::string& uid) override {
    // One default sink stands for both output roles here; the simulated world sets the two roles
    // together to match.
    ASSERT_TRUE(server_.makeDefault("sink", uid));
  }
  bool eventually(const std::function<bool()>& condition, milliseconds limit = 10s) override {
    return testing::eventually(condition, limit);
  }
  // Real time: the server and the runtime carry on by themselves while the test thread sleeps.
  void pass(milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  runtime::RealRuntime runtime_;
  testing::PulseServer server_;
  std::shared_ptr<AudioPlatform> platform_;
};

template <typename World>
class AudioWorldContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The branch has to be decided at compile time, because SimWorld has no ok() or error(). The
    // world itself is a member and was already constructed before SetUp runs.
    if constexpr (std::is_same_v<World, PulseWorld>) {
      if (!testing::PulseServer::installed())
        GTEST_SKIP() << testing::PulseServer::name(testing::PulseServer::chosen())
                     << " is not installed";
      // Ends SetUp before hardware() would dereference a platform that was never made.
      ASSERT_TRUE(world_.ok()) << world_.error();
      // The platform connects in the background.
      ASSERT_TRUE(world_.eventually(
          [&] { return hardware().defaultDevice(DefaultDeviceRole::input).ok(); }, 60s));
    }
  }

  Hardware& hardware() { return world_.platform().hardware(); }

  std::string defaultUid(DefaultDeviceRole role) {
    const auto device = hardware().defaultDevice(role);
    if (!device.ok()) return "<query failed>";
    if (device.value() == kNoDevice) return "<none>";
    const auto uid = hardware().deviceUID(device.value());
    return uid.ok() ? uid.value() : "<uid failed>";
  }

  // An engine with no device gives "<unbound>", which differs from a device whose UID can no
  // longer be read.
  std::string uidOf(std::optional<DeviceId> device) {
    if (!device) return "<unbound>";
    const auto uid = hardware().deviceUID(*device);
    return uid.ok() ? uid.value() : "<uid failed>";
  }

  // An engine on the default input, running with a tap that logs what it receives and a
  // handler that counts configuration changes.
  std::shared_ptr<CaptureEngine> runningEngine(TapLog& log, uint32_t bufferFrames = 4096) {
    auto engine = world_.platform().makeCaptureEngine();
    // Tap and handler are in place before the engine starts, so neither an early buffer nor an
    // early change is missed. Tests declare the log before the engine, so their own reference to
    // the engine goes away first.
    engine->installTap(bufferFrames, log.callback());
    engine->setConfigurationChangeHandler([this] { ++configurationChanges_; });
    // An empty optional means success. EXPECT rather than ASSERT, because a function that returns
    // a value cannot use ASSERT.
    EXPECT_EQ(engine->prepare(), std::nullopt);
    EXPECT_EQ(engine->start(), std::nullopt);
    return engine;
  }

  // Buffers keep arriving: at least `count` more within the limit.
  bool keepsDelivering(const TapLog& log, size_t count = 3) {
    // Counted from the moment of the call, so buffers logged earlier, for instance before a change
    // of device, prove nothing.
    const size_t before = log.buffers();
    return world_.eventually([&] { return log.buffers() >= before + count; });
  }

  // No buffer arrives for a second once what was under way has landed.
  bool staysSilent(const TapLog& log) {
    // The 300 ms let buffers already on their way land before the count is taken; only what comes
    // in the second after that breaks the silence.
    world_.pass(300ms);
    const size_t before = log.buffers();
    world_.pass(1s);
    return log.buffers() == before;
  }

  World world_;
  // Atomic because the handler may run on another thread than the one that polls the count.
  std::atomic<int> configurationChanges_{0};
};

using Worlds = ::testing::Types<SimWorld, PulseWorld>;
// Supplies the readable suffixes for the typed tests, in place of the plain type index.
class WorldNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimWorld> ? "Simulated" : "PulseAudio";
  }
};
TYPED_TEST_SUITE(AudioWorldContract, Worlds, WorldNames);

TYPED_TEST(AudioWorldContract, DefaultDevicesAreNamedByTheirUIDsAndFollowTheUsersChoice) {
  EXPECT_EQ(this->defaultUid(DefaultDeviceRole::input), "mic");
  EXPECT_EQ(this->defaultUid(DefaultDeviceRole::output), "speakers");
  EXPECT_EQ(this->defaultUid(DefaultDeviceRole::systemOutput), "speakers");
  const auto engine = this->world_.platform().makeCaptureEngine();
  EXPECT_EQ(this->uidOf(engine->boundDeviceId()), "mic");

  this->world_.addOutput("headset");
  this->world_.makeDefaultOutput("headset");
  EXPECT_TRUE(this->world_.eventually(
      [&] { return this->defaultUid(DefaultDeviceRole::output) == "headset"; }));
  // Checked without a further wait: by the time the output role has moved, the system output role
  // must have moved too.
  EXPECT_EQ(this->defaultUid(DefaultDeviceRole::systemOutput), "headset");

  // Without its microphone the world has no default input, and the vanished microphone's id
  // names nothing any more.
  const DeviceId mic = this->hardware().defaultDevice(DefaultDeviceRole::input).value();
  this->world_.removeMicrophone("mic");
  EXPECT_TRUE(this->world_.eventually(
      [&] { return this->defaultUid(DefaultDeviceRole::input) == "<none>"; }));
  EXPECT_FALSE(this->hardware().deviceUID(mic).ok());
  EXPECT_FALSE(this->hardware().deviceUID(kNoDevice).ok());
}

TYPED_TEST(AudioWorldContract, ListenersRunOnTheirQueueForTheirRolesRealChangesOnly) {
  const auto queue =
      this->world_.runtime().makeSerialQueue("test.listeners", runtime::Qos::userInitiated);
  std::atomic<int> input{0}, output{0}, systemOutput{0};
  std::atomic<bool> offQueue{false};
  const auto counting = [&](std::atomic<int>& count) {
    return [&, queue] {
      // A call from elsewhere is only noted here and judged at the end of the test on the test's
      // own thread.
      if (!queue->isCurrent()) offQueue = true;
      ++count;
    };
  };
  auto& hardware = this->hardware();
  ASSERT_TRUE(hardware.addDefaultDeviceListener(DefaultDeviceRole::input, queue, counting(input)));
  ASSERT_TRUE(
      hardware.addDefaultDeviceListener(DefaultDeviceRole::output, queue, counting(output)));
  ASSERT_TRUE(hardware.addDefaultDeviceListener(DefaultDeviceRole::systemOutput, queue,
                                                counting(systemOutput)));
  this->world_.pass(300ms);  // the first read of the defaults is the baseline

  // If choosing the current default or merely adding a device were reported, the count would pass
  // 1 and the exact checks at the end would fail.
  this->world_.makeDefaultInput("mic");  // already the default
  this->world_.addMicrophone("mic2");
  this->world_.makeDefaultInput("mic2");
  EXPECT_TRUE(this->world_.eventually([&] { return input == 1; }));

  this->world_.addOutput("headset");
  this->world_.makeDefaultOutput("headset");
  EXPECT_TRUE(this->world_.eventually([&] { return output == 1 && systemOutput == 1; }));
  // The waits above end as soon as each count reaches 1. This extra half second gives a surplus or
  // repeated call time to show before the exact comparison.
  this->world_.pass(500ms);
  EXPECT_EQ(input, 1);
  EXPECT_EQ(output, 1);
  EXPECT_EQ(systemOutput, 1);
  EXPECT_FALSE(offQueue);
}

TYPED_TEST(AudioWorldContract, AnEngineDeliversBuffersOfTheSizeItsTapAskedForInTheInputFormat) {
  // The sizes include one that is no whole number of milliseconds: at 48 kHz, 480 frames last 10
  // ms and 9600 last 200 ms, but 1000 last about 20.83 ms. Each round has its own log and engine,
  // so sizes don't mix.
  for (const uint32_t size : {480u, 1000u, 4096u, 9600u}) {
    SCOPED_TRACE(size);
    TapLog log;
    const auto engine = this->runningEngine(log, size);
    const AudioFormat format = engine->inputFormat();
    EXPECT_TRUE(format.isValid());
    ASSERT_TRUE(this->keepsDelivering(log));
    // Stopped before the log is examined, so that the lists are compared after delivery has been
    // ended.
    engine->stop();
    for (const uint32_t frames : log.frames()) EXPECT_EQ(frames, size);
    for (const auto& delivered : log.formats()) EXPECT_EQ(delivered, format);
  }
}

TYPED_TEST(AudioWorldContract, AStoppedEngineDeliversNothingMore) {
  TapLog log;
  const auto engine = this->runningEngine(log);
  ASSERT_TRUE(this->keepsDelivering(log));
  engine->stop();
  EXPECT_TRUE(this->staysSilent(log));
  // Stopping is the caller's own doing and must not be reported as a configuration change.
  EXPECT_EQ(this->configurationChanges_, 0);
}

TYPED_TEST(AudioWorldContract, ANewDefaultInputMovesTheRunningEngineWithAConfigurationChange) {
  TapLog log;
  const auto engine = this->runningEngine(log);
  ASSERT_TRUE(this->keepsDelivering(log));
  this->world_.addMicrophone("mic2");
  this->world_.makeDefaultInput("mic2");
  // At least one change is required, not exactly one, since the contract does not fix how many
  // reports a move causes.
  EXPECT_TRUE(this->world_.eventually([&] { return this->configurationChanges_ > 0; }));
  // The binding is awaited separately, so the report of the change need not coincide with the
  // moment the engine is on the new device. Only then are fresh buffers counted.
  EXPECT_TRUE(
      this->world_.eventually([&] { return this->uidOf(engine->boundDeviceId()) == "mic2"; }));
  EXPECT_TRUE(this->keepsDelivering(log));
  engine->stop();
}

TYPED_TEST(AudioWorldContract, ARemovedMicrophoneEndsDeliveryWithAConfigurationChange) {
  TapLog log;
  const auto engine = this->runningEngine(log);
  ASSERT_TRUE(this->keepsDelivering(log));
  // This is the only microphone, so there is no other input for the engine to move to; the test
  // expects it to end up unbound.
  this->world_.removeMicrophone("mic");
  EXPECT_TRUE(this->world_.eventually([&] { return this->configurationChanges_ > 0; }));
  // Whatever the world does with the stream, nothing but a microphone is delivered as one.
  EXPECT_TRUE(this->staysSilent(log));
  EXPECT_EQ(engine->boundDeviceId(), std::nullopt);
  engine->stop();
}

TYPED_TEST(AudioWorldContract, ASystemTapHearsTheDefaultOutputUntilItMovesAndDiesWithItsDevice) {
  const auto tap = this->world_.platform().makeSystemTap();
  TapLog log;
  std::atomic<int> changes{0};
  // The result 0 means that all stages succeeded, including the check that streamFormat() is ok,
  // which is why value() can be called on it right after.
  ASSERT_EQ(buildTap(
                *tap, this->world_.runtime(), [&] { ++changes; }, log.callback()),
            0);
  const AudioFormat format = tap->streamFormat().value();
  EXPECT_TRUE(format.isValid());
  EXPECT_TRUE(tap->isAlive());
  ASSERT_TRUE(this->keepsDelivering(log));
  for (const auto& delivered : log.formats()) EXPECT_EQ(delivered, format);
  // Building and running the tap must not count as a change; otherwise the wait below could be met
  // before the output has moved.
  EXPECT_EQ(changes, 0);

  // It captures one device: the user now hears another one, which the owner must be told.
  this->world_.addOutput("headset");
  this->world_.makeDefaultOutput("headset");
  EXPECT_TRUE(this->world_.eventually([&] { return changes >= 1; }));
  // The user already hears "headset" at this point, so the removal takes away the device the tap
  // was built on and not the current default.
  this->world_.removeOutput("speakers");
  EXPECT_TRUE(this->world_.eventually([&] { return !tap->isAlive(); }));
  // Called twice on purpose: the tap's device is already gone, and a repeated destroy() must be
  // harmless and leave the tap not alive.
  tap->destroy();
  tap->destroy();
  EXPECT_FALSE(tap->isAlive());
}

}  // namespace
}  // namespace corvena::audio
