#include "reminders-helper/vdir/store_location.h"

#include "reminders-helper/vdir/regular_file.h"

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace corvena::reminders::vdir {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultCalendarName = "calendar";
constexpr const char* kDefaultListName = "reminders";

// Carriage returns are stripped too, so a file with Windows line endings gives the same values.
std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Removes one pair of matching quotes: 'Work' becomes Work, while "Work' stays as it is. The size
// check keeps a lone quote from serving as both ends.
std::string unquote(const std::string& text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Works on the text of the path alone: it becomes absolute and loses its dot segments, but
// symbolic links are not followed, so two links to one directory remain two paths.
fs::path normalised(const fs::path& path) {
  std::error_code ignored;
  return fs::absolute(path, ignored).lexically_normal();
}

// A path that is missing or cannot be examined counts as no directory, without an exception.
bool isDirectory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

struct Paths {
  std::string home;
  fs::path configHome;
  fs::path dataHome;
};

Paths xdgPaths(const EnvironmentLookup& environment) {
  Paths paths;
  paths.home = environment("HOME").value_or("");
  const auto xdg = [&](const char* name, const char* fallback) {
    const auto value = environment(name);
    // An empty or relative value is ignored, as the XDG rules ask, and the fallback below the home
    // directory is used.
    if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
    return fs::path(paths.home) / fallback;
  };
  paths.configHome = xdg("XDG_CONFIG_HOME", ".config");
  paths.dataHome = xdg("XDG_DATA_HOME", ".local/share");
  return paths;
}

// Expands only the user's own home: "~/cal" becomes home/cal, while "~name/cal" is returned
// unchanged.
fs::path expandHome(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return fs::path(home) / path.substr(2);
  return path;
}

// Existing directories matching a shell pattern, in sorted order.
std::vector<fs::path> globDirectories(const fs::path& pattern) {
  std::vector<fs::path> result;
  glob_t matches{};
  // Sorting is left to the end because the paths are normalised first. No match is a non-zero
  // result as well and gives an empty list.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      if (isDirectory(matches.gl_pathv[i])) result.push_back(normalised(matches.gl_pathv[i]));
    }
  }
  ::globfree(&matches);
  std::sort(result.begin(), result.end());
  return result;
}

// A configuration file is small; a FIFO or device in its place reads as missing.
constexpr std::uintmax_t kMaxConfigurationBytes = 1024 * 1024;

std::optional<std::string> readFile(const fs::path& path) {
  return readRegularFile(path, kMaxConfigurationBytes);
}

// Our own layout: the subdirectories of the root are the collections, "calendar" our calendar
// and "reminders" our list; any other collection (one that a synchroniser keeps there, say)
// serves as both.
StoreLocation ownLayout(const fs::path& root) {
  StoreLocation location;
  std::vector<fs::path> directories;
  std::error_code error;
  // A missing root or a failure on the way sets the error and ends the walk, keeping the
  // directories found so far.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !isDirectory(it->path())) continue;
    directories.push_back(normalised(it->path()));
  }
  std::sort(directories.begin(), directories.end());
  for (const auto& directory : directories) {
    const std::string name = directory.filename().string();
    if (name != kDefaultListName)
      location.calendars.collections.push_back({name, directory, false});
    if (name != kDefaultCalendarName)
      location.lists.collections.push_back({name, directory, false});
  }
  location.calendars.creationPath = normalised(root / kDefaultCalendarName);
  location.lists.creationPath = normalised(root / kDefaultListName);
  for (CollectionSet* side : {&location.calendars, &location.lists}) {
    // A default must exist, whereas the creation path is set regardless, so that VdirStore can
    // create the directory when access is requested.
    if (isDirectory(side->creationPath)) side->defaultPath = side->creationPath;
  }
  return location;
}

// khal's configuration: [calendars] with one [[name]] subsection per calendar (path, type,
// readonly) and default_calendar in [default].
std::optional<CollectionSet> khalCalendars(const fs::path& file, const std::string& home) {
  const auto text = readFile(file);
  if (!text) return std::nullopt;
  struct Section {
    std::string name;
    std::map<std::string, std::string> values;
  };
  std::vector<Section> calendars;
  std::string topSection;
  std::string defaultCalendar;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The number of opening brackets is the depth: "[[work]]" gives depth 2, and the four
      // characters up to the first closing bracket give the name "work".
      const auto depth = line.find_first_not_of('[');
      const std::string name = trim(line.substr(depth, line.find(']') - depth));
      if (depth == 1) topSection = name;
      if (depth == 2 && topSection == "calendars") calendars.push_back({name, {}});
      if (depth == 1) calendars.emplace_back();  // closes any open calendar subsection
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    const std::string value = unquote(trim(line.substr(equals + 1)));
    if (topSection == "default" && key == "default_calendar") defaultCalendar = value;
    // Values count only inside a named subsection. The nameless entry that a top-level heading
    // adds takes none, so lines directly below [calendars] are dropped.
    if (topSection == "calendars" && !calendars.empty() && !calendars.back().name.empty()) {
      calendars.back().values[key] = value;
    }
  }

  CollectionSet set;
  for (const auto& section : calendars) {
    // Skips the nameless entries and calendars without a path, which name no directory.
    if (section.name.empty() || !section.values.contains("path")) continue;
    const auto type = section.values.contains("type") ? section.values.at("type") : "calendar";
    const auto readOnlyValue =
        section.values.contains("readonly") ? section.values.at("readonly") : "";
    // A birthdays calendar is read-only whatever its readonly value says.
    const bool readOnly = readOnlyValue == "True" || readOnlyValue == "true" || type == "birthdays";
    const fs::path path = expandHome(section.values.at("path"), home);
    // The path is a pattern here. Each match becomes a collection of its own, named after its
    // directory and not after the section.
    if (type == "discover") {
      for (const auto& found : globDirectories(path)) {
        set.collections.push_back({found.filename().string(), found, readOnly});
      }
    } else if (isDirectory(path)) {
      set.collections.push_back({section.name, normalised(path), readOnly});
    }
  }
  // Can only run once the patterns are expanded, because the default may be a discovered
  // directory. If several collections share the name, the last one wins.
  for (const auto& collection : set.collections) {
    if (collection.name == defaultCalendar) set.defaultPath = collection.path;
  }
  return set;
}

// todoman's configuration (Python assignments): path, a pattern of list directories, and
// default_list. A list is named by its displayname file, else by its directory.
std::optional<CollectionSet> todomanLists(const fs::path& file, const std::string& home) {
  const auto text = readFile(file);
  if (!text) return std::nullopt;
  std::string pattern;
  std::string defaultList;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    const std::string value = unquote(trim(line.substr(equals + 1)));
    if (key == "path") pattern = value;
    if (key == "default_list") defaultList = value;
  }
  // Without a path there is nothing to list, so the file counts as no configuration.
  if (pattern.empty()) return std::nullopt;
  CollectionSet set;
  for (const auto& found : globDirectories(expandHome(pattern, home))) {
    std::string name = found.filename().string();
    // A blank displayname file is passed over and the directory's name stays.
    if (const auto displayName = readFile(found / "displayname");
        displayName && !trim(*displayName).empty()) {
      name = trim(*displayName);
    }
    set.collections.push_back({name, found, false});
    // Compared after the name is settled, so default_list has to match the display name where
    // there is one.
    if (name == defaultList) set.defaultPath = found;
  }
  return set;
}

}  // namespace

// Copies the value, since the pointer from getenv may stop being valid when the environment
// changes.
std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

StoreLocation locateStore(const EnvironmentLookup& environment) {
  if (const auto own = environment(kStoreSetting); own && !own->empty()) return ownLayout(*own);

  const Paths paths = xdgPaths(environment);
  StoreLocation location = ownLayout(paths.dataHome / "corvena" / "vdir");
  const auto khal = khalCalendars(paths.configHome / "khal" / "config", paths.home);
  // Collections and default are replaced together. If khal names no default, none is left, rather
  // than one that points into the layout being replaced.
  if (khal && !khal->collections.empty()) {
    location.calendars.collections = khal->collections;
    location.calendars.defaultPath = khal->defaultPath;
  }
  const auto todoman = todomanLists(paths.configHome / "todoman" / "config.py", paths.home);
  if (todoman && !todoman->collections.empty()) {
    location.lists.collections = todoman->collections;
    location.lists.defaultPath = todoman->defaultPath;
  }
  return location;
}

}  // namespace corvena::reminders::vdir
