// Fuzzes what the reminders helper reads from outside: a vdir item file (parsed, read as an
// event and a reminder, searched, changed and written back, and the written text must parse
// again), a payload, and the note lines matched against recording links.
#include <cstdint>
#include <string>

#include "reminders-helper/markers.h"
#include "reminders-helper/payload.h"
#include "reminders-helper/vdir/ical_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvena::reminders;
  const std::string text(reinterpret_cast<const char*>(data), size);

  decodeJsonObject(text);
  decodeArgumentPayload(text);
  trimWhitespace(text);
  CalendarLegacySyncId(text);
  CalendarEvent event;
  event.url = text;
  event.notes = text;
  CalendarEventMatches(&event, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  ReminderMarkerURL(text);

  auto item = vdir::IcalItem::parse(text);
  if (!item) return 0;
  item->readEvent();
  const Reminder reminder = item->readReminder();
  item->overlaps(1759968000, 1759968000 + 86400);
  Reminder changed = reminder;
  changed.title = "Changed";
  changed.completed = !reminder.completed;
  changed.dueDateComponents = DateComponents{2025, 10, 9, 8, 53};
  const bool written = item->kind() == vdir::ItemKind::todo ? item->writeReminder(changed) : true;
  if (written && !vdir::IcalItem::parse(item->serialize())) __builtin_trap();
  return 0;
}
