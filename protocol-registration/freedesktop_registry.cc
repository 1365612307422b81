#include "protocol-registration/freedesktop_registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "protocol-registration/app_bundle.h"
#include "protocol-registration/atomic_file.h"
#include "protocol-registration/desktop_exec.h"
#include "protocol-registration/key_file.h"

extern char** environ;

namespace corvena::registration {

namespace {

constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kRemovedGroup = "Removed Associations";
constexpr const char* kSchemeMimePrefix = "x-scheme-handler/";
constexpr std::filesystem::perms kNewFileMode = std::filesystem::perms(0644);
// Marks the entries we wrote, with the identifier of the bundle they run.
constexpr const char* kOwnerKey = "X-Corvena-Bundle-Identifier";
// Longest desktop file ID before ".desktop": well inside a file name's 255 bytes, with room for
// the temporary file written beside it.
constexpr std::size_t kMaxIdStem = 128;
constexpr std::size_t kHashDigits = 16;
constexpr std::chrono::seconds kDesktopDatabaseTime{5};

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::optional<KeyFile> loadKeyFile(const std::filesystem::path& file) {
  const std::optional<std::string> text = readTextFile(file);
  if (!text) return std::nullopt;
  return KeyFile::parse(*text);
}

// Every installed desktop entry by its desktop file ID ("a/b.desktop" under an applications
// directory is "a-b.desktop"); the first directory that has an ID wins.
std::map<std::string, std::filesystem::path> installedEntries(
    const std::vector<std::filesystem::path>& dirs) {
  std::map<std::string, std::filesystem::path> entries;
  for (const auto& dir : dirs) {
    std::error_code error;
    // Linked directories are not followed: a loop among them must not stall the lookup.
    std::filesystem::recursive_directory_iterator it(
        dir, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().extension() != ".desktop") continue;
      std::string id = it->path().lexically_relative(dir).string();
      std::replace(id.begin(), id.end(), '/', '-');
      entries.emplace(id, it->path());
    }
  }
  return entries;
}

struct LoadedList {
  KeyFile file;
  bool desktopSpecific = false;
};

// The default lookup of the MIME applications rules over the loaded mimeapps.list files.
class DefaultLookup {
 public:
  DefaultLookup(const XdgDirs& dirs, std::string mimeType)
      : mimeType_(std::move(mimeType)), installed_(installedEntries(dirs.applicationDirs())) {
    for (const auto& list : dirs.mimeappsLists()) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(list.file, error)) continue;
      // GLib ignores a list it cannot parse whole; so does this lookup.
      std::optional<KeyFile> file = loadKeyFile(list.file);
      if (file && file->wellFormed()) lists_.push_back({*file, list.desktopSpecific});
    }
  }

  std::optional<std::string> find() const {
    if (std::optional<std::string> id = findWrittenDefault()) return id;
    // No usable default anywhere: the most preferred associated application.
    for (const LoadedList& list : lists_) {
      if (list.desktopSpecific) continue;
      for (const std::string& id : list.file.list(kAddedGroup, mimeType_)) {
        if (usable(id)) return id;
      }
    }
    for (const auto& [id, file] : installed_) {
      if (usable(id)) return id;
    }
    return std::nullopt;
  }

  // The first usable entry that a list names as the default, without the fallbacks.
  std::optional<std::string> findWrittenDefault() const {
    for (const LoadedList& list : lists_) {
      for (const std::string& id : list.file.list(kDefaultGroup, mimeType_)) {
        if (usable(id)) return id;
      }
    }
    return std::nullopt;
  }

 private:
  // Installed, not hidden, and associated with the type: the most important list that adds or
  // removes the association decides, else the entry's own MimeType.
  bool usable(const std::string& id) const {
    const auto found = installed_.find(id);
    if (found == installed_.end()) return false;
    const std::optional<KeyFile> entry = loadKeyFile(found->second);
    if (!entry || entry->string(kEntryGroup, "Hidden") == "true") return false;
    for (const LoadedList& list : lists_) {
      if (list.desktopSpecific) continue;
      if (contains(list.file.list(kAddedGroup, mimeType_), id)) return true;
      if (contains(list.file.list(kRemovedGroup, mimeType_), id)) return false;
    }
    return contains(entry->list(kEntryGroup, "MimeType"), mimeType_);
  }

  const std::string mimeType_;
  const std::map<std::string, std::filesystem::path> installed_;
  std::vector<LoadedList> lists_;
};

std::optional<std::filesystem::path> findProgram(
    const std::vector<std::filesystem::path>& searchPath, const char* name);

// What `read first rest` leaves in `first`: the first word with backslash escapes undone.
std::string shellReadFirstWord(std::string_view line) {
  std::string word;
  std::size_t i = line.find_first_not_of(" \t");
  for (; i != std::string_view::npos && i < line.size(); ++i) {
    if (line[i] == ' ' || line[i] == '\t') break;
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    word += line[i];
  }
  return word;
}

std::vector<std::string_view> rawLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// xdg-mime's default lookup on a desktop it has no own tool for, read the way its script reads
// the files: the first "TYPE=" line under a line that begins with "[Default Applications]", the
// value up to its first ";", in the first list (in lookup order) whose entry's program exists.
class XdgMimeLookup {
 public:
  XdgMimeLookup(const XdgDirs& dirs, const std::vector<std::filesystem::path>& searchPath,
                std::string mimeType)
      : dirs_(dirs), searchPath_(searchPath), mimeType_(std::move(mimeType)) {}

  std::optional<std::string> find() const {
    for (const auto& list : dirs_.mimeappsLists()) {
      const std::optional<std::string> text = readTextFile(list.file);
      if (!text || text->empty()) continue;
      const std::optional<std::string> first = firstDefault(*text);
      if (first && !first->empty() && programExists(*first)) return first;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> firstDefault(std::string_view text) const {
    const std::string prefix = mimeType_ + "=";
    bool inDefault = false;
    for (const std::string_view line : rawLines(text)) {
      if (line.starts_with("[Default Applications]")) {
        inDefault = true;
      } else if (line.starts_with("[")) {
        inDefault = false;
      } else if (inDefault && line.starts_with(prefix)) {
        const std::string_view value = line.substr(prefix.size());
        return std::string(value.substr(0, value.find(';')));
      }
    }
    return std::nullopt;
  }

  // The entry's file as xdg-mime finds it: "vendor-app.desktop" as vendor/app.desktop, else in
  // an applications directory or one level below it.
  std::optional<std::filesystem::path> entryFile(const std::string& id) const {
    std::vector<std::filesystem::path> dataDirs = dirs_.dataDirs;
    if (!dirs_.dataHome.empty()) dataDirs.insert(dataDirs.begin(), dirs_.dataHome);
    std::error_code error;
    for (const auto& dir : dataDirs) {
      const std::filesystem::path applications = dir / "applications";
      if (!std::filesystem::is_directory(applications, error)) continue;
      if (const std::size_t dash = id.find('-'); dash != std::string::npos) {
        const std::filesystem::path split =
            applications / id.substr(0, id.rfind('-')) / id.substr(dash + 1);
        if (std::filesystem::is_regular_file(split, error)) return split;
      }
      if (std::filesystem::is_regular_file(applications / id, error)) return applications / id;
      for (std::filesystem::directory_iterator it(applications, error), end; !error && it != end;
           it.increment(error)) {
        if (it->is_directory(error) && std::filesystem::is_regular_file(it->path() / id, error))
          return it->path() / id;
      }
    }
    return std::nullopt;
  }

  bool programExists(const std::string& id) const {
    const std::optional<std::filesystem::path> file = entryFile(id);
    if (!file) return false;
    const std::optional<std::string> text = readTextFile(*file);
    if (!text) return false;
    for (const std::string_view line : rawLines(*text)) {
      if (!line.starts_with("Exec")) continue;
      std::string_view rest = line.substr(4);
      if (rest.starts_with("[")) {
        const std::size_t close = rest.find_first_of("]=");
        if (close == std::string_view::npos || rest[close] != ']') continue;
        rest.remove_prefix(close + 1);
      }
      if (!rest.starts_with("=")) continue;
      const std::string program = shellReadFirstWord(rest.substr(1));
      if (program.empty()) return false;
      if (program.find('/') != std::string::npos) return isExecutableFile(program);
      return findProgram(searchPath_, program.c_str()).has_value();
    }
    return false;
  }

  const XdgDirs& dirs_;
  const std::vector<std::filesystem::path>& searchPath_;
  const std::string mimeType_;
};

std::optional<std::filesystem::path> entryFile(const XdgDirs& dirs, const std::string& id) {
  const auto entries = installedEntries(dirs.applicationDirs());
  const auto found = entries.find(id);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

// The application an entry's program belongs to: the bundle when the program is a bundle's
// executable (NAME.app/Contents/MacOS/PROGRAM), else the program itself.
std::filesystem::path applicationOfProgram(const std::filesystem::path& program) {
  std::filesystem::path resolved = program;
  std::error_code error;
  if (program.is_absolute()) {
    std::filesystem::path canonical = std::filesystem::weakly_canonical(program, error);
    if (!error) resolved = canonical;
  }
  const std::filesystem::path macos = resolved.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.extension() == ".app") {
    return bundle;
  }
  return resolved;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The bundle's entry with Exec, our mark and the scheme's type set; keys it does not own are
// kept.
KeyFile updatedEntry(std::optional<KeyFile> existing, const std::string& program,
                     const std::string& bundleIdentifier, const std::string& mimeType) {
  const bool fresh = !existing.has_value();
  KeyFile entry = existing ? std::move(*existing) : KeyFile();
  if (!entry.rawValue(kEntryGroup, "Type")) entry.setRawValue(kEntryGroup, "Type", "Application");
  if (!entry.rawValue(kEntryGroup, "Name"))
    entry.setString(kEntryGroup, "Name", kApplicationExecutable);
  entry.setString(kEntryGroup, "Exec", execForProgram(program));
  entry.setString(kEntryGroup, kOwnerKey, bundleIdentifier);
  std::vector<std::string> types = entry.list(kEntryGroup, "MimeType");
  if (!contains(types, mimeType)) types.push_back(mimeType);
  entry.setList(kEntryGroup, "MimeType", types);
  // An entry of our own only opens links; it has no place in application menus.
  if (fresh) entry.setRawValue(kEntryGroup, "NoDisplay", "true");
  return entry;
}

// Whether we wrote the entry for this bundle: it carries our mark with the bundle's identifier,
// or, written before entries were marked, it runs an application bundle's executable.
bool isOurEntry(const KeyFile& entry, const std::string& bundleIdentifier) {
  if (const std::optional<std::string> owner = entry.string(kEntryGroup, kOwnerKey))
    return *owner == bundleIdentifier;
  const std::vector<std::string> arguments =
      execArguments(entry.string(kEntryGroup, "Exec").value_or(""));
  if (arguments.empty()) return false;
  const std::filesystem::path program = arguments.front();
  const std::filesystem::path macos = program.parent_path();
  return program.filename() == kApplicationExecutable && macos.filename() == "MacOS" &&
         macos.parent_path().filename() == "Contents" &&
         macos.parent_path().parent_path().extension() == ".app";
}

// Whether the bundle may use `id`: no other program's entry has it in any applications
// directory (ours would shadow theirs), and any entry in the user's directory is ours.
bool idIsOurs(const XdgDirs& dirs, const std::string& id, const std::string& bundleIdentifier) {
  for (const auto& dir : dirs.applicationDirs()) {
    const auto entries = installedEntries({dir});
    const auto found = entries.find(id);
    if (found == entries.end()) continue;
    if (dir != dirs.dataHome / "applications" || found->second != dir / id) return false;
    const std::optional<KeyFile> entry = loadKeyFile(found->second);
    if (!entry || !isOurEntry(*entry, bundleIdentifier)) return false;
  }
  return true;
}

// Points `link` at `target`, replacing only a link that is there already.
std::optional<std::string> placeLink(const std::filesystem::path& link,
                                     const std::filesystem::path& target) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(link, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status))
    return "not a link: " + link.string();
  std::filesystem::create_directories(link.parent_path(), error);
  std::string hiddenName = ".";
  hiddenName.append(link.filename().string()).append(".").append(std::to_string(::getpid()));
  const std::filesystem::path temporary = link.parent_path() / hiddenName;
  std::filesystem::remove(temporary, error);
  std::filesystem::create_symlink(target, temporary, error);
  if (error) return "cannot create " + temporary.string() + ": " + error.message();
  std::filesystem::rename(temporary, link, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return "cannot replace " + link.string();
  }
  return std::nullopt;
}

// The user's mimeapps.list with `id` the default for `mimeType` and first among its associations;
// every other line stays as it was.
void makeDefaultIn(KeyFile& list, const std::string& mimeType, const std::string& id) {
  list.setList(kDefaultGroup, mimeType, {id});
  std::vector<std::string> added = list.list(kAddedGroup, mimeType);
  std::erase(added, id);
  added.insert(added.begin(), id);
  list.setList(kAddedGroup, mimeType, added);
  std::vector<std::string> removed = list.list(kRemovedGroup, mimeType);
  if (contains(removed, id)) {
    std::erase(removed, id);
    if (removed.empty()) {
      list.remove(kRemovedGroup, mimeType);
    } else {
      list.setList(kRemovedGroup, mimeType, removed);
    }
  }
}

std::optional<std::filesystem::path> findProgram(
    const std::vector<std::filesystem::path>& searchPath, const char* name) {
  for (const auto& dir : searchPath) {
    const std::filesystem::path candidate = dir / name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::string idStem(const std::string& bundleIdentifier) {
  std::string stem = bundleIdentifier;
  for (char& c : stem) {
    const bool allowed =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!allowed) c = '_';
  }
  return stem;
}

// FNV-1a: a fixed function, so the ID derived for an identifier never changes between versions.
std::string identifierHash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(kHashDigits, '0');
  for (std::size_t i = kHashDigits; i-- > 0; hash >>= 4) digits[i] = kHex[hash & 0xF];
  return digits;
}

}  // namespace

std::vector<std::string> desktopIdCandidates(const std::string& bundleIdentifier) {
  const std::string stem = idStem(bundleIdentifier);
  std::vector<std::string> ids;
  if (stem.size() <= kMaxIdStem) ids.push_back(stem + ".desktop");
  // Apart from the identifier itself, by a hash of it: an ID of another program's entry, a long
  // identifier, or two identifiers that differ only where "_" replaced a character.
  ids.push_back(stem.substr(0, kMaxIdStem - kHashDigits - 1) + "-" +
                identifierHash(bundleIdentifier) + ".desktop");
  return ids;
}

std::string desktopIdForBundle(const std::string& bundleIdentifier) {
  return desktopIdCandidates(bundleIdentifier).front();
}

std::vector<std::filesystem::path> searchPathFromEnvironment(const char* path) {
  std::vector<std::filesystem::path> dirs;
  std::string text = path == nullptr ? "" : path;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    const std::filesystem::path dir = text.substr(start, end - start);
    // Only absolute directories: a relative one would depend on where the host started us.
    if (dir.is_absolute()) dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

FreedesktopRegistry::FreedesktopRegistry(XdgDirs dirs,
                                         std::vector<std::filesystem::path> searchPath,
                                         std::shared_ptr<runtime::SerialQueue> queue)
    : dirs_(std::move(dirs)), searchPath_(std::move(searchPath)), queue_(std::move(queue)) {}

FreedesktopRegistry::~FreedesktopRegistry() = default;

std::optional<std::string> FreedesktopRegistry::defaultDesktopId(
    const std::string& mimeType) const {
  return DefaultLookup(dirs_, mimeType).find();
}

std::optional<std::filesystem::path> FreedesktopRegistry::applicationToOpenUrl(
    const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string mimeType = kSchemeMimePrefix + lowerCase(url.substr(0, colon));
  // Without a default in any list the launchers fall back each their own way (gio answers none
  // without a desktop database, xdg-mime scans the entries), so only a written default counts.
  const std::optional<std::string> id = DefaultLookup(dirs_, mimeType).findWrittenDefault();
  if (!id) return std::nullopt;
  // xdg-open asks xdg-mime; when its reading names another entry, that entry opens the links.
  const std::optional<std::string> xdgMimeId = XdgMimeLookup(dirs_, searchPath_, mimeType).find();
  return applicationOfEntry(xdgMimeId.value_or(*id));
}

std::optional<std::filesystem::path> FreedesktopRegistry::applicationOfEntry(
    const std::string& id) const {
  const std::optional<std::filesystem::path> file = entryFile(dirs_, id);
  if (!file) return std::nullopt;
  const std::optional<KeyFile> entry = loadKeyFile(*file);
  const std::optional<std::string> program =
      entry ? plainProgram(entry->string(kEntryGroup, "Exec").value_or("")) : std::nullopt;
  // An entry whose program the launchers would not all read alike is a handler, just not one
  // that surely runs any application bundle.
  if (!program) return *file;
  return applicationOfProgram(*program);
}

void FreedesktopRegistry::setDefaultApplication(const std::filesystem::path& application,
                                                const std::string& scheme,
                                                SetDefaultCompletion completion) {
  queue_->async([this, application, scheme, completion = std::move(completion)] {
    completion(makeDefault(application, scheme));
  });
}

std::optional<RegistryError> FreedesktopRegistry::makeDefault(
    const std::filesystem::path& application, const std::string& scheme) const {
  const std::optional<AppBundle> bundle = openAppBundle(application);
  if (!bundle || bundle->identifier.empty() || !isExecutableFile(bundle->executablePath())) {
    return RegistryError{"not an application bundle: " + application.string()};
  }
  if (dirs_.dataHome.empty() || dirs_.configHome.empty()) {
    return RegistryError{"no home directory to register in"};
  }
  const std::filesystem::path applications = dirs_.dataHome / "applications";
  std::optional<std::string> id;
  for (const std::string& candidate : desktopIdCandidates(bundle->identifier)) {
    if (idIsOurs(dirs_, candidate, bundle->identifier)) {
      id = candidate;
      break;
    }
  }
  if (!id) return RegistryError{"every desktop file ID for the bundle belongs to another entry"};
  const std::optional<std::string> program = launchProgram(*bundle, applications, *id);
  if (!program) return RegistryError{"no path to the executable that every launcher reads alike"};

  const std::string mimeType = kSchemeMimePrefix + scheme;
  const std::filesystem::path entryPath = applications / *id;
  std::error_code error;
  std::optional<KeyFile> existing;
  if (std::filesystem::exists(entryPath, error)) {
    existing = loadKeyFile(entryPath);
    if (!existing) return RegistryError{"cannot read " + entryPath.string()};
  }
  const KeyFile entry = updatedEntry(std::move(existing), *program, bundle->identifier, mimeType);
  if (std::optional<std::string> failure =
          writeFileAtomically(entryPath, entry.text(), kNewFileMode)) {
    return RegistryError{*failure};
  }

  const std::filesystem::path listPath = dirs_.configHome / "mimeapps.list";
  std::optional<KeyFile> list = loadKeyFile(listPath);
  if (!list) return RegistryError{"cannot read " + listPath.string()};
  makeDefaultIn(*list, mimeType, *id);
  if (std::optional<std::string> failure =
          writeFileAtomically(listPath, list->text(), kNewFileMode)) {
    return RegistryError{*failure};
  }
  refreshDesktopDatabase(applications);
  return std::nullopt;
}

// The executable's own path when it is plain; else a link of a plain name beside the entry.
std::optional<std::string> FreedesktopRegistry::launchProgram(
    const AppBundle& bundle, const std::filesystem::path& applications,
    const std::string& id) const {
  const std::filesystem::path link =
      applications / (std::filesystem::path(id).stem().string() + ".exec");
  const std::string executable = bundle.executablePath().string();
  if (isPlainProgramPath(executable)) {
    // A link left from a path that needed one is ours to take away.
    std::error_code error;
    if (std::filesystem::is_symlink(link, error)) std::filesystem::remove(link, error);
    return executable;
  }
  if (!isPlainProgramPath(link.string())) return std::nullopt;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::absolute(bundle.executablePath(), error);
  if (error || placeLink(link, target)) return std::nullopt;
  return link.string();
}

// The desktop database (mimeinfo.cache) only speeds up lookups that find no default; the default
// itself is in mimeapps.list, so a missing or failing tool is not an error.
void FreedesktopRegistry::refreshDesktopDatabase(const std::filesystem::path& applications) const {
  const std::optional<std::filesystem::path> tool =
      findProgram(searchPath_, "update-desktop-database");
  if (!tool) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = tool->string();
  std::string quiet = "-q";
  std::string directory = applications.string();
  char* argv[] = {program.data(), quiet.data(), directory.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
    // The tool reads every entry of the directory, and one that is a FIFO holds it for ever:
    // it gets a bounded time, well inside the run's deadline, and is then stopped.
    const auto giveUp = std::chrono::steady_clock::now() + kDesktopDatabaseTime;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace corvena::registration
