// "calendar-find" and "calendar-save": one calendar event per recording, found again by the
// sync marker in its notes or by an older recording link.
#include "reminders-helper/helper.h"
#include "reminders-helper/markers.h"

namespace corvena::reminders {

namespace {

// A recording may last at most 366 days.
constexpr double kMaxDurationMs = 31622400000.0;
// The search looks this far before the start and after the end of the recording.
constexpr double kSearchMarginSeconds = 60;

Result failure(const char* errorCode) {
  return {{"ok", false}, {"errorCode", errorCode}};
}

Result found(const std::string& identifier) {
  return {{"ok", true}, {"id", identifier}};
}

}  // namespace

Result RemindersHelper::calendarSync(const Payload& payload, bool save) {
  Result access = CalendarAccessPayload();
  if (!access["ok"].get<bool>()) return access;

  const std::string syncId = TrimmedString(payload, "syncId");
  const double startedAtMs = numberField(payload, "startedAtMs");
  const double endedAtMs = numberField(payload, "endedAtMs");
  if (!isCanonicalUuid(syncId) || !(startedAtMs > 0) || !(startedAtMs < endedAtMs) ||
      endedAtMs - startedAtMs > kMaxDurationMs) {
    return failure("INVALID_ARGS");
  }

  // Two runs saving one recording at once must not both create its event.
  const auto lock = save ? Store().lockForWriting(EntityType::event) : nullptr;
  const auto event =
      findCalendarEvent(syncId, TrimmedString(payload, "eventId"), startedAtMs, endedAtMs);
  if (event) return found(event->identifier);
  if (!save) return found("");
  return createCalendarEvent(payload, syncId, startedAtMs, endedAtMs);
}

std::optional<CalendarEvent> RemindersHelper::findCalendarEvent(const std::string& syncId,
                                                                const std::string& eventId,
                                                                double startedAtMs,
                                                                double endedAtMs) {
  if (!eventId.empty()) {
    auto event = Store().eventWithIdentifier(eventId);
    if (event && CalendarEventMatches(&*event, syncId)) return event;
  }
  const double windowStart = startedAtMs / 1000 - kSearchMarginSeconds;
  const double windowEnd = endedAtMs / 1000 + kSearchMarginSeconds;
  for (auto& event : Store().eventsMatching(windowStart, windowEnd)) {
    if (CalendarEventMatches(&event, syncId)) return std::move(event);
  }
  return std::nullopt;
}

Result RemindersHelper::createCalendarEvent(const Payload& payload, const std::string& syncId,
                                            double startedAtMs, double endedAtMs) {
  const auto title = storableText(TrimmedString(payload, "title"));
  const auto brief = storableText(TrimmedString(payload, "brief"));
  // Refused before anything is written: a title or brief cut short would leave an event
  // without its marker, and every retry another one.
  if (!title || !brief || title->empty() || brief->empty()) return failure("INVALID_ARGS");

  const auto calendar = Store().defaultCalendarForNewEvents();
  if (!calendar || !calendar->allowsContentModifications) return failure("NO_CALENDAR");

  CalendarEvent event;
  event.calendarIdentifier = calendar->identifier;
  event.title = *title;
  event.startDate = startedAtMs / 1000;
  event.endDate = endedAtMs / 1000;
  event.notes = calendarEventNotes(*brief, syncId);
  if (Store().saveEvent(event)) return failure("SAVE_FAILED");

  std::optional<CalendarEvent> readBack;
  if (!event.identifier.empty()) readBack = Store().eventWithIdentifier(event.identifier);
  if (!CalendarEventMatches(readBack ? &*readBack : nullptr, syncId))
    return failure("READBACK_FAILED");
  return found(readBack->identifier);
}

}  // namespace corvena::reminders
