#pragma once
// The two sources a session records, as the "source" of "sourceHealth" events names them.

namespace corvena::recorder {

enum class SourceKind { microphone, systemAudio };

inline const char* sourceKindText(SourceKind source) {
  switch (source) {
    case SourceKind::microphone: return "microphone";
    case SourceKind::systemAudio: return "system_audio";
  }
  return "microphone";
}

}  // namespace corvena::recorder
