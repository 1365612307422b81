#include "platform/audio/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace corvena::audio {
namespace {

constexpr double kToneHz = 1000;

// Buffers of a 1 kHz tone whose channels have different amplitudes (0.6, 0.2, ...), so the
// average of the channels is a tone of a known amplitude.
class ToneSource {
 public:
  explicit ToneSource(AudioFormat format) : format_(format) {}

  double meanAmplitude() const {
    double sum = 0;
    for (uint32_t channel = 0; channel < format_.channels; ++channel) sum += amplitude(channel);
    return sum / format_.channels;
  }

  PcmBuffer next(uint32_t frames) {
    PcmBuffer buffer(format_, frames);
    for (uint32_t frame = 0; frame < frames; ++frame, ++position_) {
      const double phase = 2 * std::numbers::pi * kToneHz * position_ / format_.sampleRate;
      for (uint32_t channel = 0; channel < format_.channels; ++channel) {
        const double value = amplitude(channel) * std::sin(phase);
        const uint32_t plane = format_.interleaved ? 0 : channel;
        const size_t at = format_.interleaved ? frame * format_.channels + channel : frame;
        if (format_.sampleKind == SampleKind::float32) {
          buffer.floatPlane(plane)[at] = static_cast<float>(value);
        } else {
          buffer.int16Plane(plane)[at] = static_cast<int16_t>(std::lround(value * 32767));
        }
      }
    }
    return buffer;
  }

  uint64_t framesMade() const { return position_; }

 private:
  static double amplitude(uint32_t channel) { return channel % 2 == 0 ? 0.6 : 0.2; }

  AudioFormat format_;
  uint64_t position_ = 0;
};

// Converts buffers the way the capture path does: an output of the contract's capacity per
// buffer, everything that came out appended.
std::vector<float> convertAll(AudioConverter& converter, ToneSource& source, uint32_t frames,
                              int buffers) {
  std::vector<float> out;
  for (int i = 0; i < buffers; ++i) {
    PcmBuffer buffer = source.next(frames);
    std::vector<float> chunk(*AudioConverter::outputCapacity(converter.inputFormat(), frames));
    const ConversionResult result = converter.convert(buffer.view(), chunk);
    // Upsampling comes out in blocks that can fill the output; the rest follows later.
    EXPECT_NE(result.status, ConversionStatus::error);
    out.insert(out.end(), chunk.begin(), chunk.begin() + result.frames);
  }
  return out;
}

struct FormatCase {
  const char* name;
  AudioFormat format;
  uint32_t bufferFrames;
  double tolerance;  // of the tone's shape, larger for 16-bit input

  friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }
};

class ConverterFormats : public testing::TestWithParam<FormatCase> {};

// A 1 kHz tone comes out as a 1 kHz tone at 16 kHz with the average amplitude of the
// channels, no frame lost or invented over many buffers and no click at any buffer boundary.
TEST_P(ConverterFormats, ToneBecomesMonoToneAt16kHzWithoutGapsOrClicks) {
  const FormatCase& param = GetParam();
  auto converter = AudioConverter::create(param.format);
  ASSERT_NE(converter, nullptr);
  ToneSource source(param.format);
  const std::vector<float> out = convertAll(*converter, source, param.bufferFrames, 200);

  const double expectedFrames = source.framesMade() * 16000.0 / param.format.sampleRate;
  EXPECT_NEAR(out.size() + converter->heldBackFrames(), expectedFrames, 2.0);
  EXPECT_GT(out.size(), expectedFrames - 1024);

  // A sampled sine satisfies y[n+1] + y[n-1] = 2 cos(w) y[n]; a gap, a repeated stretch, a
  // wrong rate or a click breaks it where it happens. The filter's start-up is skipped.
  const double twoCos = 2 * std::cos(2 * std::numbers::pi * kToneHz / 16000.0);
  double worst = 0;
  double peak = 0;
  for (size_t n = 200; n + 1 < out.size(); ++n) {
    worst = std::max(worst, std::abs(out[n + 1] + out[n - 1] - twoCos * out[n]));
    peak = std::max(peak, static_cast<double>(std::abs(out[n])));
  }
  EXPECT_LT(worst, param.tolerance);
  EXPECT_NEAR(peak, source.meanAmplitude(), 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConverterFormats,
    testing::Values(
        FormatCase{"stereo48kFloatPlanar", {48000, 2, SampleKind::float32, false}, 4096, 2e-3},
        FormatCase{"stereo48kFloatInterleaved", {48000, 2, SampleKind::float32, true}, 480, 2e-3},
        FormatCase{"stereo48kInt16Interleaved", {48000, 2, SampleKind::int16, true}, 4096, 4e-3},
        FormatCase{"mono44k1Float", {44100, 1, SampleKind::float32, false}, 441, 2e-3},
        FormatCase{"quad96kInt16Planar", {96000, 4, SampleKind::int16, false}, 1024, 4e-3},
        FormatCase{"mono16kFloat", {16000, 1, SampleKind::float32, false}, 160, 2e-3},
        FormatCase{"mono8kInt16", {8000, 1, SampleKind::int16, true}, 160, 4e-3}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

struct CapacityCase {
  double sampleRate;
  uint32_t frames;
  std::optional<uint32_t> capacity;
};

TEST(ConverterCapacity, RatioTruncatedPlusHeadroomOrNothingWhenNotRepresentable) {
  const CapacityCase cases[] = {
      {48000, 4096, 1365 + 1024}, {44100, 4096, 1486 + 1024},
      {16000, 4096, 4096 + 1024}, {8000, 160, 320 + 1024},
      {48000, 0, 1024},           {0, 4096, std::nullopt},
      {1e-6, 4096, std::nullopt}, {std::nan(""), 4096, std::nullopt},
  };
  for (const CapacityCase& c : cases) {
    EXPECT_EQ(
        AudioConverter::outputCapacity({c.sampleRate, 1, SampleKind::float32, false}, c.frames),
        c.capacity)
        << c.sampleRate << " Hz, " << c.frames << " frames";
  }
}

TEST(ConverterCreate, RefusesFormatsThatCannotBeConverted) {
  EXPECT_EQ(AudioConverter::create({0, 2, SampleKind::float32, false}), nullptr);
  EXPECT_EQ(AudioConverter::create({48000, 0, SampleKind::float32, false}), nullptr);
  EXPECT_EQ(AudioConverter::create({INFINITY, 1, SampleKind::float32, false}), nullptr);
  EXPECT_NE(AudioConverter::create({48000, 2, SampleKind::int16, true}), nullptr);
}

class ConverterContract : public testing::Test {
 protected:
  const AudioFormat format_{48000, 2, SampleKind::float32, false};
  std::unique_ptr<AudioConverter> converter_ = AudioConverter::create(format_);
  ToneSource source_{format_};
};

TEST_F(ConverterContract, BufferOfAnotherFormatIsAnErrorWithoutCode) {
  ToneSource other({44100, 2, SampleKind::float32, false});
  PcmBuffer buffer = other.next(4096);
  std::vector<float> out(4096);
  const ConversionResult result = converter_->convert(buffer.view(), out);
  EXPECT_EQ(result.status, ConversionStatus::error);
  EXPECT_EQ(result.frames, 0u);
  EXPECT_EQ(result.errorCode, std::nullopt);
}

TEST_F(ConverterContract, BufferWithoutItsChannelDataIsAnError) {
  const AudioBuffer missing{format_, 4096, {}};
  std::vector<float> out(4096);
  EXPECT_EQ(converter_->convert(missing, out).status, ConversionStatus::error);
}

// The filter needs some input before anything comes out: a first small buffer converts to
// nothing now, which the capture path treats as "no output" and not as an error.
TEST_F(ConverterContract, SmallFirstBufferGivesNoFramesYet) {
  PcmBuffer buffer = source_.next(480);
  std::vector<float> out(*AudioConverter::outputCapacity(format_, 480));
  const ConversionResult result = converter_->convert(buffer.view(), out);
  EXPECT_EQ(result.status, ConversionStatus::inputRanDry);
  EXPECT_EQ(result.frames, 0u);
  EXPECT_GT(converter_->heldBackFrames(), 0);
}

// Input is handed over once: what does not fit into a too small output is kept and comes out
// later, exactly as an ample output would have received it.
TEST_F(ConverterContract, InputThatDoesNotFitIsKeptForTheNextCall) {
  auto reference = AudioConverter::create(format_);
  ToneSource referenceSource(format_);
  std::vector<float> expected(*AudioConverter::outputCapacity(format_, 8192));
  PcmBuffer referenceBuffer = referenceSource.next(8192);
  expected.resize(reference->convert(referenceBuffer.view(), expected).frames);
  ASSERT_GT(expected.size(), 200u);

  std::vector<float> got;
  PcmBuffer buffer = source_.next(8192);
  std::vector<float> small(100);
  ConversionResult result = converter_->convert(buffer.view(), small);
  EXPECT_EQ(result.status, ConversionStatus::haveData);
  got.insert(got.end(), small.begin(), small.begin() + result.frames);

  const PcmBuffer empty(format_, 0);
  std::vector<float> rest(4096);
  result = converter_->convert(empty.view(), rest);
  EXPECT_EQ(result.status, ConversionStatus::inputRanDry);
  got.insert(got.end(), rest.begin(), rest.begin() + result.frames);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace corvena::audio
