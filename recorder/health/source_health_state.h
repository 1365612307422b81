#pragma once
// The source health monitor's state: each source's signal health and the session's energy
// window, which the commit path feeds on capture threads (so they are guarded by the source
// commit lock), and what the monitor tracks on the control queue.

#include "recorder/health/source_audio_health.h"
#include "recorder/health/source_signal_health.h"

#include <cstdint>

namespace corvena::recorder {

// Guarded by the source commit lock.
struct SourceHealthState {
  SourceSignalHealth microphoneSignalHealth;
  SourceSignalHealth systemSignalHealth;
  SourceAudioHealth sourceAudioHealth;
  // The session whose blocks feed the health (the write clock's commits are checked against it).
  uint64_t sessionGeneration = 0;
};

// Control queue.
struct SourceHealthTracking {
  // The session's health tracking was started (and so is reported ended).
  bool tracking = false;
  // What the microphone health was last reset for.
  uint64_t microphoneHealthGeneration = 0;
  bool microphoneHealthEnabled = true;
  bool healthPaused = false;
};

}  // namespace corvena::recorder
