/*
 * Builds and recognises the marks that tie calendar events and reminders to the host's own
 * identifiers. calendarEventNotes ends the notes with a marker line; CalendarEventMatches looks
 * for the identifier in the event's URL, then in a marker line, then in a deep link on a line of
 * its own. CalendarLegacySyncId takes such links apart with uriparser and compares the decoded
 * parts. ReminderMarkerURL builds the URL that a reminder is saved with and later searched by.
 */
#include "reminders-helper/markers.h"

#include <uriparser/Uri.h>

#include <memory>
#include <vector>

namespace corvena::reminders {

namespace {

constexpr std::string_view kLegacyScheme = "https";
constexpr std::string_view kLegacyPath = "/deeplink_recording";
constexpr std::string_view kLegacyQueryKey = "sync_id";

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return "";
  return std::string(range.first, range.afterLast);
}

// The unescaping works in place on terminated text and returns the new end, so a NUL is added
// first and cut off again by the resize: "a%2Fb" shrinks from 5 characters to 3.
std::string percentDecoded(std::string text) {
  text.push_back('\0');
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  text.resize(static_cast<size_t>(end - text.data()));
  return text;
}

// The URL's path as it reads after percent-decoding, "/" first when the URL has a host.
std::string decodedPath(const UriUriA& uri) {
  std::string path;
  // A final slash makes an empty last segment, so "/deeplink_recording/" keeps its slash and
  // differs from kLegacyPath.
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    path += "/";
    path += percentDecoded(rangeText(segment->text));
  }
  return path;
}

// The decoded value of the first query item with the key; a "+" stays a "+".
std::optional<std::string> firstQueryValue(const UriUriA& uri, std::string_view key) {
  if (uri.query.first == nullptr) return std::nullopt;
  UriQueryListA* items = nullptr;
  int count = 0;
  if (uriDissectQueryMallocExA(&items, &count, uri.query.first, uri.query.afterLast, URI_FALSE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> value;
  for (const UriQueryListA* item = items; item != nullptr; item = item->next) {
    if (item->key != nullptr && key == item->key) {
      // A key without "=" has a null value and reads as empty text, which is not the same as a
      // missing key. The copy is made before the list is freed.
      value = item->value != nullptr ? item->value : "";
      break;
    }
  }
  uriFreeQueryListA(items);
  return value;
}

// Bytes that stay unencoded in a marker URL; "%", "?", "#" and bytes from 0x80 up are not among
// them. FindReminder compares whole URLs, so a change to this set would hide saved reminders whose
// keys contain the affected characters.
bool isPathAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$&'()*+,-./:=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The views point into `text`, which must outlive them. What follows the last line feed counts as
// a line even when empty: "a\n" gives "a" and "".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    result.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return result;
    start = end + 1;
  }
}

}  // namespace

std::string calendarEventNotes(const std::string& brief, const std::string& syncId) {
  return brief + "\n\n" + std::string(kCalendarMarkerPrefix) + syncId;
}

std::optional<std::string> CalendarLegacySyncId(std::string_view url) {
  // The parsed ranges point into this copy, so it must stay unchanged until the last check below.
  const std::string text(url);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> owner(&uri, uriFreeUriMembersA);
  if (rangeText(uri.scheme) != kLegacyScheme) return std::nullopt;
  if (rangeText(uri.hostText).empty()) return std::nullopt;
  if (decodedPath(uri) != kLegacyPath) return std::nullopt;
  return firstQueryValue(uri, kLegacyQueryKey);
}

bool CalendarEventMatches(const CalendarEvent* event, const std::string& syncId) {
  // An empty identifier has to be refused first, because a link with "sync_id=" yields empty text
  // and would otherwise match it.
  if (event == nullptr || syncId.empty()) return false;
  if (event->url && CalendarLegacySyncId(*event->url) == syncId) return true;
  if (!event->notes) return false;
  const std::string marker = std::string(kCalendarMarkerPrefix) + syncId;
  const auto noteLines = lines(*event->notes);
  // Whole lines are compared, so the identifier "abc" does not match a marker for "abcd". URLs are
  // parsed only when no line is the marker.
  for (const auto line : noteLines) {
    if (line == marker) return true;
  }
  for (const auto line : noteLines) {
    if (CalendarLegacySyncId(line) == syncId) return true;
  }
  return false;
}

std::optional<std::string> ReminderMarkerURL(const std::string& key) {
  if (key.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPathAllowed(c)) {
      encoded.push_back(ch);
    } else {
      encoded += '%';
      // The high half comes first: a space (0x20) becomes "%20", and the two bytes C3 A9 become
      // "%C3%A9".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return std::string(kReminderMarkerPrefix) + encoded;
}

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // With 36 places and four hyphens, the other 32 must be hexadecimal digits; the version and
    // variant digits are not checked.
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace corvena::reminders
