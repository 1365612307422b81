/*
 * Turns command input into JSON objects and reads single fields from them without failing on a
 * missing key or a wrong type. An argument is decoded from Base64 and then passes through
 * decodeJsonObject, which text from standard input enters directly. The field readers share
 * field(), and each maps an unusable value to its own empty value.
 */
#include "reminders-helper/payload.h"

#include "common/base64.h"

#include <cstdint>

namespace corvena::reminders {

namespace {

// Takes code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes within other
// characters, so the text must be decoded first.
bool isWhitespaceOrNewline(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`; 0 for a continuation or invalid byte.
size_t sequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The length must come from sequenceLength and the whole sequence must lie within the text. For
// example, E3 80 80 gives 3 << 12, which is 0x3000.
uint32_t decodeAt(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

// Points into the payload and is valid only as long as that is. A JSON null gives a pointer to the
// null value, so it stays distinct from a missing key.
const nlohmann::json* field(const Payload& payload, const std::string& key) {
  if (!payload || !payload->is_object()) return nullptr;
  const auto it = payload->find(key);
  return it == payload->end() ? nullptr : &*it;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = sequenceLength(static_cast<uint8_t>(text[begin]));
    // A broken or cut-off sequence is not white space, so trimming stops there and keeps its
    // bytes.
    if (length == 0 || begin + length > text.size()) break;
    if (!isWhitespaceOrNewline(decodeAt(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte. For a final E2 80 A8, start moves back
    // two bytes to E2, whose length 3 equals end - start, and U+2028 is cut.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const size_t length = sequenceLength(static_cast<uint8_t>(text[start]));
    if (length != end - start || !isWhitespaceOrNewline(decodeAt(text, start, length))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string TrimmedString(const Payload& payload, const std::string& key) {
  const auto* value = field(payload, key);
  if (value == nullptr || !value->is_string()) return "";
  return trimWhitespace(value->get_ref<const std::string&>());
}

double numberField(const Payload& payload, const std::string& key) {
  const auto* value = field(payload, key);
  if (value == nullptr || !value->is_number()) return 0;
  return value->get<double>();
}

// Nothing means absent, which lets callers choose the default: saveReminder takes a missing
// hasTime as true.
std::optional<bool> truthField(const Payload& payload, const std::string& key) {
  const auto* value = field(payload, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  return false;
}

std::optional<std::string> storableText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      result += text[i];
      continue;
    }
    // A line feed right after the CR is skipped, so "a\r\nb" and "a\rb" both give "a\nb", while
    // two CRs give two line feeds.
    result += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return result;
}

Payload decodeJsonObject(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value. Valid JSON such as an
  // array is turned away too, so a payload from here that is present is an object.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

Payload decodeArgumentPayload(std::string_view argument) {
  const auto bytes = decodeBase64Strict(argument);
  if (!bytes) return std::nullopt;
  return decodeJsonObject(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace corvena::reminders
