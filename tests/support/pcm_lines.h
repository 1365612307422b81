#pragma once
// "PCM_V2" and "PCM" command lines as a host writes them: 16-bit little-endian samples in
// standard base64.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvena::testing {

inline std::string base64Of(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    text += kAlphabet[(triple >> 18) & 63];
    text += kAlphabet[(triple >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(triple >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=';
  }
  return text;
}

inline std::vector<uint8_t> pcmBytesOf(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (const int16_t sample : samples) {
    const auto raw = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<uint8_t>(raw & 0xff));
    bytes.push_back(static_cast<uint8_t>(raw >> 8));
  }
  return bytes;
}

inline std::string pcmV2Line(uint64_t epoch, const std::string& rate,
                             std::span<const int16_t> samples) {
  return "PCM_V2 " + std::to_string(epoch) + " " + rate + ":" + base64Of(pcmBytesOf(samples));
}

inline std::string pcmLine(const std::string& rate, std::span<const int16_t> samples) {
  return "PCM " + rate + " " + base64Of(pcmBytesOf(samples));
}

}  // namespace corvena::testing
