/*
 * Reads the XDG variables through a caller-supplied lookup and derives from them the places to
 * search for mimeapps.list files and desktop entries. fromEnvironment settles the directories
 * once, and the two const methods build their lists from those fields without touching the disk.
 * An undetermined home directory stays an empty path, which both methods leave out.
 */
#include "protocol-registration/xdg_dirs.h"

#include <algorithm>
#include <cctype>

namespace corvena::registration {

namespace {

// Drops empty fields: "a::b:" gives "a" and "b". A missing separator is clamped to the end of the
// text, and the step past it ends the loop.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string variable(const XdgDirs::Getenv& getenv, const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// An unset or empty variable yields an empty path, which is not absolute, so one test covers
// unset, empty and relative values.
std::filesystem::path homeDirectory(const XdgDirs::Getenv& getenv, const char* name,
                                    const std::filesystem::path& home, const char* fallback) {
  const std::filesystem::path value = variable(getenv, name);
  if (value.is_absolute()) return value;
  if (!home.is_absolute()) return {};
  return home / fallback;
}

// The fallback applies only when no absolute entry is left: "rel:/opt/share" gives just
// /opt/share, while "rel" alone gives the defaults.
std::vector<std::filesystem::path> directoryList(const XdgDirs::Getenv& getenv, const char* name,
                                                 const std::string& fallback) {
  std::vector<std::filesystem::path> dirs;
  for (const std::string& entry : split(variable(getenv, name), ':')) {
    if (std::filesystem::path(entry).is_absolute()) dirs.emplace_back(entry);
  }
  if (dirs.empty()) {
    for (const std::string& entry : split(fallback, ':')) dirs.emplace_back(entry);
  }
  return dirs;
}

}  // namespace

XdgDirs XdgDirs::fromEnvironment(const Getenv& getenv) {
  XdgDirs dirs;
  const std::filesystem::path home = variable(getenv, "HOME");
  dirs.configHome = homeDirectory(getenv, "XDG_CONFIG_HOME", home, ".config");
  dirs.dataHome = homeDirectory(getenv, "XDG_DATA_HOME", home, ".local/share");
  dirs.configDirs = directoryList(getenv, "XDG_CONFIG_DIRS", "/etc/xdg");
  dirs.dataDirs = directoryList(getenv, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (std::string desktop : split(variable(getenv, "XDG_CURRENT_DESKTOP"), ':')) {
    // "ubuntu:GNOME" ends up as "ubuntu", "gnome". The unsigned char parameter matters because
    // tolower is undefined for negative values.
    std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dirs.desktops.push_back(desktop);
  }
  return dirs;
}

std::vector<XdgDirs::MimeappsList> XdgDirs::mimeappsLists() const {
  std::vector<MimeappsList> lists;
  const auto addDirectory = [&](const std::filesystem::path& dir) {
    // Without this, an empty directory would turn into a relative file name, looked up in the
    // current directory.
    if (dir.empty()) return;
    for (const std::string& desktop : desktops)
      lists.push_back({dir / (desktop + "-mimeapps.list"), true});
    lists.push_back({dir / "mimeapps.list", false});
  };
  addDirectory(configHome);
  for (const auto& dir : configDirs) addDirectory(dir);
  // Tested before the append: an empty path joined with "applications" is no longer empty and
  // would pass the check in addDirectory.
  if (!dataHome.empty()) addDirectory(dataHome / "applications");
  for (const auto& dir : dataDirs) addDirectory(dir / "applications");
  return lists;
}

std::vector<std::filesystem::path> XdgDirs::applicationDirs() const {
  std::vector<std::filesystem::path> dirs;
  if (!dataHome.empty()) dirs.push_back(dataHome / "applications");
  for (const auto& dir : dataDirs) dirs.push_back(dir / "applications");
  return dirs;
}

}  // namespace corvena::registration
