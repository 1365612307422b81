#pragma once
// Strict standard base64 (RFC 4648 alphabet with "=" padding). Anything else (whitespace,
// the URL-safe alphabet, missing or misplaced padding, a length that is not a multiple of
// four) is rejected: the peer produces exactly this form and anything else is corruption.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvena {

std::optional<std::vector<uint8_t>> decodeBase64Strict(std::string_view text);

}  // namespace corvena
