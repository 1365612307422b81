#pragma once
// Where the user's calendars and reminder lists live on this machine, as vdir collections
// (one directory per calendar or list, one .ics file per item):
//   1. CORVENA_REMINDERS_VDIR, our own setting: a directory whose subdirectories are the
//      collections, "calendar" the default for events and "reminders" for reminders;
//   2. otherwise the calendars and default calendar of khal's configuration, and the lists and
//      default list of todoman's configuration, each where it names at least one existing
//      collection;
//   3. otherwise our default vdir, $XDG_DATA_HOME/corvena/vdir, laid out as in 1.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvena::reminders::vdir {

inline constexpr const char* kStoreSetting = "CORVENA_REMINDERS_VDIR";

struct Collection {
  std::string name;
  std::filesystem::path path;  // absolute, normalised
  bool readOnly = false;       // the owning program's configuration says so
};

struct CollectionSet {
  // Existing collection directories, in configuration order.
  std::vector<Collection> collections;
  // The default collection for new items, when the configuration names one that exists.
  std::optional<std::filesystem::path> defaultPath;
  // The collection created when access is first requested and no collection exists.
  std::filesystem::path creationPath;
};

struct StoreLocation {
  CollectionSet calendars;
  CollectionSet lists;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
std::optional<std::string> processEnvironment(const char* name);

StoreLocation locateStore(const EnvironmentLookup& environment);

}  // namespace corvena::reminders::vdir
