#pragma once
// The calendar database on Linux: vdir collections read and written with libical. Events are
// VEVENTs of the calendars, reminders VTODOs of the lists. An item's identifier is the path of
// its file (stable from run to run while the file stays where it is); its external identifier
// is its UID. Identifiers from a payload are only ever compared with the files found in the
// collections, never opened as paths.
//
// Files that do not parse are skipped and left alone; a save writes a temporary file beside
// the item and renames it over the item, so readers see the old or the new item, never a part.
//
// Threading: one thread; completions run before the call returns.

#include "reminders-helper/event_store.h"
#include "reminders-helper/vdir/ical_item.h"
#include "reminders-helper/vdir/store_location.h"

#include <filesystem>
#include <functional>
#include <initializer_list>

namespace corvena::reminders::vdir {

class VdirStore final : public EventStore {
 public:
  // locate is called now and again after an access request created a collection.
  explicit VdirStore(std::function<StoreLocation()> locate);

  int authorizationStatus(EntityType type) override;
  void requestAccess(EntityType type,
                     std::function<void(bool, std::optional<StoreError>)> completion) override;

  std::optional<CalendarEvent> eventWithIdentifier(const std::string& identifier) override;
  std::vector<CalendarEvent> eventsMatching(double startDate, double endDate) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::optional<StoreError> saveEvent(CalendarEvent& event) override;

  std::optional<Calendar> defaultCalendarForNewReminders() override;
  std::vector<Calendar> reminderCalendars() override;
  std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& identifier) override;
  std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& externalIdentifier) override;
  void fetchReminders(std::function<void(std::vector<Reminder>)> completion) override;
  std::optional<StoreError> saveReminder(Reminder& reminder) override;
  std::optional<StoreError> removeReminder(const Reminder& reminder) override;

  // An advisory lock (flock) on each collection directory of the type, taken in path order; it
  // leaves nothing behind in the collection and needs no write access beside it.
  std::unique_ptr<WriterLock> lockForWriting(EntityType type) override;

  DateComponents dateComponents(double secondsSince1970, bool withTime) override;

 private:
  struct ItemFile {
    std::filesystem::path path;
    const Collection* collection;
    IcalItem item;
  };

  const CollectionSet& side(EntityType type) const;
  std::vector<const Collection*> collections(
      std::initializer_list<const CollectionSet*> sets) const;
  std::vector<const Collection*> allCollections() const;
  std::vector<ItemFile> readItems(const std::vector<const Collection*>& collections) const;
  std::optional<ItemFile> itemAt(const std::string& identifier) const;
  const Collection* collectionWithIdentifier(const CollectionSet& set,
                                             const std::string& identifier) const;
  std::optional<Calendar> defaultCalendar(const CollectionSet& set) const;
  std::optional<StoreError> saveItem(ItemKind kind, const std::string& identifier,
                                     const std::string& collectionIdentifier,
                                     const std::function<bool(IcalItem&)>& write,
                                     const std::function<bool(const IcalItem&)>& holds,
                                     std::string& savedIdentifier);

  std::function<StoreLocation()> locate_;
  StoreLocation location_;
};

}  // namespace corvena::reminders::vdir
