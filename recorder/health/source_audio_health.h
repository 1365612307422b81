#pragma once
// The energy of the session's four streams (the captured microphone, the microphone's and the
// system audio's contributions, and the mix) over windows of at least 5 s, summarised in one
// "sourceAudioHealth" event per window. A window belongs to one (source generation, session
// generation) pair: a source toggle or a new session starts a new one.

#include "common/event.h"

#include <cstdint>
#include <optional>
#include <span>

namespace corvena::recorder {

// Value type: the energy of samples as the 16-bit file would hold them.
struct Energy {
  int64_t frames = 0;
  double squares = 0;
  double peak = 0;

  void add(std::span<const float> samples);
  double rms() const;
};

// Value type; the recorder's copy is guarded by its source commit lock.
struct SourceAudioHealth {
  static constexpr int64_t minimumWindowMs = 5000;

  uint64_t source = 0;
  uint64_t session = 0;
  std::optional<int64_t> startedMs;
  bool micEnabled = false;
  bool sysEnabled = false;
  Energy input;
  Energy mic;
  Energy system;
  Energy mixed;

  void observe(std::span<const float> micInput, std::span<const float> microphone,
               std::span<const float> systemAudio, std::span<const float> mix,
               uint64_t sourceGeneration, uint64_t sessionGeneration, bool microphoneEnabled,
               bool systemEnabled, int64_t nowMs);
  // The summary of a window of at least 5 s, which then starts afresh; nothing while the window
  // is shorter or empty, or when it belongs to another pair (it is discarded then).
  std::optional<Event> take(uint64_t sourceGeneration, uint64_t sessionGeneration, int64_t nowMs);
};

}  // namespace corvena::recorder
