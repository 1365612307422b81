#pragma once
// The grammar of the recorder's command lines: a command word, a first argument, and the rest
// of the line verbatim; and the decoding of the two microphone-payload commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvena::recorder {

// Tokens of one line (at most three). Splits on single spaces (U+0020 only) with at most two
// splits; empty pieces before the third token are dropped; the third token is everything after
// the space that ended the second one, unchanged, and is never empty.
std::vector<std::string> tokenizeCommandLine(std::string_view line);

// Removes one trailing line feed, or carriage return and line feed.
std::string_view stripLineEnding(std::string_view line);

// A floating-point number that the whole token spells (no surrounding whitespace).
std::optional<double> parseWholeDouble(std::string_view token);

// An unsigned 64-bit decimal with an optional leading "+"; "-0" is 0; anything else fails.
std::optional<uint64_t> parseEpoch(std::string_view token);

struct PcmPayload {
  std::vector<uint8_t> data;
  double sampleRate = 0;
  std::optional<uint64_t> expectedEpoch;  // "PCM_V2" only
};

constexpr size_t kMaxPcmPayloadChars = 90'000;
constexpr size_t kMaxPcmV2ArgumentChars = 90'020;
constexpr size_t kMaxPcmBytes = 65'536;

// "PCM" rate payload; nothing when the line must be ignored.
std::optional<PcmPayload> decodePcmCommand(const std::vector<std::string>& tokens);
// "PCM_V2" epoch rate:payload; nothing when the line must be ignored.
std::optional<PcmPayload> decodePcmV2Command(const std::vector<std::string>& tokens);

}  // namespace corvena::recorder
