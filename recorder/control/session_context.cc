// What the session shows the components that record into it: its state, the default output
// route, the system source's health accounting, and what the microphone needs beyond it. Control
// queue, like every operation.

#include "recorder/control/recorder.h"

#include <mutex>

namespace corvena::recorder {

// Answers for the session's state from session_, for routes from env_.routeState, and hands repair
// on to the system source, so callers never touch those members themselves. The state queries take
// no lock. The two methods that act on the recording, the stop after a failed write and the system
// audio repair, assert the control queue first.
bool Recorder::recording() const {
  return session_.recording;
}

bool Recorder::paused() const {
  return session_.paused;
}

bool Recorder::meetingRequested() const {
  return session_.requestedMode == RecordingMode::meeting;
}

bool Recorder::meeting() const {
  return session_.meeting;
}

void Recorder::setMeeting(bool meeting) {
  session_.meeting = meeting;
}

bool Recorder::degraded() const {
  return session_.degradedReason.has_value();
}

void Recorder::setDegradedReason(std::optional<std::string> reason) {
  session_.degradedReason = std::move(reason);
}

// The id doubles as the flag: an empty one means no health session.
bool Recorder::healthSessionActive() const {
  return !session_.healthSessionId.empty();
}

// Passes false for input, so the event is about the output route; its last argument also differs
// from emitRouteDiagnostic's.
void Recorder::emitOutputRouteEvent(const char* phase, const char* reason) {
  emitDefaultRouteEvent(env_.events, env_.routeState, false, phase, reason, true);
}

void Recorder::emitRouteDiagnostic(bool input, const char* phase, const char* reason) {
  emitDefaultRouteEvent(env_.events, env_.routeState, input, phase, reason, false);
}

void Recorder::stopAfterWriteFailure() {
  assertOnControlQueue();
  Event warn = makeEvent("warn");
  warn["code"] = "write_failed";
  warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
  env_.events.emit(warn);
  stop("write_failed");
}

uint64_t Recorder::currentOutputGeneration() {
  return env_.routeState.currentOutputGeneration();
}

bool Recorder::defaultOutputKnown() {
  return env_.routeState.defaultDeviceUID(audio::DefaultDeviceRole::output).uid.has_value();
}

OutputRouteSnapshot Recorder::outputRoute() {
  const auto route = env_.routeState.snapshot();
  // One snapshot fills every field. The last is wider than defaultOutputKnown: a default system
  // output alone makes it true.
  return {route.outputGeneration, route.complete, route.stable,
          route.defaultOutputUID.has_value() || route.defaultSystemOutputUID.has_value()};
}

void Recorder::repairSystemAudio() {
  assertOnControlQueue();
  systemAudio_.repairSystemAudio();
}

}  // namespace corvena::recorder
