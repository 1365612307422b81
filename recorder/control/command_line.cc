/*
 * Cuts incoming bytes into lines, splits a line into at most three tokens, and decodes the tokens
 * of the two audio commands into a sample rate and raw bytes. The splitter is the only part that
 * keeps state between calls. A parse or decode that fails returns nothing at all, never a partial
 * value.
 */
#include "recorder/control/command_line.h"

#include "common/base64.h"

#include <locale.h>
#include <cerrno>
#include <cstdlib>

namespace corvena::recorder {

// Keeps `pending_` within the limit. Once a line is too long, the flag stays set until that line
// ends, so its tail is not taken for a new command. The line feed counts: with a limit of 10, nine
// characters and a line feed fit, ten do not.
void CommandLineSplitter::append(std::string_view piece) {
  if (discarding_) return;
  if (pending_.size() + piece.size() > maxLineBytes_) {
    discarding_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    return;
  }
  pending_.append(piece);
}

// The two-byte ending must be tested first, or "\r\n" would leave a "\r" behind. The result is a
// view into the caller's bytes.
std::string_view stripLineEnding(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

std::vector<std::string> tokenizeCommandLine(std::string_view line) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (tokens.size() < 2) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) return tokens;
    const size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      tokens.emplace_back(line.substr(pos));
      return tokens;
    }
    tokens.emplace_back(line.substr(pos, end - pos));
    pos = end + 1;  // only the one space that ended the token is consumed
  }
  // Extra spaces are skipped only before the first two tokens: "START  mic  a b" gives "START",
  // "mic" and " a b".
  if (pos < line.size()) tokens.emplace_back(line.substr(pos));
  return tokens;
}

// strtod skips leading whitespace by itself, hence the explicit refusal up front.
std::optional<double> parseWholeDouble(std::string_view token) {
  if (token.empty() || token.front() == ' ' || token.front() == '\t' || token.front() == '\n' ||
      token.front() == '\r' || token.front() == '\v' || token.front() == '\f') {
    return std::nullopt;
  }
  // strtod honours the process locale's decimal separator; the wire format always uses ".".
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  const std::string text(token);
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  // Catches trailing characters, as in "48000x", and a token with an embedded NUL, where parsing
  // stops early.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parseEpoch(std::string_view token) {
  if (token == "-0") return 0;
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a next
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The character limits alone do not bound the result: 90,000 base64 characters can decode to
// 67,500 bytes, above the 65,536 allowed.
std::optional<std::vector<uint8_t>> decodePayload(std::string_view base64) {
  auto data = decodeBase64Strict(base64);
  if (!data || data->size() > kMaxPcmBytes) return std::nullopt;
  return data;
}

}  // namespace

std::optional<PcmPayload> decodePcmCommand(const std::vector<std::string>& tokens) {
  if (tokens.size() != 3) return std::nullopt;
  const auto rate = parseWholeDouble(tokens[1]);
  if (!rate || tokens[2].size() > kMaxPcmPayloadChars) return std::nullopt;
  auto data = decodePayload(tokens[2]);
  if (!data) return std::nullopt;
  return PcmPayload{std::move(*data), *rate, std::nullopt};
}

// The tokens "PCM_V2", "7" and "48000:AAAA" give epoch 7, rate 48000 and three bytes. The command
// word itself is not checked here, so the caller must have matched it.
std::optional<PcmPayload> decodePcmV2Command(const std::vector<std::string>& tokens) {
  if (tokens.size() != 3) return std::nullopt;
  const auto epoch = parseEpoch(tokens[1]);
  if (!epoch || tokens[2].size() > kMaxPcmV2ArgumentChars) return std::nullopt;

  // Split on ":" at most once, dropping empty pieces (leading colons produce none): exactly
  // two pieces, the rate and the payload, are required.
  std::string_view argument = tokens[2];
  const size_t start = argument.find_first_not_of(':');
  if (start == std::string_view::npos) return std::nullopt;
  argument.remove_prefix(start);
  const size_t colon = argument.find(':');
  if (colon == std::string_view::npos || colon + 1 == argument.size()) return std::nullopt;
  const auto rate = parseWholeDouble(argument.substr(0, colon));
  if (!rate) return std::nullopt;
  auto data = decodePayload(argument.substr(colon + 1));
  if (!data) return std::nullopt;
  return PcmPayload{std::move(*data), *rate, *epoch};
}

}  // namespace corvena::recorder
