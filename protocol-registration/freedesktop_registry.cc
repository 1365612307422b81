#include "protocol-registration/freedesktop_registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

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
      if (std::optional<KeyFile> file = loadKeyFile(list.file))
        lists_.push_back({*file, list.desktopSpecific});
    }
  }

  std::optional<std::string> find() const {
    for (const LoadedList& list : lists_) {
      for (const std::string& id : list.file.list(kDefaultGroup, mimeType_)) {
        if (usable(id)) return id;
      }
    }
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

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

// The bundle's entry with Exec and the scheme's type set; keys it does not own are kept.
KeyFile updatedEntry(std::optional<KeyFile> existing, const std::filesystem::path& executable,
                     const std::string& mimeType) {
  const bool fresh = !existing.has_value();
  KeyFile entry = existing ? std::move(*existing) : KeyFile();
  if (!entry.rawValue(kEntryGroup, "Type")) entry.setRawValue(kEntryGroup, "Type", "Application");
  if (!entry.rawValue(kEntryGroup, "Name"))
    entry.setString(kEntryGroup, "Name", kApplicationExecutable);
  entry.setString(kEntryGroup, "Exec", execForProgram(executable.string()));
  std::vector<std::string> types = entry.list(kEntryGroup, "MimeType");
  if (!contains(types, mimeType)) types.push_back(mimeType);
  entry.setList(kEntryGroup, "MimeType", types);
  // An entry of our own only opens links; it has no place in application menus.
  if (fresh) entry.setRawValue(kEntryGroup, "NoDisplay", "true");
  return entry;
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

std::string desktopIdForBundle(const std::string& bundleIdentifier) {
  std::string id = bundleIdentifier;
  for (char& c : id) {
    const bool allowed =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!allowed) c = '_';
  }
  return id + ".desktop";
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
  const std::optional<std::string> id =
      defaultDesktopId(kSchemeMimePrefix + lowerCase(url.substr(0, colon)));
  if (!id) return std::nullopt;
  const std::optional<std::filesystem::path> file = entryFile(dirs_, *id);
  if (!file) return std::nullopt;
  const std::optional<KeyFile> entry = loadKeyFile(*file);
  const std::vector<std::string> arguments =
      entry ? execArguments(entry->string(kEntryGroup, "Exec").value_or(""))
            : std::vector<std::string>{};
  // An entry that runs nothing is still the handler, just not any application bundle.
  if (arguments.empty()) return *file;
  return applicationOfProgram(arguments.front());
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
  // A desktop entry is UTF-8 text; a path that is not cannot be written into one faithfully.
  if (!isValidUtf8(bundle->executablePath().string())) {
    return RegistryError{"the application path is not UTF-8"};
  }
  const std::string id = desktopIdForBundle(bundle->identifier);
  const std::string mimeType = kSchemeMimePrefix + scheme;
  const std::filesystem::path applications = dirs_.dataHome / "applications";

  const std::filesystem::path entryPath = applications / id;
  std::error_code error;
  std::optional<KeyFile> existing;
  if (std::filesystem::exists(entryPath, error)) {
    existing = loadKeyFile(entryPath);
    if (!existing) return RegistryError{"cannot read " + entryPath.string()};
  }
  const KeyFile entry = updatedEntry(std::move(existing), bundle->executablePath(), mimeType);
  if (std::optional<std::string> failure =
          writeFileAtomically(entryPath, entry.text(), kNewFileMode)) {
    return RegistryError{*failure};
  }

  const std::filesystem::path listPath = dirs_.configHome / "mimeapps.list";
  std::optional<KeyFile> list = loadKeyFile(listPath);
  if (!list) return RegistryError{"cannot read " + listPath.string()};
  makeDefaultIn(*list, mimeType, id);
  if (std::optional<std::string> failure =
          writeFileAtomically(listPath, list->text(), kNewFileMode)) {
    return RegistryError{*failure};
  }
  refreshDesktopDatabase(applications);
  return std::nullopt;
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace corvena::registration
