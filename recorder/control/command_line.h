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

// Cuts a byte stream into lines. A line longer than `maxLineBytes` (its line ending included)
// is dropped while it is read, so that no more than that is ever held.
class CommandLineSplitter {
 public:
  // Well above the longest meaningful command: a "PCM_V2" line of about 90 KB, or a path.
  static constexpr size_t kDefaultMaxLineBytes = 256 * 1024;

  explicit CommandLineSplitter(size_t maxLineBytes = kDefaultMaxLineBytes)
      : maxLineBytes_(maxLineBytes) {}

  // Appends `bytes` and calls `onLine` with each complete line, its line feed included.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& onLine) {
    while (!bytes.empty()) {
      const size_t newline = bytes.find('\n');
      const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
      append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (newline != std::string_view::npos) finishLine(onLine);
    }
  }
  // The last line when the stream ended without a line feed.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (!pending_.empty() || discarding_) finishLine(onLine);
  }

 private:
  void append(std::string_view piece);
  template <class OnLine>
  void finishLine(OnLine& onLine) {
    if (!discarding_) onLine(std::string_view(pending_));
    pending_.clear();
    discarding_ = false;
  }

  const size_t maxLineBytes_;
  std::string pending_;
  bool discarding_ = false;
};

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
