// "save", "delete" and "exists": the host's action items mirrored into the user's reminders,
// found again by identifier, by external identifier or by the marker URL of the host's key.
#include "reminders-helper/completion_waiter.h"
#include "reminders-helper/helper.h"
#include "reminders-helper/markers.h"

namespace corvena::reminders {

namespace {

// The shape of the reminder commands' own refusals; those passed on from AccessPayload carry
// "reason" instead of "errorCode".
Result failure(const char* errorCode, const std::string& error) {
  return {{"ok", false}, {"errorCode", errorCode}, {"error", error}};
}

Result lookupTimedOut() {
  return failure("LOOKUP_TIMEOUT", "Reminder lookup timed out");
}

Result identifiersRequired() {
  return failure("INVALID_ARGS", "reminder identifiers are required");
}

// The names a payload may give for a reminder. A missing or non-text field is empty, and
// FindReminder skips the lookup for it.
struct ReminderIdentity {
  std::string reminderId;
  std::string externalIdentifier;
  std::string reminderKey;

  static ReminderIdentity from(const Payload& payload) {
    return {TrimmedString(payload, "reminderId"), TrimmedString(payload, "externalIdentifier"),
            TrimmedString(payload, "reminderKey")};
  }
  bool empty() const {
    return reminderId.empty() && externalIdentifier.empty() && reminderKey.empty();
  }
};

// Null when the item is an event, since the store's lookups may return either kind. The pointer is
// valid only while the item lives.
const Reminder* asReminder(const CalendarItem& item) {
  return std::get_if<Reminder>(&item);
}

}  // namespace

// Tries the identifier, then the external identifier, then the marker URL, and the first hit wins.
// A timeout is reported apart from "not found", because saveReminder would otherwise create a
// second reminder for a key that it merely could not look up in time.
RemindersHelper::FoundReminder RemindersHelper::FindReminder(const std::string& reminderId,
                                                             const std::string& externalIdentifier,
                                                             const std::string& reminderKey) {
  if (!reminderId.empty()) {
    const auto item = Store().calendarItemWithIdentifier(reminderId);
    // An identifier that finds nothing, or finds an event, falls through to the next lookup.
    if (item && asReminder(*item)) return {*asReminder(*item), false};
  }
  if (!externalIdentifier.empty()) {
    for (const auto& item : Store().calendarItemsWithExternalIdentifier(externalIdentifier)) {
      if (const auto* reminder = asReminder(item)) return {*reminder, false};
    }
  }
  const auto marker = ReminderMarkerURL(reminderKey);
  // An empty key has no marker, which also avoids fetching every reminder.
  if (!marker) return {};
  CompletionWaiter<std::vector<Reminder>> waiter;
  Store().fetchReminders(waiter.completion());
  const auto reminders = waiter.wait(environment_.timeouts.reminderLookup);
  if (!reminders) return {std::nullopt, true};
  for (const auto& reminder : *reminders) {
    // The marker holds a value here, so a reminder without a URL cannot equal it.
    if (reminder.url == marker) return {reminder, false};
  }
  return {};
}

// Updates the reminder that the payload names, or creates one. Access and text are checked before
// the lock is taken; the lock then stays held through the lookup, the save, the read-back and a
// possible removal.
Result RemindersHelper::saveReminder(const Payload& payload) {
  Result access = AccessPayload();
  if (!access["ok"].get<bool>()) return access;

  const std::string title = TrimmedString(payload, "title");
  if (!payload || title.empty()) return failure("INVALID_ARGS", "title is required");
  const auto storedTitle = storableText(title);
  const auto notes = storableText(TrimmedString(payload, "notes"));
  if (!storedTitle || !notes) {
    return failure("INVALID_ARGS", "title and notes must not contain NUL characters");
  }

  const auto identity = ReminderIdentity::from(payload);
  // Two runs saving one key at once must not both create its reminder.
  const auto lock = Store().lockForWriting(EntityType::reminder);
  auto lookup =
      FindReminder(identity.reminderId, identity.externalIdentifier, identity.reminderKey);
  if (lookup.timedOut) return lookupTimedOut();

  const double dueTimeMs = numberField(payload, "dueTimeMs");
  const bool created = !lookup.reminder;
  // This compares an optional with false: a missing allowCreate allows creation, while false, 0,
  // null or text forbids it.
  if (created && truthField(payload, "allowCreate") == false) {
    return failure("REMINDER_NOT_FOUND", "Existing reminder could not be found");
  }
  // A missing, non-numeric, zero or negative time stops only a creation. An existing reminder goes
  // on and loses its due date below.
  if (created && !(dueTimeMs > 0)) {
    return failure("MISSING_DUE_TIME", "A due date is required when creating a reminder");
  }
  // An existing reminder is the starting point, so what is not set below, such as its identifiers
  // and its list, is kept.
  Reminder reminder = created ? Reminder{} : std::move(*lookup.reminder);

  reminder.title = *storedTitle;
  // Missing or empty notes clear the ones the reminder had.
  reminder.notes = notes->empty() ? std::nullopt : notes;
  if (dueTimeMs > 0) {
    // Without hasTime the due date keeps its time of day. The store takes seconds, so 90000 ms is
    // passed as 90.
    const bool withTime = truthField(payload, "hasTime").value_or(true);
    reminder.dueDateComponents = Store().dateComponents(dueTimeMs / 1000, withTime);
  } else {
    reminder.dueDateComponents.reset();
  }
  // A missing isCompleted leaves the state as it was, which is open for a new reminder.
  if (const auto completed = truthField(payload, "isCompleted")) reminder.completed = *completed;
  // A reminder found by identifier gets the marker too, so a later run can find it by key alone;
  // without a key its URL stays.
  if (const auto marker = ReminderMarkerURL(identity.reminderKey)) reminder.url = *marker;

  // A reminder that already has a list stays there, even when the default list is another one.
  if (!reminder.calendarIdentifier) {
    const auto list = DefaultReminderCalendar();
    if (!list) return failure("NO_CALENDAR", "No reminder list available");
    reminder.calendarIdentifier = list->identifier;
  }

  if (const auto error = Store().saveReminder(reminder)) {
    return failure("SAVE_FAILED", error->localizedDescription.empty()
                                      ? "Could not save reminder"
                                      : error->localizedDescription);
  }

  // A reminder whose identifier is still empty after the save cannot be looked up and counts as
  // not read back.
  const auto readBack = reminder.identifier.empty()
                            ? std::nullopt
                            : Store().calendarItemWithIdentifier(reminder.identifier);
  if (readBack && asReminder(*readBack)) {
    // The answer takes its identifiers from the stored item, not from the local copy.
    const Reminder& saved = *asReminder(*readBack);
    return {{"ok", true},
            {"id", saved.identifier},
            {"created", created ? 1 : 0},
            {"externalIdentifier", saved.externalIdentifier},
            {"reminderKey", identity.reminderKey}};
  }
  // An unconfirmed new reminder is removed again, so that a repeated save need not add a second
  // one; the outcome of the removal is not reported. An updated reminder stays as saved.
  if (created) Store().removeReminder(reminder);
  return failure("READBACK_FAILED", "Reminder was saved but could not be read back");
}

std::variant<Result, std::optional<Reminder>> RemindersHelper::reminderNamedBy(
    const Payload& payload) {
  // Access is checked before the payload, so a run without permission reports that even when its
  // identifiers are missing too.
  Result access = AccessPayload();
  if (!access["ok"].get<bool>()) return access;

  const auto identity = ReminderIdentity::from(payload);
  if (!payload || identity.empty()) return identifiersRequired();
  auto lookup =
      FindReminder(identity.reminderId, identity.externalIdentifier, identity.reminderKey);
  if (lookup.timedOut) return lookupTimedOut();
  return std::move(lookup.reminder);
}

Result RemindersHelper::deleteReminder(const Payload& payload) {
  // Taken before the lookup, so that no other writer holding this lock can change the reminder
  // between finding and removing it. reminderExists only reads and takes no lock.
  const auto lock = Store().lockForWriting(EntityType::reminder);
  auto named = reminderNamedBy(payload);
  if (auto* early = std::get_if<Result>(&named)) return std::move(*early);
  const auto& reminder = std::get<std::optional<Reminder>>(named);
  // A reminder that is already gone counts as deleted, so repeating the command still answers ok.
  if (!reminder) return {{"ok", true}};
  if (const auto error = Store().removeReminder(*reminder)) {
    return failure("DELETE_FAILED", error->localizedDescription.empty()
                                        ? "Could not delete reminder"
                                        : error->localizedDescription);
  }
  return {{"ok", true}};
}

Result RemindersHelper::reminderExists(const Payload& payload) {
  auto named = reminderNamedBy(payload);
  if (auto* early = std::get_if<Result>(&named)) return std::move(*early);
  // A lookup that timed out has already returned above, so 0 means that the search finished
  // without a match.
  return {{"ok", true}, {"exists", std::get<std::optional<Reminder>>(named) ? 1 : 0}};
}

}  // namespace corvena::reminders
