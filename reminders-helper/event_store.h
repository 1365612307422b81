#pragma once
// The calendar database as the commands see it: calendars and reminder lists, events and
// reminders, authorization per entity type. The commands are written once against this seam;
// the vdir backend (vdir/) is the real one, tests add a fake.
//
// Threading: every operation is called on the main thread. The two asynchronous operations
// (requestAccess, fetchReminders) may run their completion on any thread, at most once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvena::reminders {

enum class EntityType { event = 0, reminder = 1 };

// Raw authorization values, mapped to words by the commands.
namespace authorization {
constexpr int kNotDetermined = 0;
constexpr int kRestricted = 1;
constexpr int kDenied = 2;
constexpr int kAuthorized = 3;
constexpr int kWriteOnly = 4;
}  // namespace authorization

// An error as the store reports it: a domain, an integer code and a text for people.
struct StoreError {
  std::string domain;
  long long code = 0;
  std::string localizedDescription;
};

struct Calendar {
  std::string identifier;
  std::string title;
  bool allowsContentModifications = false;
  // The account the calendar belongs to; empty when it has none.
  std::string sourceIdentifier;
};

// Times are seconds since 1970-01-01 UTC.
struct CalendarEvent {
  std::string identifier;          // empty until saved
  std::string externalIdentifier;  // the item's identity across stores
  std::string calendarIdentifier;
  std::string title;
  double startDate = 0;
  double endDate = 0;
  std::optional<std::string> url;
  std::optional<std::string> notes;
};

// A due date as calendar components of the user's calendar; no hour and minute for a due
// date without a time of day.
struct DateComponents {
  int year = 0;
  int month = 0;
  int day = 0;
  std::optional<int> hour;
  std::optional<int> minute;

  bool operator==(const DateComponents&) const = default;
};

struct Reminder {
  std::string identifier;  // empty until saved
  std::string externalIdentifier;
  std::optional<std::string> calendarIdentifier;  // the list; none for a new reminder
  std::string title;
  std::optional<std::string> notes;
  std::optional<DateComponents> dueDateComponents;
  bool completed = false;
  std::optional<std::string> url;
};

using CalendarItem = std::variant<CalendarEvent, Reminder>;

// Held by a command from looking an item up to saving it, so that two runs at once never both
// create the item that one key names. Released when destroyed.
class WriterLock {
 public:
  virtual ~WriterLock() = default;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Authorization: one of the values of `authorization`, or any other number.
  virtual int authorizationStatus(EntityType type) = 0;
  virtual void requestAccess(
      EntityType type, std::function<void(bool granted, std::optional<StoreError>)> completion) = 0;

  // Events.
  virtual std::optional<CalendarEvent> eventWithIdentifier(const std::string& identifier) = 0;
  // Events of every calendar that overlap [start, end], in the store's order.
  virtual std::vector<CalendarEvent> eventsMatching(double startDate, double endDate) = 0;
  virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;
  // Saves a new or changed event; on success the event carries its identifiers.
  virtual std::optional<StoreError> saveEvent(CalendarEvent& event) = 0;

  // Reminders.
  virtual std::optional<Calendar> defaultCalendarForNewReminders() = 0;
  virtual std::vector<Calendar> reminderCalendars() = 0;
  virtual std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& identifier) = 0;
  virtual std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& externalIdentifier) = 0;
  // Every reminder of every list.
  virtual void fetchReminders(std::function<void(std::vector<Reminder>)> completion) = 0;
  virtual std::optional<StoreError> saveReminder(Reminder& reminder) = 0;
  virtual std::optional<StoreError> removeReminder(const Reminder& reminder) = 0;

  // Waits until no other writer of the collections of `type` holds them and holds them until
  // the lock is destroyed; nothing when the store needs no lock.
  virtual std::unique_ptr<WriterLock> lockForWriting(EntityType type) {
    (void)type;
    return nullptr;
  }

  // The user's calendar: the components of a moment in the user's time zone.
  virtual DateComponents dateComponents(double secondsSince1970, bool withTime) = 0;
};

}  // namespace corvena::reminders
