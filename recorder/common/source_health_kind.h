/*
 * Pairs an enumeration of health steps with a mapping from each step to the fixed text used in
 * events, and keeps no state.
 */
#pragma once
// What a "sourceHealth" event reports ("healthEvent"): a step of a source's signal health or of
// its repair.

namespace corvena::recorder {

// Another header declares this enumeration ahead without an underlying type, so it must stay an
// `enum class` on the default int; a different type here would clash with that declaration.
enum class SourceHealthKind {
  healthStarted,
  healthArmed,
  healthReset,
  healthFault,
  healthDecision,
  firstCommitted,
  signalRisk,
  signalRestored,
  silenceCandidate,
  silenceCandidateCleared,
  repairAttemptStarted,
  repairAttemptFinished,
  repairBackoff,
  repairAttached,
  externalMicrophoneRepair,
};

// The texts are string literals, so the pointer stays valid for the whole run and is never null.
// `externalMicrophoneRepair` is the one case whose text lacks the "source_" prefix.
inline const char* sourceHealthKindText(SourceHealthKind kind) {
  switch (kind) {
    case SourceHealthKind::healthStarted: return "source_health_started";
    case SourceHealthKind::healthArmed: return "source_health_armed";
    case SourceHealthKind::healthReset: return "source_health_reset";
    case SourceHealthKind::healthFault: return "source_health_fault";
    case SourceHealthKind::healthDecision: return "source_health_decision";
    case SourceHealthKind::firstCommitted: return "source_first_committed";
    case SourceHealthKind::signalRisk: return "source_signal_risk";
    case SourceHealthKind::signalRestored: return "source_signal_restored";
    case SourceHealthKind::silenceCandidate: return "source_silence_candidate";
    case SourceHealthKind::silenceCandidateCleared: return "source_silence_candidate_cleared";
    case SourceHealthKind::repairAttemptStarted: return "source_repair_attempt_started";
    case SourceHealthKind::repairAttemptFinished: return "source_repair_attempt_finished";
    case SourceHealthKind::repairBackoff: return "source_repair_backoff";
    case SourceHealthKind::repairAttached: return "source_repair_attached";
    case SourceHealthKind::externalMicrophoneRepair: return "external_microphone_repair";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "source_health_decision";
}

}  // namespace corvena::recorder
