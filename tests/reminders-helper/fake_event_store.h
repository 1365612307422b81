/*
 * Answers the store calls of the commands from public fields that a test sets beforehand and
 * inspects afterwards. Access requests and fetches run their completion before they return, or
 * drop it, so no thread is involved. A save changes the vectors and hands the new identifiers back
 * through its reference argument. A lost read-back is simulated on the reading side: the item is
 * stored, but the lookup by identifier hides it. The counters go up before a failure is reported,
 * so they count attempts and not successes.
 */
#pragma once
// An in-memory calendar database for the commands' unit tests: authorization per entity
// type, events and reminders kept in vectors in the store's order, and switches for every
// failure a real store can report (a refused save, a lost read-back, a completion that never
// comes).

#include "reminders-helper/event_store.h"

#include <map>

namespace corvena::reminders::testing {

class FakeEventStore final : public EventStore {
 public:
  // What an access request does.
  enum class Request { grant, refuse, fail, neverComplete };

  std::map<EntityType, int> status{{EntityType::event, authorization::kAuthorized},
                                   {EntityType::reminder, authorization::kAuthorized}};
  // Applies to both entity types; a test that needs different outcomes changes it between runs.
  Request request = Request::grant;
  int requests = 0;
  StoreError requestError{"test.domain", 17, ""};

  std::vector<CalendarEvent> events;
  std::optional<Calendar> eventCalendar = Calendar{"cal", "Calendar", true, "source-1"};
  std::optional<StoreError> eventSaveError;
  bool loseSavedEvents = false;  // saved items cannot be read back

  std::vector<Reminder> reminders;
  std::optional<Calendar> defaultList = Calendar{"list", "Reminders", true, "source-1"};
  // Kept apart from defaultList: a test that wants no list at all must reset the default and clear
  // this vector as well.
  std::vector<Calendar> lists{Calendar{"list", "Reminders", true, "source-1"}};
  bool fetchNeverCompletes = false;
  int fetches = 0;
  std::optional<StoreError> reminderSaveError;
  std::optional<StoreError> removeError;
  // Hides every reminder from the lookup by identifier, including those a test put there itself.
  // Fetches and lookups by external identifier still return them.
  bool loseSavedReminders = false;
  int removals = 0;

  int authorizationStatus(EntityType type) override { return status[type]; }

  // Only a grant changes the stored status. After a refusal, a failure or a dropped completion, a
  // command that reads the status again finds the old value, and the next run starts from it.
  void requestAccess(EntityType type,
                     std::function<void(bool, std::optional<StoreError>)> completion) override {
    ++requests;
    switch (request) {
      case Request::grant:
        status[type] = authorization::kAuthorized;
        completion(true, std::nullopt);
        break;
      case Request::refuse: completion(false, std::nullopt); break;
      case Request::fail: completion(false, requestError); break;
      // The completion is dropped without a call, so the caller's own time-out has to end the
      // wait.
      case Request::neverComplete: break;
    }
  }

  std::optional<CalendarEvent> eventWithIdentifier(const std::string& identifier) override {
    for (const auto& event : events) {
      // The "saved" calendar is the tag saveEvent puts on its stored copies, so events that a test
      // placed in the vector stay readable while saved ones are lost.
      if (event.identifier == identifier &&
          !(loseSavedEvents && event.calendarIdentifier == "saved"))
        return event;
    }
    return std::nullopt;
  }

  std::vector<CalendarEvent> eventsMatching(double start, double end) override {
    std::vector<CalendarEvent> found;
    for (const auto& event : events) {
      // Overlap with both ends open: for a search from 20 to 30, an event from 10 to 20 is left
      // out because 20 > 20 is false, and one starting at 30 is left out too.
      if (event.startDate < end && event.endDate > start) found.push_back(event);
    }
    return found;
  }

  std::optional<Calendar> defaultCalendarForNewEvents() override { return eventCalendar; }

  std::optional<StoreError> saveEvent(CalendarEvent& event) override {
    // A refusal comes before any change, so neither the vector nor the caller's event is touched.
    if (eventSaveError) return eventSaveError;
    event.identifier = "event-" + std::to_string(events.size() + 1);
    // The caller's event gets the new identifier, "event-1" in an empty store, but keeps its own
    // calendar. Only the stored copy is tagged as saved.
    CalendarEvent stored = event;
    stored.calendarIdentifier = "saved";
    events.push_back(stored);
    return std::nullopt;
  }

  std::optional<Calendar> defaultCalendarForNewReminders() override { return defaultList; }
  std::vector<Calendar> reminderCalendars() override { return lists; }

  // Reminders are searched before events, so a reminder wins if both have the identifier. The
  // result may be an event, which a caller looking for a reminder has to check.
  std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& identifier) override {
    for (const auto& reminder : reminders) {
      if (reminder.identifier == identifier && !loseSavedReminders) return reminder;
    }
    for (const auto& event : events) {
      if (event.identifier == identifier) return event;
    }
    return std::nullopt;
  }

  // Events come before reminders in the result, so a caller that took the first item unchecked
  // would get an event when both kinds share the external identifier.
  std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& external) override {
    std::vector<CalendarItem> items;
    for (const auto& event : events) {
      if (event.externalIdentifier == external) items.emplace_back(event);
    }
    for (const auto& reminder : reminders) {
      if (reminder.externalIdentifier == external) items.emplace_back(reminder);
    }
    return items;
  }

  void fetchReminders(std::function<void(std::vector<Reminder>)> completion) override {
    ++fetches;
    if (!fetchNeverCompletes) completion(reminders);
  }

  // A known identifier replaces the stored reminder; anything else is added as new. With one
  // reminder stored, the new one becomes "reminder-2" and "external-2", written to the caller's
  // object before the copy is stored so that both agree.
  std::optional<StoreError> saveReminder(Reminder& reminder) override {
    if (reminderSaveError) return reminderSaveError;
    for (auto& stored : reminders) {
      if (!reminder.identifier.empty() && stored.identifier == reminder.identifier) {
        stored = reminder;
        return std::nullopt;
      }
    }
    reminder.identifier = "reminder-" + std::to_string(reminders.size() + 1);
    reminder.externalIdentifier = "external-" + std::to_string(reminders.size() + 1);
    reminders.push_back(reminder);
    return std::nullopt;
  }

  // An identifier that is not in the store removes nothing and still reports success.
  std::optional<StoreError> removeReminder(const Reminder& reminder) override {
    ++removals;
    if (removeError) return removeError;
    std::erase_if(reminders,
                  [&](const Reminder& r) { return r.identifier == reminder.identifier; });
    return std::nullopt;
  }

  DateComponents dateComponents(double seconds, bool withTime) override {
    // UTC is the user's calendar here.
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // tm_year counts from 1900 and tm_mon from 0. For 1760000000 seconds they are 125 and 9, which
    // gives 2025-10-09; with the time added it is 08:53, and the remaining 20 seconds are dropped.
    DateComponents c{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, std::nullopt, std::nullopt};
    // Hour and minute stay unset for a date without a time, which keeps it distinct from midnight.
    if (withTime) {
      c.hour = utc.tm_hour;
      c.minute = utc.tm_min;
    }
    return c;
  }
};

}  // namespace corvena::reminders::testing
