#pragma once
// Whole-file replacement that readers never see half done.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvena::registration {

// Nothing when `file` could not be read or is not a regular file (a FIFO, a device, a
// directory); an empty string when it does not exist.
std::optional<std::string> readTextFile(const std::filesystem::path& file);

// Writes `contents` to a temporary file beside `file`, flushes it to disk and renames it over
// `file`, creating the missing directories. When `file` is a symbolic link, its target is
// replaced and the link kept. An existing file keeps its permissions; a new one gets `mode`.
// Returns the error's description on failure, when `file` is left as it was.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::string_view contents,
                                               std::filesystem::perms mode);

}  // namespace corvena::registration
