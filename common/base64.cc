/*
 * Turns base64 text into bytes through a 256-entry lookup table built at compile time, and returns
 * nothing at the first character outside the alphabet; empty text gives an empty vector.
 */
#include "common/base64.h"

#include <array>

namespace corvena {

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The multiple-of-four check above means non-empty text has at least four characters, so reading
  // the second-last one stays in bounds.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const size_t dataChars = text.size() - padding;
  uint32_t bits = 0;
  int bitCount = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    const int8_t value = kDecodeTable[static_cast<uint8_t>(text[i])];
    if (value == kInvalid) return std::nullopt;  // includes "=" before the end
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    // For "TWE=", T and W (19 and 22) make 12 bits, 1238: the top eight give 77, and the low four,
    // 6, wait for E.
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  // Bits left over after the last whole byte are ignored, as common decoders do.
  return out;
}

}  // namespace corvena
