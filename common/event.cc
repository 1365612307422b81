#include "common/event.h"

#include <cmath>

namespace corvena {

namespace {

bool holdsOnlyAllowedValues(const Event& value) {
  switch (value.type()) {
    case Event::value_t::string:
    case Event::value_t::boolean:
    case Event::value_t::number_integer:
    case Event::value_t::number_unsigned: return true;
    case Event::value_t::number_float: return std::isfinite(value.get<double>());
    case Event::value_t::array:
    case Event::value_t::object:
      for (const auto& element : value) {
        if (!holdsOnlyAllowedValues(element)) return false;
      }
      return true;
    default:  // null, binary, discarded: absent values and raw bytes have no place in an event
      return false;
  }
}

}  // namespace

Event makeEvent(std::string_view name) {
  Event event = Event::object();
  event["event"] = std::string(name);
  return event;
}

std::optional<std::string> serializeEvent(const Event& event) {
  if (!event.is_object() || !holdsOnlyAllowedValues(event)) return std::nullopt;
  try {
    // Strict error handling rejects strings that are not valid UTF-8.
    return event.dump(-1, ' ', false, Event::error_handler_t::strict);
  } catch (const Event::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvena
