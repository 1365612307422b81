// Arbitrary bytes as one "PCM" or "PCM_V2" line (the first byte picks which, when the line
// does not name its command itself). Decoding never crashes, and what it accepts is the
// payload the line spells: at most 64 KiB, the bytes whose standard base64 is the payload
// text (bits after the last whole byte aside), and for "PCM_V2" the epoch the line gives.

#include "recorder/control/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvena::recorder;

std::string encodeBase64(const std::vector<uint8_t>& data) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t group = uint32_t{data[i]} << 16;
    if (n > 1) group |= uint32_t{data[i + 1]} << 8;
    if (n > 2) group |= data[i + 2];
    for (size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return text;
}

// The payload text of a decoded line: the third token, or for "PCM_V2" what follows the rate.
std::string_view payloadText(const std::vector<std::string>& tokens, bool v2) {
  std::string_view argument = tokens[2];
  if (!v2) return argument;
  argument.remove_prefix(argument.find_first_not_of(':'));
  return argument.substr(argument.find(':') + 1);
}

// The decimal spelling of an accepted epoch token: no sign, no leading zeros.
std::string canonicalEpoch(std::string_view token) {
  if (token == "-0") return "0";
  if (token.starts_with('+')) token.remove_prefix(1);
  const size_t digit = token.find_first_not_of('0');
  return digit == std::string_view::npos ? "0" : std::string(token.substr(digit));
}

void check(const std::vector<std::string>& tokens, bool v2) {
  const auto payload = v2 ? decodePcmV2Command(tokens) : decodePcmCommand(tokens);
  if (!payload) return;
  if (payload->data.size() > kMaxPcmBytes) std::abort();
  if (payload->expectedEpoch.has_value() != v2) std::abort();
  if (v2 && std::to_string(*payload->expectedEpoch) != canonicalEpoch(tokens[1])) std::abort();

  const std::string_view text = payloadText(tokens, v2);
  const std::string expected = encodeBase64(payload->data);
  if (expected.size() != text.size()) std::abort();
  const size_t lastDataChar = text.find_last_not_of('=');
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != lastDataChar && expected[i] != text[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto tokens = tokenizeCommandLine(stripLineEnding(line));
  if (tokens.empty()) return 0;
  if (tokens[0] != "PCM" && tokens[0] != "PCM_V2") {
    // Most inputs name no command: give them one, so the payload itself is what varies.
    line = (data[0] % 2 == 0 ? "PCM " : "PCM_V2 ") + line.substr(1);
    tokens = tokenizeCommandLine(stripLineEnding(line));
  }
  if (tokens[0] == "PCM" || tokens[0] == "PCM_V2") check(tokens, tokens[0] == "PCM_V2");
  return 0;
}
