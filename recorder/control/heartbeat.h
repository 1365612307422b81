#pragma once
// What the heartbeat remembers between its ticks (control queue).

#include <cstdint>

namespace corvena::recorder {

struct HeartbeatState {
  static constexpr int64_t heartbeatIntervalMs = 4000;
  static constexpr int64_t storageGuardIntervalMs = 15000;
  // The session ends when the recording's volume has less free space than this (300 MiB).
  static constexpr uint64_t minimumFreeBytes = 314'572'800;
  static constexpr int stallTicksBeforeWarning = 2;

  uint32_t lastSeenBytes = 0;
  int stallTicks = 0;
  bool stallWarned = false;
};

}  // namespace corvena::recorder
