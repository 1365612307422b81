#pragma once
// What the session adds beside its recording, as CORVENA_SOURCE_ACTIVITY_MODE names it: nothing,
// one track per source and the activity analysis ("debug"), or the analysis alone ("preview",
// "service"; its segments are handed over with the "done" batches).

#include <optional>
#include <string_view>

namespace corvena::recorder {

enum class SourceActivityMode { off, debug, preview, service };

// The mode a value names; none for any other value (the session then adds nothing).
inline std::optional<SourceActivityMode> parseSourceActivityMode(std::string_view value) {
  if (value == "off") return SourceActivityMode::off;
  if (value == "debug") return SourceActivityMode::debug;
  if (value == "preview") return SourceActivityMode::preview;
  if (value == "service") return SourceActivityMode::service;
  return std::nullopt;
}

}  // namespace corvena::recorder
