#pragma once
// The recorder's source-health state: each source's signal health and the session's energy
// window, guarded by the source commit lock because the commit path feeds them on capture
// threads, and the monitor's notes of what the microphone health was last reset for.

#include "recorder/health/source_audio_health.h"
#include "recorder/health/source_signal_health.h"

#include <cstdint>

namespace corvena::recorder {

struct SourceHealthState {
  // Guarded by the source commit lock.
  SourceSignalHealth microphoneSignalHealth;
  SourceSignalHealth systemSignalHealth;
  SourceAudioHealth sourceAudioHealth;
  // The session whose blocks feed the health (the write clock's commits are checked against it).
  uint64_t sessionGeneration = 0;

  // Control queue: the session's health tracking was started (and so is reported ended).
  bool tracking = false;
  // Control queue: what the microphone health was last reset for.
  uint64_t microphoneHealthGeneration = 0;
  bool microphoneHealthEnabled = true;
  bool healthPaused = false;
};

}  // namespace corvena::recorder
