#pragma once
// The heartbeat's stall decision for one tick (control queue).

#include "recorder/control/heartbeat.h"

#include <cstdint>

namespace corvena::recorder {

// What one heartbeat tick makes of the file's size.
struct HeartbeatVerdict {
  bool warnStalled = false;        // send "audio_stalled"
  bool rebuildMicrophone = false;  // and rebuild the microphone's engine
  bool operator==(const HeartbeatVerdict&) const = default;
};

// One tick that found `bytes` in the file. A stall is only counted while `counting` (recording,
// not paused, the microphone active); it is warned about once, on its second tick without
// growth, and re-armed when the file grows. The host's microphone is the host's to restart: it
// is warned about but not rebuilt.
inline HeartbeatVerdict tickHeartbeat(HeartbeatState& state, uint32_t bytes, bool counting,
                                      bool externalMicrophone) {
  if (!counting || bytes != state.lastSeenBytes) {
    if (counting) state.stallWarned = false;
    state.lastSeenBytes = bytes;
    state.stallTicks = 0;
    return {};
  }
  ++state.stallTicks;
  if (state.stallTicks < HeartbeatState::stallTicksBeforeWarning || state.stallWarned) return {};
  state.stallWarned = true;
  return {true, !externalMicrophone};
}

}  // namespace corvena::recorder
