#pragma once
// What a source's committed audio shows of its signal, as "signalState" and
// "systemAudioSignalState" report it. The system audio also waits for a repaired tap's signal,
// and backs off when its repairs are used up.

namespace corvena::recorder {

enum class SignalState {
  unknown,
  awaitingSignal,
  signalDetected,
  suspectedSilence,
  recoveryBackoff,
};

inline const char* signalStateText(SignalState state) {
  switch (state) {
    case SignalState::unknown: return "unknown";
    case SignalState::awaitingSignal: return "awaiting_signal";
    case SignalState::signalDetected: return "signal_detected";
    case SignalState::suspectedSilence: return "suspected_silence";
    case SignalState::recoveryBackoff: return "recovery_backoff";
  }
  return "unknown";
}

}  // namespace corvena::recorder
