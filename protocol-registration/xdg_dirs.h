#pragma once
// The XDG base directories and current desktops that the freedesktop registry works with.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvena::registration {

// An empty path stands for a directory that could not be determined (no usable HOME).
struct XdgDirs {
  std::filesystem::path configHome;
  std::vector<std::filesystem::path> configDirs;
  std::filesystem::path dataHome;
  std::vector<std::filesystem::path> dataDirs;
  std::vector<std::string> desktops;  // XDG_CURRENT_DESKTOP's names, lower-case, in order

  using Getenv = std::function<const char*(const char*)>;
  // Unset, empty or relative variables fall back to their defaults, as the base-directory rules
  // say; relative entries of the lists are ignored.
  static XdgDirs fromEnvironment(const Getenv& getenv);

  struct MimeappsList {
    std::filesystem::path file;
    bool desktopSpecific = false;  // such files may only name defaults
  };
  // Every mimeapps.list candidate in lookup order, most important first; files may not exist.
  std::vector<MimeappsList> mimeappsLists() const;
  // The directories that hold desktop entries, most important first.
  std::vector<std::filesystem::path> applicationDirs() const;
};

}  // namespace corvena::registration
