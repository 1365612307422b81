/*
 * Loads scripted audio worlds from JSON, from files as well as inline text, and checks that they
 * behave as written when virtual time runs. Loading gives either a world or an error text that
 * names the offending place, and the tests look at both outcomes. The fixture's simulated runtime
 * drives devices, engines, taps and timeline actions alike, so nothing happens until a test
 * advances it and buffer counts can be worked out exactly. The WAV tests write their own sound
 * file and scenario into a scratch directory and compare the captured samples with the source.
 */
#include "platform/audio/sim/scenario.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/scratch_directory.h"

namespace corvena::audio::sim {
namespace {

using namespace std::chrono_literals;

// Set by the build. It is also passed to parseScenario() as the directory against which inline
// scenarios resolve relative paths.
const std::string kScenarioDir = CORVENA_AUDIO_SCENARIO_DIR;

class ScenarioTest : public ::testing::Test {
 protected:
  // Starts an engine whose tap counts buffers and keeps the samples of the first channel.
  std::shared_ptr<CaptureEngine> startEngine(SimAudioWorld& world, uint32_t frames) {
    auto engine = world.makeCaptureEngine();
    // The tap writes to the fixture through `this`, so the engine must not outlive the test; the
    // tests hold it in a local variable.
    engine->installTap(frames, [this](const AudioBuffer& buffer) {
      ++buffers_;
      // Buffers without a float plane are still counted but add no samples.
      if (auto floats = buffer.floatPlane(0); !floats.empty()) {
        samples_.insert(samples_.end(), floats.begin(), floats.begin() + buffer.frameLength);
      }
    });
    // An ASSERT macro cannot be used in a function that returns a value, so a failed start is
    // recorded here and the test goes on.
    EXPECT_EQ(engine->start(), std::nullopt);
    return engine;
  }

  // One clock for every world a test loads; time already run is not rewound between loads.
  runtime::SimRuntime runtime_;
  int buffers_ = 0;
  std::vector<float> samples_;
};

TEST_F(ScenarioTest, ExampleFileBuildsTheWorldItDescribes) {
  const ScenarioLoad load = loadScenarioFile(runtime_, kScenarioDir + "/meeting_room.json");
  ASSERT_NE(load.world, nullptr) << load.error;
  SimAudioWorld& world = *load.world;
  EXPECT_EQ(world.defaultDevice(DefaultDeviceRole::input).value(), 1u);
  EXPECT_EQ(world.defaultDevice(DefaultDeviceRole::systemOutput).value(), 3u);
  EXPECT_EQ(world.deviceUID(2).value(), "laptop-mic");

  // This engine uses up the scripted faults, two invalid format reads and one failed start.
  // Without it the engine started below would meet them instead.
  auto refused = world.makeCaptureEngine();
  EXPECT_FALSE(refused->inputFormat().isValid());
  EXPECT_FALSE(refused->inputFormat().isValid());
  EXPECT_EQ(refused->inputFormat(), (AudioFormat{48000, 2, SampleKind::float32, false}));
  const auto error = refused->start();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (NativeError{"com.example.audio", -10868, "input not ready"}));

  auto engine = startEngine(world, 1024);  // the scenario's 4800 frames win: every 100 ms
  // Buffers are due at 100, 200, ... 1900 ms, which makes 19 by 1.95 s.
  runtime_.runFor(1950ms);
  EXPECT_EQ(buffers_, 19);
  // Only the buffer at 2.0 s gets through before the stall, so the count rises by one to 20.
  runtime_.runFor(1s);  // stalled from 2.05 s to 3.05 s
  EXPECT_EQ(buffers_, 20);
  // The clock reaches 3.95 s. Delivery is back from 3.05 s, so the buffers at 3.1 to 3.9 s arrive:
  // nine more, 29 in all.
  runtime_.runFor(1s);
  EXPECT_EQ(buffers_, 29);
  EXPECT_EQ(engine->boundDeviceId(), 1u);
  // This stops at exactly 4.05 s, so an action due at the very end of the run has to be carried
  // out within it. The running engine follows the new default without a restart.
  runtime_.runFor(100ms);
  EXPECT_EQ(engine->boundDeviceId(), 2u);  // the default input moved at 4.05 s
}

// expectedError is only a part of the message, usually the path of the bad value, so the rest of
// the wording may change freely.
struct BadScenario {
  const char* name;
  const char* text;
  const char* expectedError;

  // Found by argument-dependent lookup, it makes a failing case print its name instead of its raw
  // bytes.
  friend void PrintTo(const BadScenario& c, std::ostream* out) { *out << c.name; }
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

// A bad scenario must give no world at all, not a partly built one, along with an error containing
// the expected part.
TEST_P(ScenarioErrors, BadScenarioGivesAnErrorThatSaysWhere) {
  runtime::SimRuntime runtime;
  const ScenarioLoad load = parseScenario(runtime, GetParam().text, kScenarioDir);
  EXPECT_EQ(load.world, nullptr);
  EXPECT_NE(load.error.find(GetParam().expectedError), std::string::npos) << load.error;
}

// Paths count array elements from 0, as in devices[0].uid. Two rows sit at the limits of numbers:
// 1e400 is beyond the largest double (about 1.8e308) and fails as JSON, while 1e306 is a valid
// double but far too many milliseconds for the clock, so it is the timeline check that refuses it.
// References are checked at load time too: device 9 is reported before its action is ever due.
INSTANTIATE_TEST_SUITE_P(
    Bad, ScenarioErrors,
    ::testing::Values(
        BadScenario{"notJson", "{ \"devices\": [", "not valid JSON"},
        BadScenario{"numberBeyondADouble",
                    R"({"devices": [{"id": 1, "uid": "a", "sampleRate": 1e400}]})",
                    "not valid JSON"},
        BadScenario{"notAnObject", "[1, 2]", "scenario: expected an object"},
        BadScenario{"unknownTopKey", R"({"device": []})", "unknown key \"device\""},
        BadScenario{"missingUid", R"({"devices": [{"id": 1}]})", "devices[0].uid: required"},
        BadScenario{"zeroId", R"({"devices": [{"id": 0, "uid": "a"}]})", "devices[0].id"},
        BadScenario{"rateNotNumber", R"({"devices": [{"id": 1, "uid": "a", "sampleRate": "48k"}]})",
                    "devices[0].sampleRate: expected a number"},
        BadScenario{"badSampleKind", R"({"devices": [{"id": 1, "uid": "a", "sampleKind": "f64"}]})",
                    "devices[0].sampleKind"},
        BadScenario{"badCount",
                    R"({"devices": [{"id": 1, "uid": "a", "invalidFormatReads": "often"}]})",
                    "devices[0].invalidFormatReads: expected a number or \"always\""},
        BadScenario{"unknownWaveform",
                    R"({"devices": [{"id": 1, "uid": "a", "waveform": {"kind": "square"}}]})",
                    "devices[0].waveform.kind"},
        BadScenario{
            "missingWav",
            R"({"devices": [{"id": 1, "uid": "a", "waveform": {"kind": "wav", "path": "nope.wav"}}]})",
            "devices[0].waveform.path: cannot read WAV file"},
        BadScenario{"defaultOfUnknownDevice", R"({"defaults": {"input": 4}})",
                    "defaults.input: no device has id 4"},
        BadScenario{"failureCodeNotInteger", R"({"engines": {"failStart": {"code": "x"}}})",
                    "engines.failStart.code: expected an integer"},
        BadScenario{"unknownAction", R"({"timeline": [{"atMs": 1, "action": "explode"}]})",
                    "timeline[0].action: unknown action \"explode\""},
        BadScenario{"actionWithoutTime", R"({"timeline": [{"action": "configurationChange"}]})",
                    "timeline[0].atMs"},
        BadScenario{"actionBeyondTheClock",
                    R"({"timeline": [{"atMs": 1e306, "action": "configurationChange"}]})",
                    "timeline[0].atMs: too far in the future"},
        BadScenario{"actionOnUnknownDevice",
                    R"({"timeline": [{"atMs": 1, "action": "stopDelivering", "device": 9}]})",
                    "timeline[0].device: no device has id 9"},
        BadScenario{
            "badFormatInAction",
            R"({"devices": [{"id": 1, "uid": "a"}], "timeline": [{"atMs": 1, "action": "setFormat", "device": 1, "channels": -1}]})",
            "timeline[0].channels"},
        BadScenario{"unknownTapStage",
                    R"({"systemTap": {"failStage": {"stage": "converter_create", "status": -50}}})",
                    "systemTap.failStage.stage: not a stage of the tap"},
        BadScenario{"tapFailureWithoutStatus",
                    R"({"systemTap": {"failStage": {"stage": "tap_create"}}})",
                    "systemTap.failStage.status: required, not 0"},
        BadScenario{"unknownTapKey", R"({"systemTap": {"latency": 3}})",
                    "systemTap: unknown key \"latency\""},
        BadScenario{"negativeFreeBytes", R"({"storage": {"freeBytes": -1}})", "storage.freeBytes"},
        BadScenario{"freeBytesActionWithoutValue",
                    R"({"timeline": [{"atMs": 1, "action": "setFreeBytes"}]})",
                    "timeline[0].freeBytes: required"}),
    [](const ::testing::TestParamInfo<BadScenario>& info) { return info.param.name; });

// The slow build and the failed start each have a count of 1, so the first tap meets both and the
// second meets neither.
TEST_F(ScenarioTest, TheSystemTapCanFailSlowDownAndChangeFormat) {
  // 441 frames at 44100 Hz make a buffer every 10 ms.
  const ScenarioLoad load = parseScenario(runtime_, R"({
    "devices": [{"id": 3, "uid": "speakers", "sampleRate": 44100, "channels": 2,
                 "waveform": {"kind": "tone", "frequencyHz": 1000, "amplitude": 0.5}}],
    "defaults": {"output": 3, "systemOutput": 3},
    "systemTap": {"bufferFrames": 441, "buildMs": 300, "buildCount": 1,
                  "failStage": {"stage": "device_start", "status": -7, "count": 1}},
    "timeline": [{"atMs": 2000, "action": "systemTapFormatChange"}]
  })",
                                          kScenarioDir);
  ASSERT_NE(load.world, nullptr) << load.error;
  SimAudioWorld& world = *load.world;
  const auto queue = runtime_.makeSerialQueue("test.worker", runtime::Qos::userInitiated);
  // Runs every stage of a build on the queue; the status of the last one.
  const auto build = [&](const std::shared_ptr<SystemTap>& tap, int* changes, int* buffers) {
    int32_t status = 0;
    queue->sync([&] {
      // A braced list is evaluated from left to right, so the tap is created, its UID read, the
      // aggregate made and the listener added in that order. Every call has already been made when
      // the loop body first runs; an early failure does not hold back the later calls.
      for (const auto& stage :
           {tap->createTap(), tap->readTapUID(), tap->createAggregate("tap", "uid"),
            tap->addFormatListener(queue, [changes] { ++*changes; })}) {
        if (stage != 0) status = stage;
      }
      // The tap takes its format from device 3, the default output.
      EXPECT_EQ(tap->streamFormat().value(), (AudioFormat{44100, 2, SampleKind::float32, false}));
      // Only buffers of exactly 441 frames are counted, so a wrong size shows up below as too low
      // a count.
      tap->createInputCallback(
          [buffers](const AudioBuffer& b) { *buffers += b.frameLength == 441; });
      status = tap->start();
    });
    return status;
  };
  // Declared before the taps and so destroyed after them; the callbacks keep pointers to both
  // counters.
  int changes = 0, buffers = 0;
  const auto startedAt = runtime_.monotonicNanos();
  auto first = world.makeSystemTap();
  EXPECT_EQ(build(first, &changes, &buffers), -7);
  // The delay passes in virtual time inside the build itself, without any runFor(), and comes to
  // exactly the 300 ms of buildMs.
  EXPECT_EQ(runtime_.monotonicNanos() - startedAt, 300'000'000u);  // the slow aggregate step
  // Both builds write to the same counters, so the first tap is taken down before the second one
  // is built.
  first->destroy();
  auto second = world.makeSystemTap();
  EXPECT_EQ(build(second, &changes, &buffers), 0);
  // The clock goes from 300 ms to 1.3 s, still short of the format change at 2 s; the next second
  // passes it.
  runtime_.runFor(1s);
  EXPECT_GE(buffers, 99);  // one every 10 ms
  EXPECT_EQ(changes, 0);
  runtime_.runFor(1s);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(second->isAlive());
  // The tap depends on the output device and ends with it.
  world.removeDevice(3);
  EXPECT_FALSE(second->isAlive());
}

// Reads fall between the actions, at 1.5 s and 2.5 s. A null in the script makes the free space
// unknown (nullopt), which differs from 0 bytes.
TEST_F(ScenarioTest, TheRecordingVolumesFreeSpaceIsScripted) {
  const ScenarioLoad load = parseScenario(runtime_, R"({
    "storage": {"freeBytes": 1000000000},
    "timeline": [{"atMs": 1000, "action": "setFreeBytes", "freeBytes": 5},
                 {"atMs": 2000, "action": "setFreeBytes", "freeBytes": null}]
  })",
                                          kScenarioDir);
  ASSERT_NE(load.world, nullptr) << load.error;
  SimAudioWorld& world = *load.world;
  EXPECT_EQ(world.freeStorageBytes("/any"), 1'000'000'000u);
  runtime_.runFor(1500ms);
  EXPECT_EQ(world.freeStorageBytes("/any"), 5u);
  runtime_.runFor(1s);
  EXPECT_EQ(world.freeStorageBytes("/any"), std::nullopt);
  // Unscripted, a world has room to spare.
  EXPECT_GT(SimAudioWorld::create(runtime_)->freeStorageBytes("/any").value(), 314'572'800u);
}

// The message has to name the file and say it cannot be read, so a missing file is not mistaken
// for one with bad content.
TEST_F(ScenarioTest, MissingFileIsAnError) {
  const ScenarioLoad load = loadScenarioFile(runtime_, kScenarioDir + "/absent.json");
  EXPECT_EQ(load.world, nullptr);
  EXPECT_NE(load.error.find("absent.json: cannot be read"), std::string::npos) << load.error;
}

// References are checked while loading, when device 5 does not exist yet, so the check has to take
// earlier addDevice entries into account. In addDevice the "device" field is an object; in the
// other actions it is an id.
TEST_F(ScenarioTest, DeviceAddedByTheTimelineCanBeReferencedLater) {
  const ScenarioLoad load = parseScenario(runtime_, R"({
    "timeline": [
      {"atMs": 100, "action": "addDevice", "device": {"id": 5, "uid": "dock-mic"}},
      {"atMs": 200, "action": "setDefault", "role": "input", "device": 5},
      {"atMs": 300, "action": "setFormat", "device": 5, "sampleRate": 32000}
    ]})",
                                          kScenarioDir);
  ASSERT_NE(load.world, nullptr) << load.error;
  runtime_.runFor(250ms);
  EXPECT_EQ(load.world->defaultDevice(DefaultDeviceRole::input).value(), 5u);
  runtime_.runFor(100ms);
  // Only the rate was scripted. One channel of non-interleaved float32 is what a device gets when
  // the scenario says nothing else.
  EXPECT_EQ(load.world->device(5)->format, (AudioFormat{32000, 1, SampleKind::float32, false}));
}

// A WAV file named relative to the scenario plays from the world's start, then silence.
class ScenarioWav : public ScenarioTest {
 protected:
  void SetUp() override {
    // 1600 samples at 16 kHz last 100 ms. The values climb from 0 to 0.495 and start over every
    // 100 samples.
    for (int i = 0; i < 1600; ++i) ramp_.push_back(static_cast<float>(i % 100) / 200.0f);
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    // Float samples are stored without rounding, which lets the tests compare them for exact
    // equality.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open((dir_ / "ramp.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, ramp_.data(), static_cast<sf_count_t>(ramp_.size()));
    // Closing completes the file, so it has to happen before a scenario reads it.
    sf_close(file);
  }

  std::shared_ptr<SimAudioWorld> load(bool loop, double rate) {
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete when it is loaded below. "ramp.wav" is found because it lies beside the scenario.
    std::ofstream(dir_ / "wav.json")
        << R"({"devices": [{"id": 1, "uid": "file-mic", "sampleRate": )" << rate
        << R"(, "waveform": {"kind": "wav", "path": "ramp.wav", "loop": )"
        << (loop ? "true" : "false") << R"(}}], "defaults": {"input": 1}})";
    ScenarioLoad load = loadScenarioFile(runtime_, (dir_ / "wav.json").string());
    // A failed load is only recorded here and a null world returned; each caller has to check it
    // before use.
    EXPECT_NE(load.world, nullptr) << load.error;
    return load.world;
  }

  // Must stay above dir_, whose initializer reads its path; members are initialized in the order
  // they are declared.
  corvena::testing::ScratchDirectory scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  std::vector<float> ramp_;
};

// 200 ms at 16 kHz are 3200 samples, four buffers of 800: the first half is the file, the second
// half exact zeros.
TEST_F(ScenarioWav, PlaysOnceThenSilence) {
  auto world = load(false, 16000);
  ASSERT_NE(world, nullptr);
  auto engine = startEngine(*world, 800);
  runtime_.runFor(200ms);
  ASSERT_EQ(samples_.size(), 3200u);
  EXPECT_EQ(std::vector<float>(samples_.begin(), samples_.begin() + 1600), ramp_);
  EXPECT_EQ(std::vector<float>(samples_.begin() + 1600, samples_.end()), std::vector<float>(1600));
}

// The second 100 ms must repeat the file from its first sample, with no gap at the seam.
TEST_F(ScenarioWav, LoopsWhenAsked) {
  auto world = load(true, 16000);
  ASSERT_NE(world, nullptr);
  auto engine = startEngine(*world, 800);
  runtime_.runFor(200ms);
  ASSERT_EQ(samples_.size(), 3200u);
  EXPECT_EQ(std::vector<float>(samples_.begin() + 1600, samples_.end()), ramp_);
}

TEST_F(ScenarioWav, IsResampledToTheDeviceRate) {
  auto world = load(false, 48000);
  ASSERT_NE(world, nullptr);
  auto engine = startEngine(*world, 4800);
  runtime_.runFor(200ms);
  ASSERT_EQ(samples_.size(), 9600u);
  // The ramp's 100 ms become 4800 samples at 48 kHz; after them, silence.
  const auto end =
      std::find_if(samples_.rbegin(), samples_.rend(), [](float v) { return std::abs(v) > 1e-3f; });
  // The distance from that sample to the reverse end is the number of samples up to and including
  // it. If everything were silent it would be 0 and the check below would fail.
  const auto lastSound = samples_.rend() - end;
  // 60 samples at 48 kHz allow the end of the sound to be off by 1.25 ms.
  EXPECT_NEAR(static_cast<double>(lastSound), 4800.0, 60.0);
}

// The environment belongs to the whole process, so the variable is cleared first, in case the
// caller has set it, and again at the end for the tests that follow.
TEST(ScenarioEnvironment, PathComesFromTheVariableWhenSetAndNotEmpty) {
  unsetenv(kScenarioEnvironmentVariable);
  EXPECT_EQ(scenarioPathFromEnvironment(), std::nullopt);
  setenv(kScenarioEnvironmentVariable, "", 1);
  EXPECT_EQ(scenarioPathFromEnvironment(), std::nullopt);
  setenv(kScenarioEnvironmentVariable, "/tmp/world.json", 1);
  EXPECT_EQ(scenarioPathFromEnvironment(), "/tmp/world.json");
  unsetenv(kScenarioEnvironmentVariable);
}

}  // namespace
}  // namespace corvena::audio::sim
