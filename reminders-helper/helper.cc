/*
 * Dispatches one command line to one method, which answers with one JSON object, and implements
 * the authorization commands for calendar events and reminders. run() chooses by the first
 * argument, and the store is opened through Store() only when a command first needs it. The two
 * request commands ask the platform only when the current status leaves something to ask for. They
 * then block on a CompletionWaiter until the answer or the timeout, and finish through the same
 * payload method as the matching status command, which reads the status again.
 */
#include "reminders-helper/helper.h"

#include "reminders-helper/completion_waiter.h"

#include <utility>

namespace corvena::reminders {

namespace {

using AccessAnswer = std::pair<bool, std::optional<StoreError>>;

Result invalidCommand(const char* error) {
  return {{"ok", false}, {"errorCode", "INVALID_COMMAND"}, {"error", error}};
}

}  // namespace

// Only status 3 depends on fullAccessLevels: it reads "full_access" with it and "authorized"
// without. A number outside 0 to 4 reads "unavailable" instead of failing, since a store may
// report other numbers.
std::string authorizationWord(int status, bool fullAccessLevels) {
  switch (status) {
    case authorization::kNotDetermined: return "not_determined";
    case authorization::kRestricted: return "restricted";
    case authorization::kDenied: return "denied";
    case authorization::kAuthorized: return fullAccessLevels ? "full_access" : "authorized";
    case authorization::kWriteOnly: return "write_only";
    default: return "unavailable";
  }
}

RemindersHelper::RemindersHelper(HelperEnvironment environment)
    : environment_(std::move(environment)) {}

EventStore& RemindersHelper::Store() {
  // If openStore throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(storeOnce_, [this] { store_ = environment_.openStore(); });
  return *store_;
}

Result RemindersHelper::run(const std::vector<std::string>& args,
                            const std::function<std::string()>& readStandardInput) {
  if (args.empty()) return invalidCommand("command is required");
  const std::string& command = args[0];
  // These four commands need no payload, so they return before an argument is decoded or standard
  // input is read.
  if (command == "calendar-status") return CalendarAccessPayload();
  if (command == "calendar-request-access") return calendarRequestAccess();
  if (command == "status") return AccessPayload();
  if (command == "request-access") return reminderRequestAccess();

  // A missing argument and one that does not decode both become an empty payload, which the
  // reminder commands refuse through their own checks.
  const Payload argumentPayload = args.size() > 1 ? decodeArgumentPayload(args[1]) : std::nullopt;
  if (command == "calendar-find" || command == "calendar-save") {
    return calendarSync(decodeJsonObject(readStandardInput()), command == "calendar-save");
  }
  if (command == "account-key") return accountKey(argumentPayload);
  if (command == "save") return saveReminder(argumentPayload);
  if (command == "delete") return deleteReminder(argumentPayload);
  if (command == "exists") return reminderExists(argumentPayload);
  return invalidCommand("unsupported command");
}

// Status 3 alone counts as access: write-only access (4) answers ok false with "write_only" and
// PERMISSION_DENIED.
Result RemindersHelper::CalendarAccessPayload() {
  const int status = Store().authorizationStatus(EntityType::event);
  const std::string word = authorizationWord(status, environment_.fullAccessLevels);
  if (status == authorization::kAuthorized) {
    return {{"ok", true}, {"authorization", word}, {"errorCode", ""}};
  }
  return {{"ok", false}, {"authorization", word}, {"errorCode", "PERMISSION_DENIED"}};
}

// Without a default list the first list in the store's order serves. AccessPayload and
// saveReminder both use this choice, so the list that made access ok is found the same way as the
// one saved to.
std::optional<Calendar> RemindersHelper::DefaultReminderCalendar() {
  if (auto calendar = Store().defaultCalendarForNewReminders()) return calendar;
  auto calendars = Store().reminderCalendars();
  if (calendars.empty()) return std::nullopt;
  return calendars.front();
}

Result RemindersHelper::AccessPayload() {
  const int status = Store().authorizationStatus(EntityType::reminder);
  const std::string word = authorizationWord(status, environment_.fullAccessLevels);
  if (status != authorization::kAuthorized) {
    return {{"ok", false}, {"authorization", word}, {"reason", word}};
  }
  // Permission without a list still gives ok false, because a new reminder would have nowhere to
  // go; the reason "no_list" tells this apart from a refusal.
  if (!DefaultReminderCalendar())
    return {{"ok", false}, {"authorization", word}, {"reason", "no_list"}};
  return {{"ok", true}, {"authorization", word}};
}

Result RemindersHelper::calendarRequestAccess() {
  const int status = Store().authorizationStatus(EntityType::event);
  // Status 4 leads to a request only where the platform can upgrade write-only access; elsewhere
  // it is answered at once like a denial.
  const bool mayRequest = status == authorization::kNotDetermined ||
                          (environment_.fullAccessLevels && status == authorization::kWriteOnly);
  if (!mayRequest) return CalendarAccessPayload();

  CompletionWaiter<AccessAnswer> waiter;
  Store().requestAccess(EntityType::event, [done = waiter.completion()](
                                               bool granted, std::optional<StoreError> error) {
    done({granted, std::move(error)});
  });
  const auto answer = waiter.wait(environment_.timeouts.permission);
  if (!answer) return {{"ok", false}, {"errorCode", "PERMISSION_TIMEOUT"}};

  const auto& [granted, error] = *answer;
  const int afresh = Store().authorizationStatus(EntityType::event);
  // Not granted while the status is still 0 means that no decision was recorded, so the request
  // failed even without an error. Not granted with status 2 is a plain denial and goes to
  // CalendarAccessPayload.
  if (error || (!granted && afresh == authorization::kNotDetermined)) {
    return {{"ok", false},
            {"authorization", authorizationWord(afresh, environment_.fullAccessLevels)},
            {"errorCode", "PERMISSION_REQUEST_FAILED"},
            {"nativeErrorDomain", error ? error->domain : ""},
            {"nativeErrorCode", error ? error->code : 0}};
  }
  return CalendarAccessPayload();
}

Result RemindersHelper::reminderRequestAccess() {
  const int status = Store().authorizationStatus(EntityType::reminder);
  if (status != authorization::kNotDetermined) return AccessPayload();

  CompletionWaiter<std::optional<StoreError>> waiter;
  Store().requestAccess(EntityType::reminder,
                        [done = waiter.completion()](bool, std::optional<StoreError> error) {
                          // The granted flag is dropped because AccessPayload reads the status
                          // again and decides by that.
                          done(std::move(error));
                        });
  const auto answer = waiter.wait(environment_.timeouts.permission);
  // The answer is nested: an empty outer optional means the wait timed out, an empty inner one
  // means the request ended without an error.
  if (!answer)
    return {{"ok", false}, {"authorization", "not_determined"}, {"reason", "permission_timeout"}};

  if (const auto& error = *answer) {
    const int afresh = Store().authorizationStatus(EntityType::reminder);
    return {{"ok", false},
            {"authorization", authorizationWord(afresh, environment_.fullAccessLevels)},
            {"reason", "permission_error"},
            {"error", error->localizedDescription.empty() ? "Permission request failed"
                                                          : error->localizedDescription}};
  }
  return AccessPayload();
}

}  // namespace corvena::reminders
