#pragma once
// What a session records: the microphone alone, or the microphone and the audio other
// applications play. The host reads it as "requestedMode" and "mode" in "state" events.

#include <optional>
#include <string_view>

namespace corvena::recorder {

enum class RecordingMode { mic, meeting };

// What a START line asks for: one of the recording modes, or a microphone the host supplies.
enum class StartMode { mic, meeting, external };

inline const char* recordingModeText(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::mic: return "mic";
    case RecordingMode::meeting: return "meeting";
  }
  return "mic";
}

// The START mode a word names; none for any other word (the command line records those like
// "mic").
inline std::optional<StartMode> parseStartMode(std::string_view word) {
  if (word == "mic") return StartMode::mic;
  if (word == "meeting") return StartMode::meeting;
  if (word == "external") return StartMode::external;
  return std::nullopt;
}

}  // namespace corvena::recorder
