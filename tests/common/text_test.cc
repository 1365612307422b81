/*
 * Checks the UTF-8 validator, the decoder and the session id rule, mostly with tables of byte
 * strings at the edges of what is accepted.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvena {
namespace {

// Overlong forms are refused because they spell a character in more bytes than needed: C1 81
// carries the same bits as the single byte 41, the letter A. F4 8F BF BF is U+10FFFF, the last one
// allowed, and F4 90 80 80 is one past it.
TEST(Utf8, AcceptsOnlyWellFormedShortestForms) {
  const struct {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "abc", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe6\x97\xa5", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"overlong A", "\xc1\x81", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe6\x97", false},
      {"bad continuation", "\xc3\x28", false},
      {"FF", "bad\xff", false},
  };
  // The label is printed, since many of the texts are not printable.
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.what;
}

TEST(Utf8, DecodesCodePoints) {
  // One character of each encoded length, one to four bytes, so ten bytes become four code points.
  EXPECT_EQ(decodeUtf8("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"),
            std::u32string(U"a\u00e9\u65e5\U0001F600"));
}

// Letters and digits beyond ASCII count too, and the limit of 96 is in characters, not bytes; the
// empty id is accepted.
TEST(HealthSessionId, AcceptsLettersDigitsUnderscoreAndDash) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc-DEF_123", true},
      {std::string(96, 'a'), true},
      {std::string(97, 'a'), false},
      {"with space", false},
      {"dot.ted", false},
      {"slash/", false},
      {"caf\xc3\xa9", true},                      // é is a letter
      {"\xe6\x97\xa5\xe6\x9c\xac", true},         // CJK letters
      {"\xd9\xa3", true},                         // Arabic-Indic digit three
      {"emoji\xf0\x9f\x98\x80", false},           // a symbol
      {"bad\xff", false},                         // not UTF-8
      {"\xc1\x81", false},                        // an overlong "A"
      {"id\xe0\x81\x81", false},                  // an overlong "A" in three bytes
      {std::string(95, 'a') + "\xc3\xa9", true},  // 96 characters, 97 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHealthSessionId(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace corvena
