#pragma once
// An event is a string-keyed map whose values are strings, Booleans, signed or unsigned 64-bit
// integers, doubles, arrays and nested maps; every event has the key "event". nlohmann::json
// keeps the three number kinds apart, so it is the map itself.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvena {

using Event = nlohmann::json;

// An event map with its "event" key set.
Event makeEvent(std::string_view name);

// Compact one-line JSON of the event, or nothing when it cannot be represented: a non-finite
// double, a string that is not valid UTF-8, or a value that is not an allowed kind.
std::optional<std::string> serializeEvent(const Event& event);

}  // namespace corvena
