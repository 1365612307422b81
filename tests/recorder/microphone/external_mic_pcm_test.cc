// The host's blocks as the recording takes them: the accepted rates, the 16-bit decoding and
// the linear interpolation to 16 kHz, checked against values worked out by hand.

#include "recorder/microphone/external_mic_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvena::recorder {
namespace {

TEST(ExternalMicRate, AcceptsEightToOneHundredNinetyTwoKilohertzInclusive) {
  const struct {
    double rate;
    bool accepted;
  } cases[] = {
      {8'000, true},
      {192'000, true},
      {44'100, true},
      {7'999.999, false},
      {192'000.001, false},
      {0, false},
      {-48'000, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAcceptedExternalMicRate(c.rate), c.accepted) << c.rate;
}

TEST(ExternalMicDecode, ReadsSignedLittleEndianSamplesOverThirtyTwoThousandSevenHundredSixtyEight) {
  const std::vector<uint8_t> bytes{0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0xff, 0xff, 0x00, 0x00};
  const auto samples = decodeExternalMicPcm(bytes);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{-1.0f, 32'767.0f / 32'768.0f, 1.0f / 32'768.0f,
                                          -1.0f / 32'768.0f, 0.0f}));
}

TEST(ExternalMicDecode, RefusesEmptyAndOddPayloads) {
  EXPECT_FALSE(decodeExternalMicPcm(std::vector<uint8_t>{}));
  EXPECT_FALSE(decodeExternalMicPcm(std::vector<uint8_t>{0x01}));
  EXPECT_FALSE(decodeExternalMicPcm(std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

// Output lengths: n × 16,000 / rate, rounded to nearest with halves away from zero, at least 1.
TEST(ExternalMicResample, OutputLengthRoundsHalvesAwayFromZeroAndIsNeverEmpty) {
  const struct {
    size_t inputs;
    double rate;
    size_t outputs;
  } cases[] = {
      {960, 48'000, 320},    // 20 ms
      {160, 8'000, 320},     // 20 ms
      {882, 44'100, 320},    // 20 ms
      {1'000, 44'100, 363},  // 362.81
      {100, 44'100, 36},     // 36.28
      {3, 32'000, 2},        // 1.5
      {5, 32'000, 3},        // 2.5: away from zero, not to even
      {1, 32'000, 1},        // 0.5
      {5, 192'000, 1},       // 0.42 rounds to 0, raised to 1
      {320, 16'000, 320},
  };
  for (const auto& c : cases) {
    const std::vector<float> block(c.inputs, 0.25f);
    EXPECT_EQ(resampleExternalMicBlock(block, c.rate).size(), c.outputs)
        << c.inputs << " at " << c.rate;
  }
}

TEST(ExternalMicResample, FortyEightKilohertzReadsBetweenInputSamples) {
  // 0, 0.5, 0, 0.5, ...: output j is read at j × 959 / 319.
  std::vector<float> block(960);
  for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 0.5f : 0.0f;
  const auto out = resampleExternalMicBlock(block, 48'000);
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out[0], 0.0f);
  // j = 1: position 3.0062696, between x[3] = 0.5 and x[4] = 0: 0.5 - 0.5 × 0.0062696.
  EXPECT_NEAR(out[1], 0.49686520, 1e-7);
  // j = 2: position 6.0125392, between x[6] = 0 and x[7] = 0.5: 0.5 × 0.0125392.
  EXPECT_NEAR(out[2], 0.00626959, 1e-7);
  // j = 319 lands on the last input sample.
  EXPECT_EQ(out[319], 0.5f);
}

TEST(ExternalMicResample, EightKilohertzInterpolatesBetweenNeighbours) {
  // 0, 0.25, 0, -0.25, ... repeated: output j is read at j × 159 / 319.
  std::vector<float> block(160);
  const float pattern[] = {0.0f, 0.25f, 0.0f, -0.25f};
  for (size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % 4];
  const auto out = resampleExternalMicBlock(block, 8'000);
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 0.25 * 159.0 / 319.0, 1e-7);               // 0.1246082
  EXPECT_NEAR(out[2], 0.25 * 318.0 / 319.0, 1e-7);               // 0.2492163
  EXPECT_NEAR(out[3], 0.25 - 0.25 * (477.0 / 319.0 - 1), 1e-7);  // 0.1261755
  EXPECT_EQ(out[319], -0.25f);
}

TEST(ExternalMicResample, FortyFourPointOneKilohertzKeepsBothEnds) {
  // A ramp stays a ramp: output j is j × 999 / 362 steps of 1/1000 up the input.
  std::vector<float> block(1'000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1'000.0f;
  const auto out = resampleExternalMicBlock(block, 44'100);
  ASSERT_EQ(out.size(), 363u);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_NEAR(out[1], 2.7596685e-3, 1e-8);  // 999 / 362 / 1000
  EXPECT_NEAR(out[181], 0.4995, 1e-7);      // the middle: 181 × 999 / 362 = 499.5
  EXPECT_EQ(out.back(), 0.999f);
}

TEST(ExternalMicResample, SingleSampleIsKeptAndFollowedBySilence) {
  const std::vector<float> one{0.75f};
  EXPECT_EQ(resampleExternalMicBlock(one, 16'000), (std::vector<float>{0.75f}));
  EXPECT_EQ(resampleExternalMicBlock(one, 8'000), (std::vector<float>{0.75f, 0.0f}));
  // Two samples at 192 kHz make one output sample: the first input.
  EXPECT_EQ(resampleExternalMicBlock(std::vector<float>{0.5f, -0.5f}, 192'000),
            (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace corvena::recorder
