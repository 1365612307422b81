#pragma once
// The host's microphone blocks as the recording takes them: which rates are taken, how the
// 16-bit payload reads as samples, and the linear interpolation to 16 kHz. The interpolation
// is part of what the host may rely on: from the samples it sent it can compute those in the
// file, so it is written out here rather than left to a filtering resampler.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvena::recorder {

inline constexpr double kExternalMicMinimumRate = 8'000;
inline constexpr double kExternalMicMaximumRate = 192'000;
inline constexpr double kExternalMicOutputRate = 16'000;

// A rate from 8 kHz to 192 kHz inclusive; NaN and the infinities are not rates.
bool isAcceptedExternalMicRate(double sampleRate);

// Signed 16-bit little-endian mono samples, each divided by 32,768; nothing for an empty
// payload or an odd number of bytes.
std::optional<std::vector<float>> decodeExternalMicPcm(std::span<const uint8_t> data);

// The block at `sampleRate` as 16 kHz samples, by linear interpolation: the output has
// n × 16,000 / rate samples rounded to nearest (halves away from zero), at least one; output
// sample j is read at input position j × (n − 1) / (c − 1), so the first and last output
// samples are the first and last input samples. A single input sample gives itself followed
// by zeros. The rate must be accepted (isAcceptedExternalMicRate) and the block non-empty.
std::vector<float> resampleExternalMicBlock(std::span<const float> samples, double sampleRate);

}  // namespace corvena::recorder
