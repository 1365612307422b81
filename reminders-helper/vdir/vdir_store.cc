/*
 * Serves events and reminders from directories that hold one item per file, using a file's path as
 * the item's identifier and a directory's path as the collection's. Only the located collections
 * are kept in memory; each query reads and parses the files again. Both kinds of save share one
 * route: load or create the item, let a callback write its fields, parse the resulting text again
 * as a check, then move the file into place. The save methods take no lock themselves, so a caller
 * that needs one holds the result of lockForWriting around its work.
 */
#include "reminders-helper/vdir/vdir_store.h"

#include "reminders-helper/vdir/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

namespace corvena::reminders::vdir {

namespace fs = std::filesystem;

namespace {

constexpr const char* kErrorDomain = "corvena.vdir";
constexpr const char* kItemExtension = ".ics";
// A calendar item is small; anything larger is not read.
constexpr std::uintmax_t kMaxItemBytes = 16 * 1024 * 1024;
// 10000-01-01T00:00:00Z: the first moment iCalendar cannot write.
constexpr double kFirstUnwritableSecond = 253402300800.0;

StoreError posixError(int code, const std::string& what) {
  return {kErrorDomain, code, what + ": " + std::strerror(code)};
}

// Code 0 marks a failure that has no system error number behind it.
StoreError storeError(const std::string& what) {
  return {kErrorDomain, 0, what};
}

// Saving links or renames a file within the directory, so the directory's write and search
// permissions matter, not those of the item file.
bool isWritableDirectory(const fs::path& path) {
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

// A file name that can be a vdir item: no directories, not hidden (temporary files are), .ics.
bool isItemFileName(const std::string& name) {
  // The explicit length 2 makes the null character part of the search set. "a/b.ics", ".a.ics" and
  // a bare ".ics" are refused, and itemAt relies on this to stay directly inside a collection.
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
         name.size() > std::strlen(kItemExtension) && name.ends_with(kItemExtension);
}

std::optional<std::string> readItemFile(const fs::path& path) {
  return readRegularFile(path, kMaxItemBytes);
}

std::string newUid() {
  std::random_device random;
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uid;
  for (int i = 0; i < 32; ++i) {
    // Hyphens before digits 8, 12, 16 and 20 give the usual 8-4-4-4-12 grouping, 36 characters in
    // all.
    if (i == 8 || i == 12 || i == 16 || i == 20) uid += '-';
    int value = nibble(random);
    if (i == 12) value = 4;                // version 4
    // Keeps two random bits below the fixed ones: 5 becomes 8 | 1, which is 9, and the digit is
    // always 8, 9, a or b.
    if (i == 16) value = 8 | (value & 3);  // RFC 4122 variant
    uid += kHex[value];
  }
  return uid;
}

// Writes the text to a temporary file beside the target and moves it into place: over the
// target when it is replaced, and only when nothing is there yet when it is new.
std::optional<StoreError> writeAtomically(const fs::path& target, const std::string& text,
                                          bool isNew) {
  // What no later run would read is not written: it would only pile up unseen.
  if (text.size() > kMaxItemBytes) {
    return StoreError{kErrorDomain, EFBIG, "The item is larger than a calendar item may be"};
  }
  // The temporary file must share the target's directory, since neither link nor rename crosses
  // file systems. The leading dot makes isItemFileName pass over it while it exists.
  std::string hiddenName = ".";
  hiddenName += target.filename().string();
  hiddenName += ".XXXXXX";
  std::string temporary = (target.parent_path() / hiddenName).string();
  // mkstemp fills in the X characters within this string, which afterwards holds the real name.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return posixError(errno, "Could not write " + target.string());
  struct stat existing {};
  // mkstemp creates a file that only its owner can use. A replacement takes over the old file's
  // permissions; a new item keeps the private ones.
  if (!isNew && ::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  size_t written = 0;
  // A single write may take only part of the text, so the rest is offered again.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  int error = written == text.size() ? 0 : errno;
  // The data must reach the disk before the name does, or a crash could leave the item's name on
  // an incomplete file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed whatever happened before, and an earlier error takes precedence over
  // one from closing.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (isNew) {
      // link fails when the target exists, where rename would silently replace it.
      if (::link(temporary.c_str(), target.c_str()) != 0) error = errno;
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      error = errno;
    }
  }
  // After a link the file has two names and the temporary one goes. After a successful rename the
  // temporary name is already gone.
  if (isNew || error != 0) ::unlink(temporary.c_str());
  if (error != 0) return posixError(error, "Could not write " + target.string());
  return std::nullopt;
}

// The item knows only its own content; the identifiers derived from paths are added here.
CalendarEvent eventOf(const IcalItem& item, const std::string& identifier,
                      const std::string& calendar) {
  CalendarEvent event = item.readEvent();
  event.identifier = identifier;
  event.calendarIdentifier = calendar;
  return event;
}

Reminder reminderOf(const IcalItem& item, const std::string& identifier, const std::string& list) {
  Reminder reminder = item.readReminder();
  reminder.identifier = identifier;
  reminder.calendarIdentifier = list;
  return reminder;
}

// The path becomes the identifier that collectionWithIdentifier later compares. The collection is
// reported as writable only if both its configuration and the directory's permissions allow it.
Calendar calendarOf(const Collection& collection) {
  // The account of a collection is the directory that holds it: one vdir root, as one
  // synchronised account keeps its collections side by side.
  return {collection.path.string(), collection.name,
          !collection.readOnly && isWritableDirectory(collection.path),
          "vdir:" + collection.path.parent_path().string()};
}

}  // namespace

// location_ is filled by calling locate_, so the class must declare locate_ first: members are
// initialised in the order of their declaration.
VdirStore::VdirStore(std::function<StoreLocation()> locate)
    : locate_(std::move(locate)), location_(locate_()) {}

const CollectionSet& VdirStore::side(EntityType type) const {
  return type == EntityType::event ? location_.calendars : location_.lists;
}

// No collection at all means that access can still be requested. Otherwise one writable directory
// is enough for authorization.
int VdirStore::authorizationStatus(EntityType type) {
  const auto& collections = side(type).collections;
  if (collections.empty()) return authorization::kNotDetermined;
  const bool writable =
      std::any_of(collections.begin(), collections.end(),
                  [](const Collection& c) { return isWritableDirectory(c.path); });
  return writable ? authorization::kAuthorized : authorization::kDenied;
}

void VdirStore::requestAccess(EntityType type,
                              std::function<void(bool, std::optional<StoreError>)> completion) {
  // Only the undetermined state creates anything; when collections exist, the call just reports
  // the status.
  if (authorizationStatus(type) == authorization::kNotDetermined) {
    const fs::path path = side(type).creationPath;
    std::error_code error;
    fs::create_directories(path, error);
    // Limits the new directory to its owner whatever the umask is. Parent directories made on the
    // way keep their default permissions.
    if (!error) fs::permissions(path, fs::perms::owner_all, error);
    if (error) {
      completion(false, posixError(error.value(), "Could not create " + path.string()));
      return;
    }
    // Locates again so that the new directory appears as a collection; the status reported below
    // depends on it.
    location_ = locate_();
  }
  completion(authorizationStatus(type) == authorization::kAuthorized, std::nullopt);
}

// The pointers lead into location_ and hold only until requestAccess replaces it.
std::vector<const Collection*> VdirStore::collections(
    std::initializer_list<const CollectionSet*> sets) const {
  // A directory that two configurations name (or that is both a calendar and a list) is read
  // once.
  std::vector<const Collection*> result;
  std::set<fs::path> seen;
  for (const CollectionSet* set : sets) {
    for (const auto& collection : set->collections) {
      // The first entry for a path wins, so for allCollections a directory on both sides is
      // represented by its calendar entry.
      if (seen.insert(collection.path).second) result.push_back(&collection);
    }
  }
  return result;
}

std::vector<const Collection*> VdirStore::allCollections() const {
  return collections({&location_.calendars, &location_.lists});
}

std::vector<VdirStore::ItemFile> VdirStore::readItems(
    const std::vector<const Collection*>& collections) const {
  std::vector<ItemFile> items;
  for (const Collection* collection : collections) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(collection->path, error), end; !error && it != end;
         it.increment(error)) {
      if (isItemFileName(it->path().filename().string())) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the same result on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const auto text = readItemFile(file);
      // A file that cannot be read or parsed is left out, so that it does not hide the rest of the
      // collection.
      if (!text) continue;
      auto item = IcalItem::parse(*text);
      if (item) items.push_back({file, collection, std::move(*item)});
    }
  }
  return items;
}

// Takes the identifier apart instead of opening it directly: it must be a known collection's path
// followed by a plain item file name.
std::optional<VdirStore::ItemFile> VdirStore::itemAt(const std::string& identifier) const {
  for (const Collection* collection : allCollections()) {
    // The slash at the end keeps "/v/work" from claiming "/v/work2/a.ics".
    const std::string prefix = collection->path.string() + "/";
    if (!identifier.starts_with(prefix)) continue;
    const std::string name = identifier.substr(prefix.size());
    // The search goes on because one collection may lie inside another: for "/v/work/a.ics", "/v"
    // leaves "work/a.ics" and is passed over, and "/v/work" then matches.
    if (!isItemFileName(name)) continue;
    const fs::path path = collection->path / name;
    const auto text = readItemFile(path);
    if (!text) continue;
    if (auto item = IcalItem::parse(*text)) return ItemFile{path, collection, std::move(*item)};
  }
  return std::nullopt;
}

std::optional<CalendarEvent> VdirStore::eventWithIdentifier(const std::string& identifier) {
  auto file = itemAt(identifier);
  // The path of a to-do counts as not found here.
  if (!file || file->item.kind() != ItemKind::event) return std::nullopt;
  return eventOf(file->item, file->path.string(), file->collection->path.string());
}

std::vector<CalendarEvent> VdirStore::eventsMatching(double startDate, double endDate) {
  std::vector<CalendarEvent> events;
  for (const auto& file : readItems(collections({&location_.calendars}))) {
    if (file.item.kind() != ItemKind::event || !file.item.overlaps(startDate, endDate)) continue;
    events.push_back(eventOf(file.item, file.path.string(), file.collection->path.string()));
  }
  // Events that start at the same moment keep the order in which their files were read.
  std::stable_sort(
      events.begin(), events.end(),
      [](const CalendarEvent& a, const CalendarEvent& b) { return a.startDate < b.startDate; });
  return events;
}

// Falls back to the first collection when no default is set or when the default is not among the
// collections.
std::optional<Calendar> VdirStore::defaultCalendar(const CollectionSet& set) const {
  if (set.collections.empty()) return std::nullopt;
  for (const auto& collection : set.collections) {
    if (set.defaultPath && collection.path == *set.defaultPath) return calendarOf(collection);
  }
  return calendarOf(set.collections.front());
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
  return defaultCalendar(location_.calendars);
}

std::optional<Calendar> VdirStore::defaultCalendarForNewReminders() {
  // Without a configured default the commands choose the first list themselves.
  if (!location_.lists.defaultPath) return std::nullopt;
  return defaultCalendar(location_.lists);
}

std::vector<Calendar> VdirStore::reminderCalendars() {
  std::vector<Calendar> calendars;
  for (const auto& collection : location_.lists.collections)
    calendars.push_back(calendarOf(collection));
  return calendars;
}

const Collection* VdirStore::collectionWithIdentifier(const CollectionSet& set,
                                                      const std::string& identifier) const {
  for (const auto& collection : set.collections) {
    if (collection.path.string() == identifier) return &collection;
  }
  return nullptr;
}

// An empty identifier asks for a new item, any other for a change to an existing one. The write
// callback fills in the fields and returns false for a date it refuses; holds compares the item
// parsed back with what was asked. savedIdentifier is set only on success.
std::optional<StoreError> VdirStore::saveItem(ItemKind kind, const std::string& identifier,
                                              const std::string& collectionIdentifier,
                                              const std::function<bool(IcalItem&)>& write,
                                              const std::function<bool(const IcalItem&)>& holds,
                                              std::string& savedIdentifier) {
  // The text is read back before it is written: what would not come back as given is refused
  // rather than stored in part.
  const auto storable = [&](const IcalItem& item) -> std::optional<std::string> {
    std::string text = item.serialize();
    const auto again = IcalItem::parse(text);
    if (!again || !holds(*again)) return std::nullopt;
    return text;
  };
  if (!identifier.empty()) {
    // An existing item is loaded afresh, so properties that the store does not own are carried
    // into the new text. It stays in its directory; collectionIdentifier matters only for new
    // items.
    auto file = itemAt(identifier);
    if (!file || file->item.kind() != kind) return storeError("The item no longer exists");
    if (!write(file->item)) return storeError("A date of the item is out of range");
    const auto text = storable(file->item);
    if (!text) return storeError("The item's text cannot be stored as given");
    if (auto error = writeAtomically(file->path, *text, false)) return error;
    savedIdentifier = file->path.string();
    return std::nullopt;
  }
  const CollectionSet& set = kind == ItemKind::event ? location_.calendars : location_.lists;
  const Collection* collection = collectionWithIdentifier(set, collectionIdentifier);
  // Covers an unknown collection and one that its configuration marks read-only. Missing file
  // permissions show up later, as an error from writeAtomically.
  if (collection == nullptr || collection->readOnly)
    return storeError("The calendar cannot be written");
  const std::string uid = newUid();
  IcalItem item = IcalItem::create(kind, uid);
  if (!write(item)) return storeError("A date of the item is out of range");
  const auto text = storable(item);
  if (!text) return storeError("The item's text cannot be stored as given");
  // The new UID also names the file, and writeAtomically refuses to overwrite a file that already
  // has this name.
  const fs::path path = collection->path / (uid + kItemExtension);
  if (auto error = writeAtomically(path, *text, true)) return error;
  savedIdentifier = path.string();
  return std::nullopt;
}

std::optional<StoreError> VdirStore::saveEvent(CalendarEvent& event) {
  std::string saved;
  auto error = saveItem(
      ItemKind::event, event.identifier, event.calendarIdentifier,
      [&](IcalItem& item) { return item.writeEvent(event); },
      [&](const IcalItem& item) {
        const CalendarEvent stored = item.readEvent();
        // The dates are left out because writeEvent rounds them to whole seconds: a start of 10.4
        // would come back as 10 and look like a loss.
        return stored.title == event.title && stored.notes == event.notes &&
               stored.url == event.url;
      },
      saved);
  // The identifier changes only after success, so a new event whose save failed still counts as
  // new when it is tried again.
  if (!error) event.identifier = saved;
  return error;
}

std::optional<CalendarItem> VdirStore::calendarItemWithIdentifier(const std::string& identifier) {
  auto file = itemAt(identifier);
  if (!file) return std::nullopt;
  // The item's own kind decides what is returned, not the side its collection is listed on.
  if (file->item.kind() == ItemKind::event) {
    return eventOf(file->item, file->path.string(), file->collection->path.string());
  }
  return reminderOf(file->item, file->path.string(), file->collection->path.string());
}

std::vector<CalendarItem> VdirStore::calendarItemsWithExternalIdentifier(
    const std::string& externalIdentifier) {
  std::vector<CalendarItem> result;
  // There is no index by UID, so the files of each collection are read. Several items can match,
  // as copies in different directories may share a UID.
  for (const auto& file : readItems(allCollections())) {
    if (file.item.uid() != externalIdentifier) continue;
    if (file.item.kind() == ItemKind::event) {
      result.emplace_back(eventOf(file.item, file.path.string(), file.collection->path.string()));
    } else {
      result.emplace_back(
          reminderOf(file.item, file.path.string(), file.collection->path.string()));
    }
  }
  return result;
}

void VdirStore::fetchReminders(std::function<void(std::vector<Reminder>)> completion) {
  std::vector<Reminder> reminders;
  for (const auto& file : readItems(collections({&location_.lists}))) {
    if (file.item.kind() == ItemKind::todo) {
      reminders.push_back(
          reminderOf(file.item, file.path.string(), file.collection->path.string()));
    }
  }
  // Called before this method returns, also when there are no reminders.
  completion(std::move(reminders));
}

std::optional<StoreError> VdirStore::saveReminder(Reminder& reminder) {
  std::string saved;
  auto error = saveItem(
      ItemKind::todo, reminder.identifier, reminder.calendarIdentifier.value_or(""),
      [&](IcalItem& item) { return item.writeReminder(reminder); },
      [&](const IcalItem& item) {
        const Reminder stored = item.readReminder();
        return stored.title == reminder.title && stored.notes == reminder.notes &&
               stored.url == reminder.url;
      },
      saved);
  if (!error) reminder.identifier = saved;
  return error;
}

std::optional<StoreError> VdirStore::removeReminder(const Reminder& reminder) {
  const auto file = itemAt(reminder.identifier);
  // The kind check keeps an event from being deleted through a reminder that carries its path.
  if (!file || file->item.kind() != ItemKind::todo)
    return storeError("The reminder no longer exists");
  if (::unlink(file->path.c_str()) != 0)
    return posixError(errno, "Could not delete " + file->path.string());
  return std::nullopt;
}

namespace {

// Holds an exclusive flock on each directory it could open and releases the locks when destroyed.
// The constructor waits while another run holds one. Such locks are advisory: a program that does
// not ask for them is not held back.
class CollectionLocks final : public WriterLock {
 public:
  explicit CollectionLocks(std::vector<fs::path> directories) {
    std::sort(directories.begin(), directories.end());
    // Duplicates must go, because two separate opens of one directory conflict even within a
    // process: the second flock would wait for the first without end.
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    // One order for every run, so two runs never wait on each other's second lock.
    for (const auto& directory : directories) {
      const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;  // nothing can be written there either
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      descriptors_.push_back(fd);
    }
  }
  ~CollectionLocks() override {
    // Closing the descriptor releases its lock, as nothing here duplicates it.
    for (auto it = descriptors_.rbegin(); it != descriptors_.rend(); ++it) ::close(*it);
  }

 private:
  std::vector<int> descriptors_;
};

}  // namespace

// Locks the collections of one side, since the caller has not said which will be written. The
// returned object must live until the caller's reading and saving are done.
std::unique_ptr<WriterLock> VdirStore::lockForWriting(EntityType type) {
  std::vector<fs::path> directories;
  for (const auto& collection : side(type).collections) directories.push_back(collection.path);
  return std::make_unique<CollectionLocks>(std::move(directories));
}

DateComponents VdirStore::dateComponents(double secondsSince1970, bool withTime) {
  DateComponents components;
  std::tm local{};
  // Rounds down before 1970 as well: -0.5 becomes -1, the last second of 1969 in UTC, where a
  // plain cast would give 0.
  const double whole = std::floor(secondsSince1970);
  const time_t seconds = static_cast<time_t>(whole);
  if (!(std::fabs(whole) < kFirstUnwritableSecond) || ::localtime_r(&seconds, &local) == nullptr) {
    components.year = 10000;  // beyond what an item can hold: saving refuses it
    return components;
  }
  // The reverse of the offsets in std::tm: year 124 and month 0 become January 2024.
  components.year = local.tm_year + 1900;
  components.month = local.tm_mon + 1;
  components.day = local.tm_mday;
  // Without a time the hour stays empty, which writeReminder turns into a due date with no time of
  // day.
  if (withTime) {
    components.hour = local.tm_hour;
    components.minute = local.tm_min;
  }
  return components;
}

}  // namespace corvena::reminders::vdir
