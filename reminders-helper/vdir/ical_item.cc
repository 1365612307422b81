/*
 * Turns one iCalendar object into the store's event and reminder values and writes changed values
 * back through libical. Parsing or creating gives an item that owns a whole component tree and
 * points at the main event or to-do inside it. Reads and writes go through that inner pointer,
 * while serializing prints the whole tree, so properties that the writers leave alone survive a
 * save. Event times cross over as seconds since 1970, due dates as calendar fields. Both writers
 * check their dates before they touch the tree, so a refused write leaves the item as it was.
 */
#include "reminders-helper/vdir/ical_item.h"

#include <libical/ical.h>

#include <cmath>
#include <ctime>
#include <utility>

namespace corvena::reminders::vdir {

namespace {

constexpr const char* kProductId = "-//Corvena//Reminders Helper//EN";

// The zone belongs to libical and is shared, so callers must not free it.
icaltimezone* utc() {
  return icaltimezone_get_utc_timezone();
}

// libical's text getters return null for a missing value, and building a std::string from null is
// undefined.
std::string textOrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// A time as seconds since 1970: dates and floating times are read in the user's time zone.
std::optional<double> toSeconds(icaltimetype t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  // A time with a zone, or one in UTC, skips this branch and is converted by libical below.
  if (t.is_date || (t.zone == nullptr && !icaltime_is_utc(t))) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.is_date ? 0 : t.hour;
    local.tm_min = t.is_date ? 0 : t.minute;
    local.tm_sec = t.is_date ? 0 : t.second;
    // -1 lets mktime work out whether daylight saving holds on that day; a fixed 0 would move
    // summer times by an hour where it does.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
  }
  return static_cast<double>(icaltime_as_timet_with_zone(t, t.zone));
}

bool inWritableRange(int year) {
  return year >= 1 && year <= 9999;
}

// iCalendar times have whole seconds. Callers round a start down and an end up, so a range can
// grow but not shrink: 10.4 to 12.2 becomes 10 to 13.
std::optional<icaltimetype> utcTime(double seconds, bool roundUp) {
  const double whole = roundUp ? std::ceil(seconds) : std::floor(seconds);
  // Outside about +-9999 years the conversion itself is meaningless.
  if (!(std::fabs(whole) < 4e11)) return std::nullopt;
  const icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(whole), 0, utc());
  // The limit above is coarser than the writable years: 3e11 seconds passes it but lies near the
  // year 11476.
  if (!inWritableRange(t.year)) return std::nullopt;
  return t;
}

icaltimetype nowUtc() {
  return icaltime_current_time_with_zone(utc());
}

// Asks for the first property again after each removal, so no iterator has to survive the change.
// Removing only detaches the property; it must then be freed here.
void removeAll(icalcomponent* component, icalproperty_kind kind) {
  while (icalproperty* property = icalcomponent_get_first_property(component, kind)) {
    icalcomponent_remove_property(component, property);
    icalproperty_free(property);
  }
}

// Leaves a single property of the kind even when the item held several. The component takes
// ownership of the new one.
void replace(icalcomponent* component, icalproperty_kind kind, icalproperty* property) {
  removeAll(component, kind);
  icalcomponent_add_property(component, property);
}

// An absent text just removes the property; a present one is added even when it is empty.
void setOptionalText(icalcomponent* component, icalproperty_kind kind,
                     const std::optional<std::string>& text, icalproperty* (*make)(const char*)) {
  removeAll(component, kind);
  if (text) icalcomponent_add_property(component, make(text->c_str()));
}

// The unescaped text of a property, when the item has it.
std::optional<std::string> optionalText(icalcomponent* component, icalproperty_kind kind,
                                        const char* (*get)(const icalproperty*)) {
  icalproperty* property = icalcomponent_get_first_property(component, kind);
  if (property == nullptr) return std::nullopt;
  // A property that is there but has no value reads as empty text, not as absent.
  return textOrEmpty(get(property));
}

// Takes the time once, so both stamps agree. Both writers call it last, after their dates have
// been accepted.
void stampModification(icalcomponent* item) {
  const icaltimetype now = nowUtc();
  replace(item, ICAL_DTSTAMP_PROPERTY, icalproperty_new_dtstamp(now));
  replace(item, ICAL_LASTMODIFIED_PROPERTY, icalproperty_new_lastmodified(now));
}

// The main item of a calendar object: the first VEVENT or VTODO that is not an override of a
// single occurrence.
icalcomponent* mainItem(icalcomponent* calendar, ItemKind& kind) {
  // Events are searched before to-dos, so an object that holds both is treated as an event.
  for (const auto& [componentKind, itemKind] : {std::pair{ICAL_VEVENT_COMPONENT, ItemKind::event},
                                                std::pair{ICAL_VTODO_COMPONENT, ItemKind::todo}}) {
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, componentKind);
         c != nullptr; c = icalcomponent_get_next_component(calendar, componentKind)) {
      // RECURRENCE-ID marks a changed occurrence of a series. An object made up of such overrides
      // alone has no main item, and parse refuses it.
      if (icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) == nullptr) {
        kind = itemKind;
        return c;
      }
    }
  }
  return nullptr;
}

// Carries the bounds into libical's C callback and the answer back out.
struct OverlapSearch {
  double start;
  double end;
  bool found = false;
};

// A span without length counts as a moment, and both ends of the range include it. A real span
// must share more than an edge: 10 to 20 misses the range 20 to 30, while a moment at 20 falls in
// it.
bool spanOverlaps(double spanStart, double spanEnd, double start, double end) {
  if (spanEnd <= spanStart) return spanStart >= start && spanStart <= end;
  return spanStart < end && spanEnd > start;
}

}  // namespace

// Takes ownership of the calendar. The item must lie inside that tree, because only the calendar
// is freed.
IcalItem::IcalItem(icalcomponent* calendar, icalcomponent* item, ItemKind kind)
    : calendar_(calendar), item_(item), kind_(kind) {}

// Empties the source, so its destructor does not free the tree a second time.
IcalItem::IcalItem(IcalItem&& other) noexcept
    : calendar_(std::exchange(other.calendar_, nullptr)),
      item_(std::exchange(other.item_, nullptr)),
      kind_(other.kind_) {}

IcalItem& IcalItem::operator=(IcalItem&& other) noexcept {
  // Without this check, moving an item onto itself would free the tree it is about to keep.
  if (this != &other) {
    if (calendar_ != nullptr) icalcomponent_free(calendar_);
    calendar_ = std::exchange(other.calendar_, nullptr);
    item_ = std::exchange(other.item_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

IcalItem::~IcalItem() {
  if (calendar_ != nullptr) icalcomponent_free(calendar_);
}

// Sets what identifies the object; summary, dates and modification stamps come from the write
// methods.
IcalItem IcalItem::create(ItemKind kind, const std::string& uid) {
  icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
  icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar, icalproperty_new_prodid(kProductId));
  icalcomponent* item =
      icalcomponent_new(kind == ItemKind::event ? ICAL_VEVENT_COMPONENT : ICAL_VTODO_COMPONENT);
  icalcomponent_add_property(item, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(item, icalproperty_new_created(nowUtc()));
  // From here the calendar owns the item and frees it along with itself.
  icalcomponent_add_component(calendar, item);
  return IcalItem(calendar, item, kind);
}

std::optional<IcalItem> IcalItem::parse(const std::string& text) {
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (root == nullptr) return std::nullopt;
  ItemKind kind = ItemKind::event;
  icalcomponent* item =
      icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT ? mainItem(root, kind) : nullptr;
  // No IcalItem owns the tree yet, so it has to be freed here.
  if (item == nullptr) {
    icalcomponent_free(root);
    return std::nullopt;
  }
  return IcalItem(root, item, kind);
}

std::string IcalItem::uid() const {
  return textOrEmpty(icalcomponent_get_uid(item_));
}

CalendarEvent IcalItem::readEvent() const {
  CalendarEvent event;
  event.externalIdentifier = uid();
  event.title = textOrEmpty(icalcomponent_get_summary(item_));
  event.url = optionalText(item_, ICAL_URL_PROPERTY, icalproperty_get_url);
  event.notes = optionalText(item_, ICAL_DESCRIPTION_PROPERTY, icalproperty_get_description);
  const icaltimetype start = icalcomponent_get_dtstart(item_);
  // A missing or invalid start reads as 0, the beginning of 1970.
  event.startDate = toSeconds(start).value_or(0);
  // When libical gives no valid end, an all-day event lasts 86400 seconds, one day, and a timed
  // one ends at the moment it starts.
  event.endDate = toSeconds(icalcomponent_get_dtend(item_))
                      .value_or(event.startDate + (start.is_date ? 86400 : 0));
  return event;
}

Reminder IcalItem::readReminder() const {
  Reminder reminder;
  reminder.externalIdentifier = uid();
  reminder.title = textOrEmpty(icalcomponent_get_summary(item_));
  reminder.url = optionalText(item_, ICAL_URL_PROPERTY, icalproperty_get_url);
  reminder.notes = optionalText(item_, ICAL_DESCRIPTION_PROPERTY, icalproperty_get_description);
  // The property is looked for first because libical can also work out a due time from start and
  // duration, which is not a due date the item states.
  if (icalcomponent_get_first_property(item_, ICAL_DUE_PROPERTY) != nullptr) {
    const icaltimetype due = icalcomponent_get_due(item_);
    if (!icaltime_is_null_time(due)) {
      DateComponents components{due.year, due.month, due.day, std::nullopt, std::nullopt};
      // A date-only due leaves the hour empty, which is how writeReminder knows to write a plain
      // date again.
      if (!due.is_date) {
        components.hour = due.hour;
        components.minute = due.minute;
      }
      reminder.dueDateComponents = components;
    }
  }
  // Either sign is enough, since an item may carry one without the other.
  reminder.completed = icalcomponent_get_status(item_) == ICAL_STATUS_COMPLETED ||
                       icalcomponent_get_first_property(item_, ICAL_COMPLETED_PROPERTY) != nullptr;
  return reminder;
}

bool IcalItem::overlaps(double start, double end) const {
  const CalendarEvent event = readEvent();
  if (icalcomponent_get_first_property(item_, ICAL_RRULE_PROPERTY) == nullptr) {
    return spanOverlaps(event.startDate, event.endDate, start, end);
  }
  const double duration = event.endDate - event.startDate;
  // The search begins one duration early, to catch an occurrence that started before the range and
  // runs into it: for a two-hour event and a range from 12:00 it begins at 10:00.
  const auto from = utcTime(start - duration, false);
  const auto to = utcTime(end, true);
  if (!from || !to) return false;
  OverlapSearch search{start, end};
  // The callback is a plain C function pointer, so the lambda captures nothing and its state
  // travels through the last argument.
  icalcomponent_foreach_recurrence(
      item_, *from, *to,
      [](icalcomponent*, icaltime_span* span, void* data) {
        auto* s = static_cast<OverlapSearch*>(data);
        // The widened bounds also let in occurrences that miss the range, so each one is tested
        // against the real bounds.
        if (spanOverlaps(static_cast<double>(span->start), static_cast<double>(span->end), s->start,
                         s->end)) {
          s->found = true;
        }
      },
      &search);
  return search.found;
}

bool IcalItem::writeEvent(const CalendarEvent& event) {
  const auto start = utcTime(event.startDate, false);
  const auto end = utcTime(event.endDate, true);
  if (!start || !end) return false;
  replace(item_, ICAL_SUMMARY_PROPERTY, icalproperty_new_summary(event.title.c_str()));
  replace(item_, ICAL_DTSTART_PROPERTY, icalproperty_new_dtstart(*start));
  // An event may have an end or a duration but not both, so a duration from another program gives
  // way to the end written next.
  removeAll(item_, ICAL_DURATION_PROPERTY);
  replace(item_, ICAL_DTEND_PROPERTY, icalproperty_new_dtend(*end));
  setOptionalText(item_, ICAL_URL_PROPERTY, event.url, icalproperty_new_url);
  setOptionalText(item_, ICAL_DESCRIPTION_PROPERTY, event.notes, icalproperty_new_description);
  stampModification(item_);
  return true;
}

bool IcalItem::writeReminder(const Reminder& reminder) {
  std::optional<icaltimetype> due;
  if (const auto& c = reminder.dueDateComponents) {
    // Must come before the first change to the item. VdirStore::dateComponents reports an
    // unrepresentable moment as the year 10000, which is refused here.
    if (!inWritableRange(c->year)) return false;
    icaltimetype t = icaltime_null_time();
    t.year = c->year;
    t.month = c->month;
    t.day = c->day;
    t.is_date = c->hour ? 0 : 1;
    t.hour = c->hour.value_or(0);
    t.minute = c->minute.value_or(0);
    // A due time of day is the user's wall-clock time: floating, like the components it
    // came from.
    due = t;
  }
  // Has to be read before the properties change, as the comparison below needs the old state.
  const bool wasCompleted = readReminder().completed;

  replace(item_, ICAL_SUMMARY_PROPERTY, icalproperty_new_summary(reminder.title.c_str()));
  setOptionalText(item_, ICAL_DESCRIPTION_PROPERTY, reminder.notes, icalproperty_new_description);
  removeAll(item_, ICAL_DUE_PROPERTY);
  if (due) icalcomponent_add_property(item_, icalproperty_new_due(*due));
  // Completion is touched only when it changes. Renaming a finished reminder keeps its original
  // completion time, and an open one keeps a status such as in-process.
  if (reminder.completed != wasCompleted) {
    // When a reminder is reopened this property must go, or readReminder would still report it as
    // completed.
    removeAll(item_, ICAL_COMPLETED_PROPERTY);
    removeAll(item_, ICAL_PERCENTCOMPLETE_PROPERTY);
    if (reminder.completed) {
      replace(item_, ICAL_STATUS_PROPERTY, icalproperty_new_status(ICAL_STATUS_COMPLETED));
      icalcomponent_add_property(item_, icalproperty_new_completed(nowUtc()));
      icalcomponent_add_property(item_, icalproperty_new_percentcomplete(100));
    } else {
      replace(item_, ICAL_STATUS_PROPERTY, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    }
  }
  setOptionalText(item_, ICAL_URL_PROPERTY, reminder.url, icalproperty_new_url);
  stampModification(item_);
  return true;
}

std::string IcalItem::serialize() const {
  // Parse-error markers that libical inserted while reading are not part of the item.
  icalcomponent_strip_errors(calendar_);
  // This variant returns a buffer that the caller owns, so it is copied and then freed.
  char* text = icalcomponent_as_ical_string_r(calendar_);
  std::string result = textOrEmpty(text);
  icalmemory_free_buffer(text);
  return result;
}

}  // namespace corvena::reminders::vdir
