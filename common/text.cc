/*
 * Decodes UTF-8 strictly and builds two checks on that decoder. The lead byte fixes a sequence's
 * length, its own payload bits and the second byte's allowed range; the decoder then folds in the
 * continuation bytes and gives up at the first malformed one. The identifier check goes on to
 * count and classify the resulting code points.
 */
#include "common/text.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

namespace corvena {

namespace {

struct SequenceShape {
  int length;
  char32_t firstBits;
  // The second byte's range is narrower than 80..BF where a wider one would allow overlong
  // forms (E0, F0), surrogates (ED) or values above U+10FFFF (F4).
  unsigned char secondMin;
  unsigned char secondMax;
};

std::optional<SequenceShape> shapeOf(unsigned char lead) {
  if (lead < 0x80) return SequenceShape{1, lead, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return SequenceShape{2, lead & 0x1Fu, 0x80, 0xBF};
  if (lead == 0xE0) return SequenceShape{3, lead & 0x0Fu, 0xA0, 0xBF};
  if (lead == 0xED) return SequenceShape{3, lead & 0x0Fu, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return SequenceShape{3, lead & 0x0Fu, 0x80, 0xBF};
  if (lead == 0xF0) return SequenceShape{4, lead & 0x07u, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return SequenceShape{4, lead & 0x07u, 0x80, 0xBF};
  if (lead == 0xF4) return SequenceShape{4, lead & 0x07u, 0x80, 0x8F};
  return std::nullopt;  // continuation bytes, C0, C1 and F5..FF never lead
}

}  // namespace

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string decoded;
  decoded.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto shape = shapeOf(static_cast<unsigned char>(text[pos]));
    // Comparing the length with what remains comes before any continuation byte is read, so a
    // sequence cut off by the end of the text is rejected.
    if (!shape || text.size() - pos < static_cast<size_t>(shape->length)) return std::nullopt;
    char32_t cp = shape->firstBits;
    for (int i = 1; i < shape->length; ++i) {
      const auto byte = static_cast<unsigned char>(text[pos + i]);
      const bool inRange =
          i == 1 ? byte >= shape->secondMin && byte <= shape->secondMax : (byte & 0xC0) == 0x80;
      if (!inRange) return std::nullopt;
      // For E2 82 AC, cp goes from 2 to 2 * 64 + 2 = 130, then to 130 * 64 + 44 = 8364, which is
      // U+20AC.
      cp = (cp << 6) | (byte & 0x3Fu);
    }
    decoded.push_back(cp);
    pos += static_cast<size_t>(shape->length);
  }
  return decoded;
}

bool isValidUtf8(std::string_view text) {
  return decodeUtf8(text).has_value();
}

bool isValidHealthSessionId(std::string_view id) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const auto characters = decodeUtf8(id);
  if (!characters || characters->size() > 96) return false;
  for (const char32_t c : *characters) {
    if (c == U'_' || c == U'-') continue;
    // When the C.UTF-8 locale cannot be opened, only ASCII letters and digits pass; testing c <
    // 0x80 first keeps the argument within the range isalnum accepts.
    const bool alnum = utf8 != nullptr ? iswalnum_l(static_cast<wint_t>(c), utf8) != 0
                                       : c < 0x80 && std::isalnum(static_cast<int>(c)) != 0;
    if (!alnum) return false;
  }
  return true;
}

}  // namespace corvena
