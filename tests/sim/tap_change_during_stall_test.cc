// The system tap changes while the microphone is stalled and before the stall check has noticed
// it: the audio the old tap delivered meanwhile waited in the mix gate for microphone blocks, and
// belongs in the file at its time all the same; a new tap's audio follows at its own time, with
// silence for the moments no tap captured anything.

#include "tests/sim/recorder_scenario.h"

#include "tests/support/recording_checks.h"

#include <cmath>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;

constexpr audio::DeviceId kSpeakers = 2;
constexpr audio::DeviceId kHeadset = 3;
constexpr double kWorldRate = 48'000;
constexpr double kToneHz = 1'000;

// What both outputs play, on the world's timeline: the tone during the given seconds, silence
// otherwise.
audio::sim::Waveform toneDuring(std::initializer_list<std::pair<double, double>> seconds) {
  std::vector<float> samples(static_cast<size_t>(14 * kWorldRate), 0.0f);
  for (const auto& [from, to] : seconds) {
    for (auto i = static_cast<size_t>(from * kWorldRate); i < static_cast<size_t>(to * kWorldRate);
         ++i) {
      samples[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * kToneHz * double(i) / kWorldRate));
    }
  }
  return audio::sim::Waveform::samples(std::move(samples), kWorldRate, false);
}

// The tone's amplitude over the 100 ms from `from`, in 20 ms pieces: where the timeline catches
// up with a tap, a piece may be bridged with silence and the audio after it a piece later.
double heardIn100Ms(const std::vector<int16_t>& samples, size_t from) {
  return piecewiseToneAmplitude(samples, from, from + 5 * 320, kToneHz, 5);
}

// How the tap changes at 7.5 s; switched on, it was off from 3 s.
enum class TapChange { repairCommand, outputSwitched, switchedOff, switchedOn };

class TapChangeDuringStall : public RecorderScenario,
                             public ::testing::WithParamInterface<TapChange> {
 protected:
  void addOutput(audio::DeviceId id, const std::string& uid) {
    audio::sim::SimDevice output;
    output.id = id;
    output.uid = uid;
    output.waveform = toneDuring({{6, 7}, {8.2, 9.2}});
    world_->addDevice(output);
  }
  void at(std::chrono::milliseconds when, std::function<void(audio::sim::SimAudioWorld&)> action) {
    world_->after(when - std::chrono::milliseconds(nowMs()), std::move(action));
  }
  void change(TapChange how) {
    switch (how) {
      case TapChange::repairCommand: line("SYSAUDIO_REPAIR"); break;
      case TapChange::outputSwitched:
        world_->setDefaultDevice(audio::DefaultDeviceRole::output, kHeadset);
        world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kHeadset);
        break;
      case TapChange::switchedOff: line("SYSAUDIO_OFF"); break;
      case TapChange::switchedOn: line("SYSAUDIO_ON"); break;
    }
  }
  std::vector<uint64_t> microphoneFaults() const {
    std::vector<uint64_t> found;
    for (const auto& e : events_.named("sourceHealth")) {
      if (e.event["source"] == "microphone" && e.event["healthEvent"] == "source_health_fault")
        found.push_back(e.atMs);
    }
    return found;
  }
};

// The microphone stalls at 5 s and is noticed about 3.3 s later; the tap changes at 7.5 s, in
// between, and a new tap captures again from about 8.2 s (the output route's settling and a
// 200 ms build), just before the stall is noticed, so that its first audio too waits for the
// timeline to catch up. Both outputs play the tone from 6 to 7 s and from 8.2 to 9.2 s. Windows
// of 100 ms, each wholly inside or outside a tone, give or take one for the mix's buffering; the
// file starts with the first buffer, 200 ms into the session. System audio switched on at
// 7.5 s (off from 3 s) has no tap to change, and its first tap's audio waits for the timeline
// just the same.
TEST_P(TapChangeDuringStall, TheOldTapsAudioAndTheNewTapsAreEachInTheFileAtTheirTime) {
  const bool before = GetParam() != TapChange::switchedOn;  // a tap captures before the change
  const bool after = GetParam() != TapChange::switchedOff;  // and after it
  addMicrophone();
  addOutput(kSpeakers, "sim-speakers");
  addOutput(kHeadset, "sim-headset");
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, kSpeakers);
  world_->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, kSpeakers);
  line("START meeting " + path_);
  runFor(3s);
  ASSERT_EQ(events_.named("state").back().event["systemAudioCaptured"], true);
  if (!before) line("SYSAUDIO_OFF");
  at(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  at(12'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(std::chrono::milliseconds(7'500 - nowMs()));
  ASSERT_TRUE(microphoneFaults().empty());  // not noticed yet
  world_->setSystemTapBuildTime(200ms);
  change(GetParam());
  runFor(std::chrono::milliseconds(16'000 - nowMs()));
  ASSERT_EQ(microphoneFaults().size(), 1u);

  line("STOP");
  runFor(0ms);
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NEAR(done[0].event["duration"].get<double>(), 15.8, 0.1);

  const auto samples = samplesOf(path_);
  const auto inside = [](uint64_t atMs, uint64_t fromMs, uint64_t toMs) {
    return atMs >= fromMs + 100 && atMs + 100 <= toMs - 100;
  };
  const auto outside = [](uint64_t atMs, uint64_t fromMs, uint64_t toMs) {
    return atMs + 100 <= fromMs - 100 || atMs >= toMs + 100;
  };
  for (uint64_t atMs = 4'000; atMs < 11'500; atMs += 100) {
    const double heard = heardIn100Ms(samples, (atMs - 200) * 16);
    if ((before && inside(atMs, 6'000, 7'000)) || (after && inside(atMs, 8'200, 9'200))) {
      EXPECT_GT(heard, 0.12) << "at " << atMs << " ms";
    } else if ((!before || outside(atMs, 6'000, 7'000)) &&
               (!after || outside(atMs, 8'200, 9'200))) {
      EXPECT_LT(heard, 0.02) << "at " << atMs << " ms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, TapChangeDuringStall,
                         ::testing::Values(TapChange::repairCommand, TapChange::outputSwitched,
                                           TapChange::switchedOff, TapChange::switchedOn),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case TapChange::repairCommand: return "RepairCommand";
                             case TapChange::outputSwitched: return "OutputSwitched";
                             case TapChange::switchedOff: return "SwitchedOff";
                             case TapChange::switchedOn: return "SwitchedOn";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace corvena::testing
