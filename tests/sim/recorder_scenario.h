#pragma once
// A whole recorder on the simulated runtime and audio world: the test types command lines,
// moves virtual time, and reads the events with the virtual time they were emitted at.

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/recorder_program.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/timed_event_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace corvena::testing {

// The 16-bit samples of a WAV file the recorder wrote (after its 44-byte header).
inline std::vector<int16_t> samplesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() <= 44) return {};
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

class RecorderScenario : public ::testing::Test {
 protected:
  static constexpr audio::DeviceId kMic = 1;

  RecorderScenario() { path_ = (dir_ / "session one.wav").string(); }

  // A microphone at 48 kHz mono float playing a tone, as the default input.
  void addMicrophone(uint32_t invalidFormatReads = 0,
                     audio::sim::Waveform waveform = audio::sim::Waveform::tone(440, 0.5)) {
    audio::sim::SimDevice mic;
    mic.id = kMic;
    mic.uid = "sim-mic";
    mic.format = {48'000, 1, audio::SampleKind::float32, false};
    mic.waveform = std::move(waveform);
    mic.invalidFormatReads = invalidFormatReads;
    world_->addDevice(mic);
    world_->setDefaultDevice(audio::DefaultDeviceRole::input, kMic);
  }

  // The "warn" events with the code.
  std::vector<TimedEvent> warnings(const std::string& code) const {
    std::vector<TimedEvent> found;
    for (const auto& e : events_.named("warn")) {
      if (e.event.value("code", "") == code) found.push_back(e);
    }
    return found;
  }

  void line(const std::string& text) { program_.handleLine(text); }
  void runFor(std::chrono::milliseconds duration) { runtime_.runFor(duration); }
  uint64_t nowMs() const { return (runtime_.monotonicNanos() - startNanos_) / 1'000'000; }

  runtime::SimRuntime runtime_{7};
  const uint64_t startNanos_ = runtime_.monotonicNanos();
  std::shared_ptr<audio::sim::SimAudioWorld> world_ = audio::sim::SimAudioWorld::create(runtime_);
  TimedEventSink events_{runtime_};
  std::string activityMode_;
  bool ended_ = false;
  // Starts a session's activity analysis when a test sets it (the real bridge runs a child
  // process, which virtual time cannot); unset, sessions record without one.
  recorder::ActivityFeedFactory activityFeed_;
  recorder::RecorderProgram program_{
      runtime_,
      events_,
      *world_,
      [this] { return activityMode_; },
      [this] { ended_ = true; },
      [this](const std::string& path, bool previewOnly) -> std::shared_ptr<recorder::ActivityFeed> {
        return activityFeed_ ? activityFeed_(path, previewOnly) : nullptr;
      }};
  ScratchDirectory scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  std::string path_;
};

}  // namespace corvena::testing
