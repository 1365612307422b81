#pragma once
// How a recording's calendar event and a host reminder are recognised again: the sync marker
// line in an event's notes, the older deep-link form of a recording link, and the marker URL
// of a reminder key.

#include "reminders-helper/event_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvena::reminders {

inline constexpr std::string_view kCalendarMarkerPrefix = "Corvena sync: ";
inline constexpr std::string_view kReminderMarkerPrefix = "corvena://apple-reminder/";

// The notes of an event created for a recording: the brief, a blank line, the marker line.
std::string calendarEventNotes(const std::string& brief, const std::string& syncId);

// The "sync_id" of an https link to /deeplink_recording on any non-empty host; nothing for
// any other text.
std::optional<std::string> CalendarLegacySyncId(std::string_view url);

// Whether the event carries the sync identifier (exact, case-sensitive); an absent event and
// an empty identifier match nothing.
bool CalendarEventMatches(const CalendarEvent* event, const std::string& syncId);

// "corvena://apple-reminder/" and the key percent-encoded for a URL path; nothing for an
// empty key.
std::optional<std::string> ReminderMarkerURL(const std::string& key);

// A UUID in its canonical text form (8-4-4-4-12 hexadecimal digits, either case).
bool isCanonicalUuid(std::string_view text);

}  // namespace corvena::reminders
