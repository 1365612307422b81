/*
 * Turns a block of microphone bytes into 16 kHz float samples in two steps, decoding and then
 * linear interpolation. Callers check the rate first, because the resampler divides by it and
 * merely asserts that it is accepted. No state passes from one block to the next.
 */
#include "recorder/microphone/external_mic_pcm.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace corvena::recorder {

bool isAcceptedExternalMicRate(double sampleRate) {
  // Written so that NaN, which compares false with everything, is refused.
  return sampleRate >= kExternalMicMinimumRate && sampleRate <= kExternalMicMaximumRate;
}

std::optional<std::vector<float>> decodeExternalMicPcm(std::span<const uint8_t> data) {
  if (data.empty() || data.size() % 2 != 0) return std::nullopt;
  std::vector<float> samples(data.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first, and the cast to int16_t restores the sign: bytes 00 80 read as
    // -32768 and become -1.0.
    const auto raw = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    samples[i] = static_cast<float>(static_cast<int16_t>(raw)) / 32'768.0f;
  }
  return samples;
}

std::vector<float> resampleExternalMicBlock(std::span<const float> samples, double sampleRate) {
  assert(!samples.empty() && isAcceptedExternalMicRate(sampleRate));
  const size_t n = samples.size();
  // std::llround rounds halves away from zero.
  const auto length = std::llround(static_cast<double>(n) * kExternalMicOutputRate / sampleRate);
  const size_t count = static_cast<size_t>(std::max<long long>(length, 1));
  std::vector<float> out(count, 0.0f);
  if (n == 1) {
    out[0] = samples[0];
    return out;
  }
  const double span = static_cast<double>(n - 1);
  // A lone output sample would make the divisor zero; with 1.0 it reads position 0.
  const double steps = count < 2 ? 1.0 : static_cast<double>(count - 1);
  for (size_t j = 0; j < count; ++j) {
    const double position = static_cast<double>(j) * span / steps;
    // Three samples at 8 kHz give six outputs 0.4 apart; the last sits on index 2, where the clamp
    // on i1 prevents a read past the end.
    const size_t i0 = std::min(static_cast<size_t>(std::floor(position)), n - 1);
    const size_t i1 = std::min(i0 + 1, n - 1);
    const double x0 = samples[i0];
    const double x1 = samples[i1];
    out[j] = static_cast<float>(x0 + (x1 - x0) * (position - static_cast<double>(i0)));
  }
  return out;
}

}  // namespace corvena::recorder
