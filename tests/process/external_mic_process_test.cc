// A host that captures the microphone itself: it streams a WAV file to the recorder binary as
// "PCM_V2" lines at the file's own pace, and the recording must hold exactly the file's
// samples taken to 16 kHz by linear interpolation. Only content is checked, never timing.

#include "recorder/microphone/external_mic_pcm.h"
#include "recorder/output/wav_writer.h"
#include "tests/process/child_process.h"
#include "tests/support/pcm_lines.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

namespace corvena {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;

struct WavFile {
  uint32_t sampleRate = 0;
  std::vector<int16_t> samples;
};

void put32(std::string& out, uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), 4);
}
void put16(std::string& out, uint16_t value) {
  out.append(reinterpret_cast<const char*>(&value), 2);
}

void writeWav(const std::string& path, const WavFile& wav) {
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(36 + wav.samples.size() * 2));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, wav.sampleRate);
  put32(out, wav.sampleRate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(wav.samples.size() * 2));
  out.append(reinterpret_cast<const char*>(wav.samples.data()), wav.samples.size() * 2);
  std::ofstream(path, std::ios::binary) << out;
}

// A 16-bit mono WAV file, walking its chunks.
WavFile readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  WavFile wav;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const size_t body = at + 8;
    const size_t length = std::min<size_t>(size, bytes.size() - body);
    if (id == "fmt ") std::memcpy(&wav.sampleRate, bytes.data() + body + 4, 4);
    if (id == "data") {
      wav.samples.resize(length / 2);
      std::memcpy(wav.samples.data(), bytes.data() + body, wav.samples.size() * 2);
    }
    at = body + size + (size % 2);
  }
  return wav;
}

// What the recording must hold for one block the host sent.
std::vector<int16_t> resampled(std::span<const int16_t> block, double rate) {
  std::vector<float> input(block.size());
  std::transform(block.begin(), block.end(), input.begin(),
                 [](int16_t s) { return static_cast<float>(s) / 32'768.0f; });
  std::vector<int16_t> out;
  for (const float s : recorder::resampleExternalMicBlock(input, rate))
    out.push_back(recorder::floatToPcm16(s));
  return out;
}

class ExternalMicProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder_.readLine());  // ready
    // The host's capture: 44.1 kHz tones with a sweep, 2.51 s: 125 blocks of 20 ms and a half.
    WavFile source{44'100, {}};
    for (size_t i = 0; i < 110'691; ++i) {
      const double t = static_cast<double>(i) / source.sampleRate;
      const double v = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                       0.2 * std::sin(2 * std::numbers::pi * (300 + 400 * t) * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 3'100 * t);
      source.samples.push_back(static_cast<int16_t>(std::lround(v * 32'767)));
    }
    writeWav(sourcePath_, source);
  }

  // Reads events until one named `name` that satisfies `accept`.
  std::optional<json> nextEvent(const std::string& name,
                                const std::function<bool(const json&)>& accept = {}) {
    while (const auto line = recorder_.readLine()) {
      auto event = json::parse(*line);
      if (event["event"] == name && (!accept || accept(event))) return event;
    }
    return std::nullopt;
  }

  // Sends `blocks` 20 ms blocks of the source starting at `firstBlock`, one every 20 ms;
  // returns what they must add to the recording.
  std::vector<int16_t> stream(const WavFile& source, uint64_t epoch, size_t firstBlock,
                              size_t blocks) {
    const size_t frames = source.sampleRate / 50;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<int16_t> expected;
    for (size_t b = 0; b < blocks; ++b) {
      const size_t start = (firstBlock + b) * frames;
      if (start >= source.samples.size()) break;
      const std::span<const int16_t> block(source.samples.data() + start,
                                           std::min(frames, source.samples.size() - start));
      recorder_.write(testing::pcmV2Line(epoch, std::to_string(source.sampleRate), block) + "\n");
      const auto out = resampled(block, source.sampleRate);
      expected.insert(expected.end(), out.begin(), out.end());
      std::this_thread::sleep_until(begin + (b + 1) * 20ms);
    }
    return expected;
  }

  testing::ScratchDirectory scratch_;
  const std::string sourcePath_ = (scratch_.path() / "host capture.wav").string();
  const std::string recordingPath_ = (scratch_.path() / "meeting.wav").string();
  ChildProcess recorder_{CORVENA_RECORDER_PATH};
};

TEST_F(ExternalMicProcess, AStreamedWavFileIsRecordedAsItsInterpolatedSamples) {
  recorder_.write("START external " + recordingPath_ + "\n");
  const auto state = nextEvent("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["captureBackend"], "renderer_media_stream");
  const uint64_t epoch = (*state)["externalEpoch"];

  const WavFile source = readWav(sourcePath_);
  ASSERT_EQ(source.sampleRate, 44'100u);
  // The last block is half as long as the others.
  const auto expected = stream(source, epoch, 0, 126);
  recorder_.write("STOP\n");
  const auto done = nextEvent("done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["path"], recordingPath_);
  const WavFile recording = readWav(recordingPath_);
  EXPECT_EQ(recording.sampleRate, 16'000u);
  ASSERT_EQ(recording.samples.size(), expected.size());
  EXPECT_TRUE(recording.samples == expected);
}

// The host asks for a repair mid-stream, keeps sending with the old epoch until it has read the
// new one, then goes on: the recording holds the first part, whole 20 ms blocks of silence, and
// the second part, and nothing of what was sent with the old epoch after the repair.
TEST_F(ExternalMicProcess, ARepairMidStreamKeepsTheOldEpochOutAndResumesOnABlockBoundary) {
  recorder_.write("START external " + recordingPath_ + "\n");
  const auto state = nextEvent("state");
  ASSERT_TRUE(state);
  const uint64_t epoch = (*state)["externalEpoch"];
  const WavFile source = readWav(sourcePath_);

  const auto before = stream(source, epoch, 0, 60);
  recorder_.write("MIC_REPAIR\n");
  const std::vector<int16_t> stale(882, 12'345);
  for (int i = 0; i < 5; ++i) recorder_.write(testing::pcmV2Line(epoch, "44100", stale) + "\n");
  const auto repairing =
      nextEvent("state", [&](const json& e) { return e["externalEpoch"] != epoch; });
  ASSERT_TRUE(repairing);
  EXPECT_EQ((*repairing)["captureState"], "recovering_device");
  const uint64_t newEpoch = (*repairing)["externalEpoch"];
  EXPECT_EQ(newEpoch, epoch + 1);
  const auto after = stream(source, newEpoch, 60, 66);
  const auto active =
      nextEvent("state", [](const json& e) { return e["captureState"] == "active"; });
  ASSERT_TRUE(active);
  recorder_.write("STOP\n");
  ASSERT_TRUE(nextEvent("done"));

  const auto recorded = readWav(recordingPath_).samples;
  ASSERT_GE(recorded.size(), before.size() + after.size());
  const size_t silence = recorded.size() - before.size() - after.size();
  EXPECT_EQ(silence % 320, 0u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), recorded.begin()));
  EXPECT_TRUE(std::all_of(recorded.begin() + static_cast<long>(before.size()),
                          recorded.begin() + static_cast<long>(before.size() + silence),
                          [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(
      std::equal(after.begin(), after.end(), recorded.end() - static_cast<long>(after.size())));
}

}  // namespace
}  // namespace corvena
