#pragma once
// An application bundle on disk, laid out as the host ships it:
//   NAME.app/Contents/Info.plist
//   NAME.app/Contents/MacOS/<CFBundleExecutable>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvena::registration {

// The executable every genuine bundle of the application names.
inline constexpr const char* kApplicationExecutable = "Corvena";

struct AppBundle {
  std::filesystem::path path;           // the bundle directory as opened
  std::string identifier;               // "CFBundleIdentifier"
  std::string executableName;           // "CFBundleExecutable"
  std::vector<std::string> urlSchemes;  // declared schemes, file order, may repeat

  std::filesystem::path executablePath() const {
    return path / "Contents" / "MacOS" / executableName;
  }
};

// The bundle's Info.plist values, or nothing when `path` is not a directory with a readable
// Info.plist. No check of the values: that is the caller's job.
std::optional<AppBundle> openAppBundle(const std::filesystem::path& path);

// True when `path` names a regular file (after links) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace corvena::registration
