#pragma once
// Text checks shared by the programs: well-formed UTF-8 and the identifiers a host may hand us.

#include <optional>
#include <string>
#include <string_view>

namespace corvena {

// The code points of `text` when it is well-formed UTF-8: shortest form only, no surrogates,
// nothing above U+10FFFF. Nothing otherwise.
std::optional<std::u32string> decodeUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

// Whether a health-session identifier is acceptable: well-formed UTF-8 of at most 96
// characters, each a letter or digit (in the Unicode sense), "_" or "-".
bool isValidHealthSessionId(std::string_view id);

}  // namespace corvena
