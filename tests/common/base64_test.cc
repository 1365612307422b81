/*
 * Checks decodeBase64Strict against a table of inputs and one large payload. Every table row
 * becomes its own test: a row with an expected string must decode to exactly those bytes, and one
 * without must be rejected.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace corvena {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  // An empty string and no value mean different things here: the Empty row must succeed with zero
  // bytes.
  std::optional<std::string> expected;  // nothing: rejected
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesOnlyTheStrictForm) {
  const auto& c = GetParam();
  const auto decoded = decodeBase64Strict(c.input);
  if (!c.expected) {
    EXPECT_FALSE(decoded.has_value()) << c.input;
    return;
  }
  ASSERT_TRUE(decoded.has_value()) << c.input;
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.expected);
}

// The name of each row becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores. The NulByte row passes an explicit length, since a plain literal would
// end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(DecodeCase{"Empty", "", std::string()},
                      DecodeCase{"NoPadding", "Zm9v", std::string("foo")},
                      DecodeCase{"TwoPads", "Zm9vYg==", std::string("foob")},
                      DecodeCase{"OnePadFiveBytes", "Zm9vYmE=", std::string("fooba")},
                      DecodeCase{"AllAlphabet", "+/+/", std::string("\xfb\xff\xbf", 3)},
                      DecodeCase{"ZeroBytes", "AAAA", std::string(3, '\0')},
                      DecodeCase{"MissingPadding", "Zm9vYg", std::nullopt},
                      DecodeCase{"ShortByOne", "Zm9", std::nullopt},
                      DecodeCase{"ThreePads", "Zm===", std::nullopt},
                      DecodeCase{"OnlyPadding", "====", std::nullopt},
                      DecodeCase{"PaddingInMiddle", "Zg==Zm9v", std::nullopt},
                      DecodeCase{"PadThenData", "Zm=v", std::nullopt},
                      DecodeCase{"TrailingNewline", "Zm9v\n", std::nullopt},
                      DecodeCase{"InnerSpace", "Zm9v Zm9v", std::nullopt},
                      DecodeCase{"LeadingSpace", " Zm9v", std::nullopt},
                      DecodeCase{"UrlSafeAlphabet", "-_-_", std::nullopt},
                      DecodeCase{"NonAscii", "Zm9\xc3\xa9", std::nullopt},
                      DecodeCase{"NulByte", std::string("Zm9\0", 4), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64DecodeSize, DecodesLargePayloadToExactLength) {
  // 65,536 zero bytes: 21,845 whole groups, then one byte padded with "==".
  std::string encoded(87'380, 'A');
  // 87,380 characters are 21,845 groups of three bytes, 65,535 in all, and this last group adds
  // one.
  encoded += "AA==";
  const auto decoded = decodeBase64Strict(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 65'536u);
}

}  // namespace
}  // namespace corvena
