#pragma once
// Reading a file that the user's configuration or collection names. Anything that is not a
// regular file (a FIFO, a device, a directory) is unreadable: opening one could block the
// command for ever or read without end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvena::reminders::vdir {

// The whole file, or nothing when it is not a regular file, cannot be read, or is larger than
// maxBytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           std::uintmax_t maxBytes);

}  // namespace corvena::reminders::vdir
