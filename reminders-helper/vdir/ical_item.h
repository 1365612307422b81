#pragma once
// The one place that sees libical: an iCalendar object (one vdir item file) read into the
// store's value types, changed field by field and written back. Properties we do not own
// (alarms, categories, time zones, other programs' extensions) are kept as they were.

#include "reminders-helper/event_store.h"

#include <memory>
#include <optional>
#include <string>

struct icalcomponent_impl;

namespace corvena::reminders::vdir {

enum class ItemKind { event, todo };

class IcalItem {
 public:
  // A new calendar object holding one event or to-do with this UID.
  static IcalItem create(ItemKind kind, const std::string& uid);
  // Nothing when the text is not an iCalendar object with a VEVENT or VTODO.
  static std::optional<IcalItem> parse(const std::string& text);

  IcalItem(IcalItem&&) noexcept;
  IcalItem& operator=(IcalItem&&) noexcept;
  ~IcalItem();

  ItemKind kind() const { return kind_; }
  std::string uid() const;

  // The item as store values; identifier and collection are the caller's to fill in.
  CalendarEvent readEvent() const;
  Reminder readReminder() const;

  // Whether the event (or one of its occurrences) overlaps [start, end], in seconds since 1970.
  bool overlaps(double start, double end) const;

  // Writes the fields the store owns; false when a value cannot be written (a date outside the
  // years 1 to 9999).
  bool writeEvent(const CalendarEvent& event);
  bool writeReminder(const Reminder& reminder);

  std::string serialize() const;

 private:
  IcalItem(icalcomponent_impl* calendar, icalcomponent_impl* item, ItemKind kind);

  icalcomponent_impl* calendar_ = nullptr;  // owned; the VCALENDAR
  icalcomponent_impl* item_ = nullptr;      // the main VEVENT or VTODO inside it
  ItemKind kind_ = ItemKind::event;
};

}  // namespace corvena::reminders::vdir
