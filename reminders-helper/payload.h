#pragma once
// Payloads of the commands: a JSON object, or nothing when none was given or it did not
// decode to an object. Fields are read leniently; a wrong type reads as the field's empty
// value, so a bad payload fails on its first required field instead of crashing.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvena::reminders {

using Payload = std::optional<nlohmann::json>;

// The text with leading and trailing white space and line breaks (ASCII and Unicode) removed.
std::string trimWhitespace(std::string_view text);

// A string field, trimmed; anything else (missing, number, null, object) is "".
std::string TrimmedString(const Payload& payload, const std::string& key);

// A number field; anything that is not a JSON number is 0.
double numberField(const Payload& payload, const std::string& key);

// A field's truth value when the key is present: a Boolean as it is, a number when it is not
// zero; any other value (null, text, array, object) is false.
std::optional<bool> truthField(const Payload& payload, const std::string& key);

// Text as a calendar item holds it: nothing when it contains a NUL character, which iCalendar
// text cannot carry; a line break of any convention (CR LF, a lone CR) becomes a line feed, the
// one line break the format has.
std::optional<std::string> storableText(std::string_view text);

// The second command-line argument: strict standard Base64 of a JSON object.
Payload decodeArgumentPayload(std::string_view argument);

// Standard input: a JSON object.
Payload decodeJsonObject(std::string_view text);

}  // namespace corvena::reminders
