#pragma once
// The steps of the system audio's data health and repair, as the "phase" of
// "systemAudioHealth" events names them.

namespace corvena::recorder {

enum class SystemHealthPhase {
  signal,
  suspected,
  fault,
  repairRequested,
  repairStarted,
  attachFailed,
  linkReady,
  budgetExhausted,
  terminal,
};

inline const char* systemHealthPhaseText(SystemHealthPhase phase) {
  switch (phase) {
    case SystemHealthPhase::signal: return "signal";
    case SystemHealthPhase::suspected: return "suspected";
    case SystemHealthPhase::fault: return "fault";
    case SystemHealthPhase::repairRequested: return "repair_requested";
    case SystemHealthPhase::repairStarted: return "repair_started";
    case SystemHealthPhase::attachFailed: return "attach_failed";
    case SystemHealthPhase::linkReady: return "link_ready";
    case SystemHealthPhase::budgetExhausted: return "budget_exhausted";
    case SystemHealthPhase::terminal: return "terminal";
  }
  return "terminal";
}

}  // namespace corvena::recorder
