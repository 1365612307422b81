/*
 * Reads an application bundle's directory into an AppBundle and tests whether a file can be run. A
 * missing identifier or executable name becomes an empty string, so callers must check for it.
 */
#include "protocol-registration/app_bundle.h"

#include <unistd.h>

#include "protocol-registration/info_plist.h"

namespace corvena::registration {

std::optional<AppBundle> openAppBundle(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  const std::optional<InfoPlist> info = readInfoPlist(path / "Contents" / "Info.plist");
  if (!info) return std::nullopt;
  AppBundle bundle;
  bundle.path = path;
  bundle.identifier = info->bundleIdentifier.value_or("");
  bundle.executableName = info->bundleExecutable.value_or("");
  bundle.urlSchemes = info->urlSchemes;
  return bundle;
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  // Directories can pass the access check too, hence the test for a regular file.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace corvena::registration
