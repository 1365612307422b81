/*
 * Turns samples into bytes, then base64, then a command line without a trailing newline.
 */
#pragma once
// "PCM_V2" and "PCM" command lines as a host writes them: 16-bit little-endian samples in
// standard base64.

#include "tests/support/base64.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvena::testing {

inline std::vector<uint8_t> pcmBytesOf(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (const int16_t sample : samples) {
    // Unsigned, so the shift brings in no sign bits: -2 is 0xfffe, stored as fe, ff.
    const auto raw = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<uint8_t>(raw & 0xff));
    bytes.push_back(static_cast<uint8_t>(raw >> 8));
  }
  return bytes;
}

inline std::string pcmV2Line(uint64_t epoch, const std::string& rate,
                             std::span<const int16_t> samples) {
  // Epoch 3, rate 16000 and one sample of 1 give "PCM_V2 3 16000:AQA=".
  return "PCM_V2 " + std::to_string(epoch) + " " + rate + ":" + base64Of(pcmBytesOf(samples));
}

inline std::string pcmLine(const std::string& rate, std::span<const int16_t> samples) {
  // A space, not a colon, precedes the payload; with no samples it ends the line.
  return "PCM " + rate + " " + base64Of(pcmBytesOf(samples));
}

}  // namespace corvena::testing
