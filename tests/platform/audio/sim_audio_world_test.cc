/*
 * Drives a scripted audio world directly through its API and checks what capture engines and
 * hardware queries see of it. The fixture sets up two input devices on a simulated runtime; its
 * engines share one tap that copies each buffer with its virtual arrival time. Since time moves
 * only when a test runs the runtime, arrival times and even sample values can be compared exactly
 * with a freshly rendered waveform. Changes are made at once or scheduled with after(), and the
 * world's engine records show what each engine did, even after it is gone. One last test runs the
 * same world on real threads.
 */
#include "platform/audio/sim/sim_audio_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/runtime/real/real_runtime.h"
#include "platform/runtime/sim/sim_runtime.h"

namespace corvena::audio::sim {
namespace {

using namespace std::chrono_literals;
using runtime::Nanos;

constexpr DeviceId kMic = 1;
constexpr DeviceId kHeadset = 2;
constexpr AudioFormat kStereo48k{48000, 2, SampleKind::float32, false};

// Holds its own copy of the samples, so tests can look at them after the tap call has returned.
struct Received {
  uint64_t atNanos;
  AudioFormat format;
  uint32_t frames;
  std::vector<float> firstChannel;  // the first channel's samples, as floats
  std::vector<float> lastChannel;
};

// Brings all layouts to plain floats so the tests can compare them alike. The buffer needs at
// least one channel; with just one, firstChannel and lastChannel are the same.
Received copy(const AudioBuffer& buffer, uint64_t atNanos) {
  Received received{atNanos, buffer.format, buffer.frameLength, {}, {}};
  const uint32_t channels = buffer.format.channels;
  auto sample = [&](uint32_t channel, size_t frame) -> float {
    const uint32_t plane = buffer.format.interleaved ? 0 : channel;
    // Interleaved samples all lie in plane 0: in stereo, channel 1 of frame 3 is at 3 * 2 + 1 = 7.
    // Otherwise each channel has its own plane, indexed by frame.
    const size_t at = buffer.format.interleaved ? frame * channels + channel : frame;
    if (buffer.format.sampleKind == SampleKind::float32) return buffer.floatPlane(plane)[at];
    return buffer.int16Plane(plane)[at] / 32767.0f;
  };
  for (size_t frame = 0; frame < buffer.frameLength; ++frame) {
    received.firstChannel.push_back(sample(0, frame));
    received.lastChannel.push_back(sample(channels - 1, frame));
  }
  return received;
}

// A world on the simulated runtime with one 48 kHz stereo microphone hearing a tone, the
// default input, and a second device that is not default.
class SimAudioWorldTest : public testing::Test {
 protected:
  // The world already exists here, created by its member initializer. The headset differs from the
  // microphone in rate, channels, sample kind and layout, so a mix-up of the two would show.
  SimAudioWorldTest() {
    world_->addDevice(SimDevice{kMic, "usb-mic", kStereo48k, Waveform::tone(440, 0.5)});
    world_->addDevice(SimDevice{
        kHeadset, "headset-mic", {16000, 1, SampleKind::int16, true}, Waveform::noise(0.2, 3)});
    world_->setDefaultDevice(DefaultDeviceRole::input, kMic);
  }

  // An engine whose tap records every buffer it receives.
  std::shared_ptr<CaptureEngine> tappedEngine(uint32_t bufferFrames = 4800) {
    auto engine = world_->makeCaptureEngine();
    // All engines made here append to the same received_, so a test with several engines has to
    // tell their buffers apart by count or time.
    engine->installTap(bufferFrames, [this](const AudioBuffer& buffer) {
      received_.push_back(copy(buffer, runtime_.monotonicNanos()));
    });
    return engine;
  }

  uint64_t sinceStart() const { return runtime_.monotonicNanos() - world_->startNanos(); }

  // Declared before world_, which is created from it, and therefore destroyed after it.
  runtime::SimRuntime runtime_;
  std::shared_ptr<SimAudioWorld> world_ = SimAudioWorld::create(runtime_);
  std::vector<Received> received_;
};

// A buffer size set on the world overrides the one the tap asks for, and expectedPeriod is
// expectedFrames divided by the sample rate.
struct PacingCase {
  const char* name;
  AudioFormat format;
  uint32_t tapFrames;
  uint32_t worldFrames;  // 0: the tap's size
  uint32_t expectedFrames;
  Nanos expectedPeriod;

  friend void PrintTo(const PacingCase& c, std::ostream* out) { *out << c.name; }
};

class SimAudioWorldPacing : public SimAudioWorldTest,
                            public testing::WithParamInterface<PacingCase> {};

TEST_P(SimAudioWorldPacing, BuffersArriveEveryBufferLengthOfVirtualTime) {
  const PacingCase& param = GetParam();
  world_->setDeviceFormat(kMic, param.format);
  world_->setBufferFrames(param.worldFrames);
  auto engine = tappedEngine(param.tapFrames);
  // Starting 50 ms after the world began shows that the pace counts from the engine's start and
  // not from a grid of the world.
  runtime_.runFor(50ms);
  const uint64_t startedAt = runtime_.monotonicNanos();
  ASSERT_EQ(engine->start(), std::nullopt);
  // Ten and a half periods leave the tenth buffer well inside the run and the eleventh well
  // outside it, so rounding cannot change the count.
  runtime_.runFor(param.expectedPeriod * 10 + param.expectedPeriod / 2);

  ASSERT_EQ(received_.size(), 10u);
  for (size_t k = 0; k < received_.size(); ++k) {
    // The first buffer comes one full period after the start, once its frames have been heard,
    // hence k + 1.
    const auto due = startedAt + (k + 1) * param.expectedPeriod.count();
    EXPECT_NEAR(static_cast<double>(received_[k].atNanos), static_cast<double>(due), 1.0) << k;
    EXPECT_EQ(received_[k].frames, param.expectedFrames);
    EXPECT_EQ(received_[k].format, param.format);
  }
}

// In worldSize48k the tap asks for 4096 frames but gets the world's 480, and 480 / 48000 s is 10
// ms. For tapSize16kInt16 320 / 16000 s gives 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SimAudioWorldPacing,
    testing::Values(
        PacingCase{"tapSize48k", kStereo48k, 4800, 0, 4800, 100ms},
        PacingCase{"worldSize48k", kStereo48k, 4096, 480, 480, 10ms},
        PacingCase{"tapSize16kInt16", {16000, 1, SampleKind::int16, true}, 320, 0, 320, 20ms},
        PacingCase{"oddRate", {44100, 2, SampleKind::float32, true}, 4410, 0, 4410, 100ms}),
    [](const testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

// Consecutive buffers carry consecutive samples of the device's signal on the world's
// timeline, the same on every channel.
TEST_F(SimAudioWorldTest, BuffersCarryTheContinuousWaveformOnEveryChannel) {
  // Moves the start to sample 48000 of the signal. An engine that played the waveform from its own
  // start would fail the comparison.
  runtime_.runFor(1s);
  auto engine = tappedEngine(480);
  ASSERT_EQ(engine->start(), std::nullopt);
  runtime_.runFor(100ms);
  ASSERT_EQ(received_.size(), 10u);

  std::vector<float> got;
  for (const Received& buffer : received_) {
    got.insert(got.end(), buffer.firstChannel.begin(), buffer.firstChannel.end());
    EXPECT_EQ(buffer.firstChannel, buffer.lastChannel);
  }
  std::vector<float> expected(got.size());
  Waveform::tone(440, 0.5).render(48000, 48000, expected);  // one second after the world began
  EXPECT_EQ(got, expected);
}

TEST_F(SimAudioWorldTest, Int16InterleavedDeviceDeliversInt16InterleavedBuffers) {
  world_->setDefaultDevice(DefaultDeviceRole::input, kHeadset);
  // Two channels instead of the original one, since interleaving makes no difference to the sample
  // order in mono.
  world_->setDeviceFormat(kHeadset, {16000, 2, SampleKind::int16, true});
  auto engine = tappedEngine(160);
  ASSERT_EQ(engine->start(), std::nullopt);
  runtime_.runFor(10ms);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].format, (AudioFormat{16000, 2, SampleKind::int16, true}));
  EXPECT_EQ(received_[0].firstChannel, received_[0].lastChannel);
  std::vector<float> expected(160);
  Waveform::noise(0.2, 3).render(0, 16000, expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    // Converting to 16 bits rounds the signal, so a difference of up to one integer step is
    // accepted.
    EXPECT_NEAR(received_[0].firstChannel[i], expected[i], 1.0 / 32767) << i;
  }
}

// Adding a device under an existing id replaces it. Its last field is the number of invalid reads,
// counted per device: the first engine uses two of the three, the second one the third, and the
// fourth read is valid. Each engine's record counts invalid reads as well, so both show 2.
TEST_F(SimAudioWorldTest, FormatReadsInvalidForTheFirstNReadsAcrossEngines) {
  world_->addDevice(SimDevice{kMic, "usb-mic", kStereo48k, Waveform::silence(), 3});
  auto first = world_->makeCaptureEngine();
  EXPECT_FALSE(first->inputFormat().isValid());
  EXPECT_FALSE(first->inputFormat().isValid());
  auto second = world_->makeCaptureEngine();
  const AudioFormat third = second->inputFormat();
  EXPECT_EQ(third.sampleRate, 0);
  EXPECT_EQ(third.channels, 0u);
  EXPECT_EQ(second->inputFormat(), kStereo48k);
  EXPECT_EQ(world_->engines()[0].formatReads, 2u);
  EXPECT_EQ(world_->engines()[1].formatReads, 2u);
}

TEST_F(SimAudioWorldTest, FormatThatIsAlwaysInvalidNeverBecomesValid) {
  // With kAlways as the count the invalid reads never run out.
  world_->addDevice(SimDevice{kMic, "usb-mic", kStereo48k, Waveform::silence(), kAlways});
  auto engine = tappedEngine();
  for (int read = 0; read < 20; ++read) EXPECT_FALSE(engine->inputFormat().isValid());
  // A device without a usable format delivers nothing even when started.
  ASSERT_EQ(engine->start(), std::nullopt);
  runtime_.runFor(1s);
  EXPECT_TRUE(received_.empty());
}

// The buffer begun at 200 ms is still delivered at 300 ms, but already in the format set at 250
// ms. From then on the new rate sets the pace: 4800 / 44100 s is 108.8 ms.
TEST_F(SimAudioWorldTest, FormatChangedAtATimeShowsInReadsAndLaterBuffers) {
  const AudioFormat mono44k{44100, 1, SampleKind::int16, true};
  world_->after(250ms, [&](SimAudioWorld& world) { world.setDeviceFormat(kMic, mono44k); });
  auto engine = tappedEngine(4800);
  ASSERT_EQ(engine->start(), std::nullopt);
  runtime_.runFor(200ms);
  EXPECT_EQ(engine->inputFormat(), kStereo48k);
  runtime_.runFor(200ms);
  EXPECT_EQ(engine->inputFormat(), mono44k);
  ASSERT_EQ(received_.size(), 3u);  // at 100, 200 and 300 ms; the next at 300 + 108.8 ms
  EXPECT_EQ(received_[1].format, kStereo48k);
  EXPECT_EQ(received_[2].format, mono44k);
  // Changing a device's format does not tell engines about it; a test that wants the notification
  // posts it separately.
  EXPECT_EQ(world_->engines()[0].configurationChangesPosted, 0u);
}

// The single failure is spent on start() alone; the prepare() before it succeeds and uses nothing
// up.
TEST_F(SimAudioWorldTest, StartFailsWithTheGivenErrorForTheFirstNStarts) {
  const NativeError error{"com.example.audio", -10868, "format not supported"};
  world_->failStarts(error, 1);
  auto first = tappedEngine();
  EXPECT_EQ(first->prepare(), std::nullopt);
  EXPECT_EQ(first->start(), error);
  runtime_.runFor(1s);
  EXPECT_TRUE(received_.empty());

  auto second = tappedEngine();
  EXPECT_EQ(second->start(), std::nullopt);
  runtime_.runFor(1s);
  EXPECT_EQ(received_.size(), 10u);
  // A refused start is counted as an attempt, though the engine never runs.
  EXPECT_EQ(world_->engines()[0].starts, 1u);
  EXPECT_FALSE(world_->engines()[0].running);
  EXPECT_TRUE(world_->engines()[1].running);
}

TEST_F(SimAudioWorldTest, PrepareAndStartCanFailAlways) {
  const NativeError error{"com.example.audio", 561015905, "cannot do in current context"};
  // Without a count the failure applies to every call, for new engines too.
  world_->failPrepares(error);
  world_->failStarts(error);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto engine = world_->makeCaptureEngine();
    EXPECT_EQ(engine->prepare(), error);
    EXPECT_EQ(engine->start(), error);
  }
}

// kNoDevice removes the default. The error then comes from the simulation's own domain, as no
// failure was scripted.
TEST_F(SimAudioWorldTest, StartWithoutAnInputDeviceFails) {
  world_->setDefaultDevice(DefaultDeviceRole::input, kNoDevice);
  auto engine = world_->makeCaptureEngine();
  EXPECT_FALSE(engine->inputFormat().isValid());
  const auto error = engine->start();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, kSimErrorDomain);
  EXPECT_EQ(engine->boundDeviceId(), std::nullopt);
}

// A stalled device delivers nothing; when it comes back the signal has moved on with time.
TEST_F(SimAudioWorldTest, DeviceStopsAndResumesDeliveringAtGivenTimes) {
  world_->after(250ms, [](SimAudioWorld& world) { world.setDelivering(kMic, false); });
  world_->after(650ms, [](SimAudioWorld& world) { world.setDelivering(kMic, true); });
  auto engine = tappedEngine(4800);
  ASSERT_EQ(engine->start(), std::nullopt);
  // The extra 50 ms keep the buffer due at 1 s away from the end of the run.
  runtime_.runFor(1s + 50ms);

  std::vector<uint64_t> times;
  for (const Received& buffer : received_) times.push_back(buffer.atNanos - world_->startNanos());
  // The buffers due at 300 to 600 ms are lost and not made up later. Delivery resumes at 700 ms on
  // the engine's original 100 ms rhythm, not 100 ms after the device came back at 650 ms.
  const std::vector<uint64_t> expected{100'000'000, 200'000'000, 700'000'000,
                                       800'000'000, 900'000'000, 1'000'000'000};
  EXPECT_EQ(times, expected);
  std::vector<float> samples(4800);
  // The buffer arriving at 700 ms holds the sound from 600 to 700 ms, so it begins at sample 6 *
  // 4800 = 28800.
  Waveform::tone(440, 0.5).render(6 * 4800, 48000, samples);
  EXPECT_EQ(received_[2].firstChannel, samples);
}

TEST_F(SimAudioWorldTest, StoppedOrReleasedEnginesDeliverNothingMore) {
  auto stopped = tappedEngine();
  ASSERT_EQ(stopped->start(), std::nullopt);
  runtime_.runFor(250ms);
  stopped->stop();
  runtime_.runFor(1s);
  EXPECT_EQ(received_.size(), 2u);

  auto released = tappedEngine();
  ASSERT_EQ(released->start(), std::nullopt);
  runtime_.runFor(150ms);
  // Dropping the test's only reference has to end delivery without stop(), so the world must not
  // keep the engine alive. One buffer arrived before this, 100 ms after its start, which brings
  // the total to 3.
  released.reset();
  runtime_.runFor(1s);
  EXPECT_EQ(received_.size(), 3u);

  // Records are listed in the order the engines were made and outlast them. The stopped engine is
  // still held by the test and so is not marked as released.
  const auto records = world_->engines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].stops, 1u);
  EXPECT_FALSE(records[0].released);
  EXPECT_TRUE(records[1].released);
  EXPECT_EQ(records[1].buffersDelivered, 1u);
}

// The engine itself keeps running; only the buffer at 100 ms came before the tap was removed.
TEST_F(SimAudioWorldTest, RemovedTapReceivesNothing) {
  auto engine = tappedEngine();
  ASSERT_EQ(engine->start(), std::nullopt);
  runtime_.runFor(150ms);
  engine->removeTap();
  runtime_.runFor(1s);
  EXPECT_EQ(received_.size(), 1u);
}

class SimAudioWorldConfigurationChange : public SimAudioWorldTest {
 protected:
  // An engine whose configuration-change handler counts and notes the time of each call.
  std::shared_ptr<CaptureEngine> observedEngine() {
    auto engine = tappedEngine();
    engine->setConfigurationChangeHandler([this] { changes_.push_back(sinceStart()); });
    return engine;
  }

  std::vector<uint64_t> changes_;
};

// Of the three engines, one never starts and one runs without a handler, which the world has to
// tolerate. A single entry in changes_ thus comes from the running engine with a handler.
TEST_F(SimAudioWorldConfigurationChange, PostedAtATimeToRunningEnginesOnly) {
  world_->after(300ms, [](SimAudioWorld& world) { world.postConfigurationChange(); });
  auto running = observedEngine();
  auto idle = observedEngine();
  auto withoutHandler = tappedEngine();
  ASSERT_EQ(running->start(), std::nullopt);
  ASSERT_EQ(withoutHandler->start(), std::nullopt);
  runtime_.runFor(1s);
  EXPECT_EQ(changes_, std::vector<uint64_t>{300'000'000});
  // The engine keeps delivering; deciding what to do is the owner's business.
  EXPECT_EQ(world_->engines()[0].buffersDelivered, 10u);
}

TEST_F(SimAudioWorldConfigurationChange, RemovedHandlerIsNotCalled) {
  auto engine = observedEngine();
  ASSERT_EQ(engine->start(), std::nullopt);
  // Passing nullptr clears the handler. Running on for a second would also bring out a call that
  // was only queued.
  engine->setConfigurationChangeHandler(nullptr);
  world_->postConfigurationChange();
  runtime_.runFor(1s);
  EXPECT_TRUE(changes_.empty());
}

TEST_F(SimAudioWorldTest, HardwareQueriesAndTheirFailures) {
  // The last two fields are the number of invalid format reads and the status returned when the
  // UID is asked for.
  world_->addDevice(SimDevice{7, "broken", {}, Waveform::silence(), 0, 1852797029});
  world_->setDefaultDevice(DefaultDeviceRole::output, 7);
  world_->setDefaultDeviceQueryStatus(DefaultDeviceRole::systemOutput, 560947818);

  EXPECT_EQ(world_->defaultDevice(DefaultDeviceRole::input).value(), kMic);
  EXPECT_EQ(world_->deviceUID(kMic).value(), "usb-mic");
  // Device 7 can be named as default although its UID cannot be read: the two queries fail
  // independently of each other.
  EXPECT_EQ(world_->defaultDevice(DefaultDeviceRole::output).value(), 7u);
  EXPECT_EQ(world_->deviceUID(7).status(), 1852797029);
  EXPECT_EQ(world_->defaultDevice(DefaultDeviceRole::systemOutput).status(), 560947818);
  EXPECT_EQ(world_->deviceUID(99).status(), kUnknownDeviceStatus);
  EXPECT_FALSE(world_->deviceUID(99).ok());
}

// The innermost volume containing the directory decides, compared by whole path components:
// /media/diskette is not on /media/disk. A trailing slash on the volume does not matter, and ".."
// is resolved first, so /media/disk/inner/a/.. still gives 7. Paths on no listed volume, and the
// relative ".", get the world's general value.
TEST_F(SimAudioWorldTest, FreeSpaceIsThatOfTheVolumeHoldingTheDirectory) {
  world_->setFreeStorageBytes(1'000);
  world_->setVolumeFreeStorageBytes("/media/disk", 5);
  world_->setVolumeFreeStorageBytes("/media/disk/inner/", 7);
  const struct {
    const char* directory;
    uint64_t freeBytes;
  } cases[] = {
      {"/media/disk", 5},         {"/media/disk/meetings", 5}, {"/media/disk/inner/a/..", 7},
      {"/media/disk/inner/x", 7}, {"/media/diskette", 1'000},  {".", 1'000},
      {"/home/user", 1'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(world_->freeStorageBytes(c.directory), c.freeBytes) << c.directory;
}

TEST_F(SimAudioWorldTest, PermissionAndKeepAwakeAreScriptable) {
  EXPECT_EQ(world_->systemAudioPermission().status(), 0);
  world_->simPermission().setStatus(2);
  EXPECT_EQ(world_->systemAudioPermission().status(), 2);

  std::vector<bool> answers;
  world_->simPermission().setRequestAnswer(false);
  world_->systemAudioPermission().request([&](bool granted) { answers.push_back(granted); });
  // With no answer set, the request is never answered, so only the first of the two callbacks
  // leaves an entry.
  world_->simPermission().setRequestAnswer(std::nullopt);
  world_->systemAudioPermission().request([&](bool granted) { answers.push_back(granted); });
  EXPECT_TRUE(answers.empty());  // answered later, on the world's queue
  runtime_.runUntilIdle();
  EXPECT_EQ(answers, std::vector<bool>{false});

  // The returned object stands for the activity and ends it when released. The list of reasons is
  // a history and keeps the entry afterwards.
  auto activity = world_->keepAwake().begin("Corvena recording in progress");
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 1);
  activity.reset();
  EXPECT_EQ(world_->simKeepAwake().activeCount(), 0);
  EXPECT_EQ(world_->simKeepAwake().reasonsBegun(),
            std::vector<std::string>{"Corvena recording in progress"});
}

// The recorder run from a scenario file uses the world on the real runtime.
TEST(SimAudioWorldRealRuntime, DeliversBuffersOnRealQueues) {
  runtime::RealRuntime runtime;
  auto world = SimAudioWorld::create(runtime);
  world->addDevice(SimDevice{kMic, "usb-mic", kStereo48k, Waveform::tone(440, 0.5)});
  world->setDefaultDevice(DefaultDeviceRole::input, kMic);
  auto engine = world->makeCaptureEngine();
  // Shared with the tap, which may still run on the audio queue after the test has stopped it.
  struct Seen {
    std::atomic<int> buffers = 0;
    std::atomic<bool> wrongSize = false;
    std::shared_ptr<runtime::Semaphore> three;
  };
  auto seen = std::make_shared<Seen>();
  seen->three = runtime.makeSemaphore(0);
  // Captured by value, so the tap holds its own share of the state for as long as it exists.
  engine->installTap(480, [seen](const AudioBuffer& buffer) {
    if (buffer.frameLength != 480) seen->wrongSize = true;
    // The increment returns each number once, so exactly one call sees 3 and the semaphore is
    // signalled a single time.
    if (++seen->buffers == 3) seen->three->signal();
  });
  ASSERT_EQ(engine->start(), std::nullopt);
  // Three buffers of 10 ms need about 30 ms; ten seconds is only a limit for a heavily loaded
  // machine.
  EXPECT_TRUE(seen->three->wait(std::chrono::seconds(10)));
  engine->stop();
  EXPECT_FALSE(seen->wrongSize);
  engine.reset();  // ends the engine's audio queue thread
  EXPECT_TRUE(world->engines()[0].released);
}

}  // namespace
}  // namespace corvena::audio::sim
