#pragma once
// The few values of a bundle's Info.plist that the registration needs. This is the only place
// that sees libplist; it reads both the XML and the binary form.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvena::registration {

struct InfoPlist {
  std::optional<std::string> bundleIdentifier;  // "CFBundleIdentifier", when it is a string
  std::optional<std::string> bundleExecutable;  // "CFBundleExecutable", when it is a string
  // Every string of every "CFBundleURLSchemes" array of every "CFBundleURLTypes" entry, in file
  // order; values of other types are skipped.
  std::vector<std::string> urlSchemes;
};

// Nothing when the file cannot be read or is not a property list whose root is a dictionary.
std::optional<InfoPlist> readInfoPlist(const std::filesystem::path& file);

}  // namespace corvena::registration
