/*
 * Follows a command from raw input chunks to decoded values: the splitter cuts lines, the
 * tokenizer makes at most three tokens, and the PCM decoders turn those tokens into a rate, bytes
 * and perhaps an epoch. Malformed input gives an empty optional or a dropped line, and the tables
 * pin where each limit falls. The decoder tables mostly start from whole lines, so they also
 * depend on how the tokenizer treats spaces.
 */
#include "recorder/control/command_line.h"

#include "tests/support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

using Tokens = std::vector<std::string>;

// Runs of spaces are skipped before the first two tokens, but a single space ends the second one
// and the rest is taken verbatim. That keeps spaces inside a path: "A B C D  E " gives "A", "B"
// and "C D  E ".
TEST(CommandTokenizer, SplitsIntoAtMostThreeTokens) {
  const struct {
    std::string line;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"STOP", {"STOP"}},
      {"START", {"START"}},
      {"START mic", {"START", "mic"}},
      {"START mic /tmp/a.wav", {"START", "mic", "/tmp/a.wav"}},
      {"START mic /tmp/my recordings/a b.wav", {"START", "mic", "/tmp/my recordings/a b.wav"}},
      {"START mic  /tmp/a.wav", {"START", "mic", " /tmp/a.wav"}},  // the path keeps one space
      {"  START   mic x", {"START", "mic", "x"}},
      {"START mic ", {"START", "mic"}},  // an empty third token is not produced
      {"PCM 16000 ", {"PCM", "16000"}},
      {"START\tmic", {"START\tmic"}},  // tabs are ordinary characters
      {"A B C D  E ", {"A", "B", "C D  E "}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokenizeCommandLine(c.line), c.tokens) << '"' << c.line << '"';
}

// A carriage return is removed only together with the line feed after it, and only one ending
// goes, so "STOP\n\n" keeps its first line feed.
TEST(CommandTokenizer, StripsOneLineEnding) {
  EXPECT_EQ(stripLineEnding("STOP\n"), "STOP");
  EXPECT_EQ(stripLineEnding("STOP\r\n"), "STOP");
  EXPECT_EQ(stripLineEnding("STOP\r"), "STOP\r");
  EXPECT_EQ(stripLineEnding("STOP\n\n"), "STOP\n");
}

// The number must fill the token. Surrounding spaces, which some library parsers skip, make it
// fail, as do trailing letters and a thousands comma. Signs and exponents are accepted, so a
// caller can receive a negative value.
TEST(CommandNumbers, ParsesTheWholeTokenAsADouble) {
  const struct {
    std::string token;
    std::optional<double> value;
  } cases[] = {
      {"16000", 16000.0},
      {"44100.5", 44100.5},
      {"+48000", 48000.0},
      {"1e3", 1000.0},
      {"-1", -1.0},
      {"", std::nullopt},
      {"16000x", std::nullopt},
      {" 16000", std::nullopt},
      {"16000 ", std::nullopt},
      {"abc", std::nullopt},
      {"16,000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWholeDouble(c.token), c.value) << c.token;
}

// One leading plus is allowed. A minus is accepted only in the exact token "-0"; "-00" is refused.
// A value one above UINT64_MAX gives nullopt instead of wrapping to 0.
TEST(CommandNumbers, ParsesEpochsAsUnsigned64Bit) {
  const struct {
    std::string token;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-0", 0},
      {"-1", std::nullopt},
      {"-00", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEpoch(c.token), c.value) << c.token;
}

// "AAECAw==" is the bytes 0, 1, 2, 3.
const std::vector<uint8_t> kFourBytes = {0, 1, 2, 3};

// Base64 turns every three bytes, or a last partial group, into four characters. 65,536 and 65,537
// bytes both need 21,846 groups, or 87,384 characters, so only the decoded size can tell the
// accepted payload from the refused one.
std::string zeroBase64OfBytes(size_t bytes) {
  return corvena::testing::base64Of(std::vector<uint8_t>(bytes, 0));
}
TEST(PcmCommand, DecodesOrIgnoresLines) {
  const struct {
    const char* name;
    std::string line;
    bool accepted;
  } cases[] = {
      {"valid", "PCM 16000 AAECAw==", true},
      {"rate only with trailing space", "PCM 16000 ", false},
      {"rate only", "PCM 16000", false},
      {"bad rate", "PCM 16k AAECAw==", false},
      {"payload with space", "PCM 16000 AAEC Aw==", false},
      {"url-safe payload", "PCM 16000 -_-_", false},
      {"bad padding", "PCM 16000 AAECAw=", false},
      {"extra space before payload", "PCM 16000  AAECAw==", false},
      {"exactly 65536 bytes", "PCM 16000 " + zeroBase64OfBytes(65'536), true},
      {"65537 bytes", "PCM 16000 " + zeroBase64OfBytes(65'537), false},
      {"90001 characters", "PCM 16000 " + std::string(90'001, 'A'), false},
  };
  for (const auto& c : cases) {
    // Going through the tokenizer decides some rows: "PCM 16000 " yields only two tokens, and a
    // doubled space leaves the payload with a leading space, which is not base64.
    const auto payload = decodePcmCommand(tokenizeCommandLine(c.line));
    EXPECT_EQ(payload.has_value(), c.accepted) << c.name;
  }
  const auto payload = decodePcmCommand(tokenizeCommandLine("PCM 48000 AAECAw=="));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->data, kFourBytes);
  EXPECT_EQ(payload->sampleRate, 48000.0);
  // The plain PCM form has no place for an epoch, so the field stays empty.
  EXPECT_FALSE(payload->expectedEpoch);
}

// The third token holds rate and payload, split at a colon. An empty piece before the rate is
// skipped, so ":16000:AAECAw==" is accepted, but "16000::AAECAw==" leaves ":AAECAw==" as the
// payload and fails.
TEST(PcmV2Command, DecodesOrIgnoresLines) {
  const struct {
    const char* name;
    std::string line;
    std::optional<uint64_t> epoch;  // expected epoch; nothing: ignored
  } cases[] = {
      {"valid", "PCM_V2 3 16000:AAECAw==", 3},
      {"plus sign", "PCM_V2 +3 16000:AAECAw==", 3},
      {"minus zero", "PCM_V2 -0 16000:AAECAw==", 0},
      {"minus one", "PCM_V2 -1 16000:AAECAw==", std::nullopt},
      {"epoch overflow", "PCM_V2 18446744073709551616 16000:AAECAw==", std::nullopt},
      {"colon then nothing", "PCM_V2 3 16000:", std::nullopt},
      {"no colon", "PCM_V2 3 16000AAECAw==", std::nullopt},
      {"leading colon drops an empty piece", "PCM_V2 3 :16000:AAECAw==", 3},
      {"only a payload after a colon", "PCM_V2 3 :AAECAw==", std::nullopt},
      {"second colon belongs to payload", "PCM_V2 3 16000::AAECAw==", std::nullopt},
      {"bad rate", "PCM_V2 3 x:AAECAw==", std::nullopt},
      {"two tokens", "PCM_V2 3", std::nullopt},
      {"65537 bytes", "PCM_V2 3 16000:" + zeroBase64OfBytes(65'537), std::nullopt},
      {"90021 characters", "PCM_V2 3 16000:" + std::string(90'015, 'A'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto payload = decodePcmV2Command(tokenizeCommandLine(c.line));
    // Stops at the first row whose acceptance is wrong; the epoch column doubles as the accept
    // flag.
    ASSERT_EQ(payload.has_value(), c.epoch.has_value()) << c.name;
    if (payload) {
      EXPECT_EQ(payload->expectedEpoch, c.epoch) << c.name;
      // Every accepted row carries the same payload and rate, so these two can be compared with
      // constants.
      EXPECT_EQ(payload->data, kFourBytes) << c.name;
      EXPECT_EQ(payload->sampleRate, 16000.0) << c.name;
    }
  }
}

TEST(PcmV2Command, LengthLimitCountsTheWholeThirdToken) {
  // A rate padded with zeros makes a third token of any length that is otherwise valid.
  const std::string payload = zeroBase64OfBytes(65'536);
  const auto argumentOfLength = [&](size_t length) {
    // The payload has 87,384 characters and "16000.:" has 7, so a length of 90,020 needs 2,629
    // zeros. The subtraction is unsigned: a length below 87,391 would wrap.
    const size_t zeros = length - payload.size() - std::string("16000.:").size();
    return "16000." + std::string(zeros, '0') + ":" + payload;
  };
  // The rate and payload are valid in both calls, so the one extra zero alone causes the refusal.
  EXPECT_TRUE(decodePcmV2Command({"PCM_V2", "1", argumentOfLength(90'020)}));
  EXPECT_FALSE(decodePcmV2Command({"PCM_V2", "1", argumentOfLength(90'021)}));
}

std::vector<std::string> splitAll(CommandLineSplitter& splitter,
                                  const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  // Copies each line into a string, so the result does not rely on the view after the callback
  // returns.
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) splitter.feed(chunk, collect);
  // Must follow the last chunk: it hands over a final line that had no line feed, such as "PAUSE".
  splitter.finish(collect);
  return lines;
}

// Lines keep their line feed, and an empty line arrives as "\n" instead of being skipped.
TEST(CommandLineSplitter, CutsLinesAcrossChunksAndKeepsTheLastUnterminatedOne) {
  CommandLineSplitter splitter(16);
  EXPECT_EQ(splitAll(splitter, {"STA", "RT mic /a\nSTOP\n\nPA", "USE"}),
            (std::vector<std::string>{"START mic /a\n", "STOP\n", "\n", "PAUSE"}));
}

TEST(CommandLineSplitter, KeepsNulBytesInsideALine) {
  CommandLineSplitter splitter(16);
  // The length of 14 is explicit because building the string from the bare literal would stop at
  // the NUL.
  EXPECT_EQ(splitAll(splitter, {std::string("START mic a\0b\n", 14)}),
            (std::vector<std::string>{std::string("START mic a\0b\n", 14)}));
}

// An overlong line is dropped as it streams by, whatever its chunks, and the lines around it
// still arrive; the limit counts the line feed.
TEST(CommandLineSplitter, DropsLinesLongerThanTheLimitWhileReading) {
  // With a limit of 8, "1234567\n" just fits and "12345678\n" is one too long. The 200 characters
  // spread over two chunks are dropped up to their line feed, and QUIT in that same chunk still
  // arrives. The unterminated run of 20 is not delivered by finish either.
  CommandLineSplitter splitter(8);
  EXPECT_EQ(splitAll(splitter, {"1234567\n", "12345678\n", "STOP\n", std::string(100, 'x'),
                                std::string(100, 'y'), "\nQUIT\n", std::string(20, 'z')}),
            (std::vector<std::string>{"1234567\n", "STOP\n", "QUIT\n"}));
}

}  // namespace
}  // namespace corvena::recorder
