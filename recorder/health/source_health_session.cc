// The session's steps of source signal health: what each source's signal looks like, and the
// reports of repair attempts. Nothing is tracked yet; each step is where the session calls in.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will report repair attempts in flight and each source's health as ended (control queue).
void Recorder::reportSourceHealthEnded() {}

// Will reset each source's signal health when the session pauses (control queue).
void Recorder::resetSourceHealth() {}

// Will account a committed block in its sources' signal health (capture threads, under the
// source commit lock).
void Recorder::accountCommittedBlockHealth() {}

// Will report a system repair attempt still in flight as ended (control queue).
void Recorder::reportSystemRepairHealthEnded() {}

// Will follow a system health event with the matching source-health report (control queue).
void Recorder::reportSystemHealthPhase(const std::string&) {}

// Will restart the system source's signal health when system audio is switched on, with a
// "source_health_started" report (control queue).
void Recorder::startSystemSourceHealth() {}

// Will restart the system source's signal health before a repair attaches again, with a
// "source_health_reset" report of reason "repair" (control queue).
void Recorder::resetSystemSourceHealthForRepair() {}

// Only the kind, source, reason and outcome until signal health is tracked (control queue).
void Recorder::emitSourceHealth(const std::string& kind, const std::string& source,
                                const std::optional<std::string>& reason,
                                const std::optional<std::string>& outcome) {
  Event event = makeEvent("sourceHealth");
  event["kind"] = kind;
  event["source"] = source;
  if (reason) event["reason"] = *reason;
  if (outcome) event["outcome"] = *outcome;
  env_.events.emit(event);
}

// Will start a new episode of the microphone's signal health (control queue).
void Recorder::restartMicSignalHealth() {}

// Will reset the session's energy summary (control queue).
void Recorder::resetSourceAudioHealth() {}

// Will feed the system source's signal health with what the write clock mixed in, when the
// session still matches and system audio is recorded (the clock's queue).
void Recorder::observeWriteClockSystemCommit(const SessionFence&, int64_t, bool) {}

}  // namespace corvena::recorder
