/*
 * Keeps track of which default devices are in use and whether that has settled. Change notes
 * advance the generations and void earlier observations; snapshot reads the devices without
 * holding the lock, then checks under it whether a change came in meanwhile. Stability is built up
 * by the snapshot calls themselves, so somebody has to keep calling for a route to become stable.
 * While a recording is active, a newly seen route is also reported as a pair of events.
 */
#include "recorder/microphone/device_route_state.h"

#include <mutex>

namespace corvena::recorder {

namespace {

using audio::DefaultDeviceRole;

std::string identityOf(const RecorderDeviceRouteState::Snapshot& s) {
  const auto part = [](const std::optional<std::string>& uid) { return uid.value_or("<none>"); };
  return part(s.defaultInputUID) + "|" + part(s.defaultOutputUID) + "|" +
         part(s.defaultSystemOutputUID);
}

}  // namespace

RecorderDeviceRouteState::RecorderDeviceRouteState(runtime::Runtime& runtime,
                                                   audio::Hardware& hardware,
                                                   RecorderActivityState& recorderActivity,
                                                   EventSink& events,
                                                   uint64_t stableObservationMinimumNanos)
    : runtime_(runtime),
      hardware_(hardware),
      recorderActivity_(recorderActivity),
      events_(events),
      stableObservationMinimumNanos_(stableObservationMinimumNanos) {}

// The caller holds lock_. Forgetting the identity makes the next complete snapshot start a new
// streak, even if the same devices come back.
void RecorderDeviceRouteState::noteRouteChangeLocked() {
  ++hardwareRouteGeneration_;
  hardwareRouteChangedAtNanos_ = runtime_.monotonicNanos();
  lastObservedIdentity_.reset();
  stableObservationCount_ = 0;
  stableObservationStartedAtNanos_ = 0;
}

void RecorderDeviceRouteState::noteHardwareRouteChange(DefaultDeviceRole role) {
  runtime::NamedLockGuard lock(lock_);
  noteRouteChangeLocked();
  // The output and the system output share one generation, so a change of either makes an endpoint
  // looked up for the older output generation invalid.
  if (role == DefaultDeviceRole::input) {
    ++inputRouteGeneration_;
  } else {
    ++outputRouteGeneration_;
  }
}

// The default input may still be the same device here, so comparing identifiers would miss this
// change; the advanced generations show it.
void RecorderDeviceRouteState::noteInputConfigurationChange() {
  runtime::NamedLockGuard lock(lock_);
  noteRouteChangeLocked();
  ++inputRouteGeneration_;
}

uint64_t RecorderDeviceRouteState::currentInputGeneration() {
  runtime::NamedLockGuard lock(lock_);
  return inputRouteGeneration_;
}

uint64_t RecorderDeviceRouteState::currentOutputGeneration() {
  runtime::NamedLockGuard lock(lock_);
  return outputRouteGeneration_;
}

RecorderDeviceRouteState::DefaultDeviceUID RecorderDeviceRouteState::defaultDeviceUID(
    DefaultDeviceRole role) {
  const auto device = hardware_.defaultDevice(role);
  // A failed read is incomplete, whereas having no default device is a complete answer without an
  // identifier.
  if (!device.ok()) return {false, std::nullopt};
  if (device.value() == audio::kNoDevice) return {true, std::nullopt};
  const auto uid = hardware_.deviceUID(device.value());
  if (!uid.ok()) return {false, std::nullopt};
  return {true, uid.value()};
}

RecorderDeviceRouteState::Snapshot RecorderDeviceRouteState::snapshot() {
  uint64_t startingGeneration = 0;
  {
    runtime::NamedLockGuard lock(lock_);
    // Remembered because the hardware is read without the lock: if the generation has moved by the
    // time the lock is taken again, the three identifiers may mix an old and a new route, and the
    // snapshot is marked incomplete.
    startingGeneration = hardwareRouteGeneration_;
  }
  const auto input = defaultDeviceUID(DefaultDeviceRole::input);
  const auto output = defaultDeviceUID(DefaultDeviceRole::output);
  const auto systemOutput = defaultDeviceUID(DefaultDeviceRole::systemOutput);
  Snapshot s;
  s.defaultInputUID = input.uid;
  s.defaultOutputUID = output.uid;
  s.defaultSystemOutputUID = systemOutput.uid;
  const std::string identity = identityOf(s);
  const uint64_t now = runtime_.monotonicNanos();

  const bool recording = recorderActivity_.isActive();
  bool report = false;
  {
    runtime::NamedLockGuard lock(lock_);
    s.generation = hardwareRouteGeneration_;
    s.inputGeneration = inputRouteGeneration_;
    s.outputGeneration = outputRouteGeneration_;
    s.routeChangedAtNanos = hardwareRouteChangedAtNanos_;
    s.complete = input.complete && output.complete && systemOutput.complete &&
                 hardwareRouteGeneration_ == startingGeneration;
    if (!s.complete) {
      stableObservationCount_ = 0;
      stableObservationStartedAtNanos_ = 0;
    } else if (lastObservedGeneration_ != s.generation || lastObservedIdentity_ != identity) {
      lastObservedGeneration_ = s.generation;
      lastObservedIdentity_ = identity;
      // This reading is the first of its streak, and a single reading does not make a route
      // stable, even with a minimum of zero.
      stableObservationCount_ = 1;
      stableObservationStartedAtNanos_ = now;
    } else {
      ++stableObservationCount_;
      // now was taken before the lock, so another thread may have stored a later start; the test
      // keeps the unsigned difference from wrapping. With a minimum of 500 ms and a streak begun
      // at 2.0 s, a matching reading at 2.3 s is not stable and one at 2.5 s is.
      const uint64_t span =
          now > stableObservationStartedAtNanos_ ? now - stableObservationStartedAtNanos_ : 0;
      s.stable = stableObservationCount_ > 1 && span >= stableObservationMinimumNanos_;
    }
    // An incomplete snapshot leaves the last complete one in place for diagnosticEndpoint.
    if (s.complete) diagnosticRoute_ = s;

    if (!recording) {
      // Forgotten outside a recording, so that the next recording reports its route even if it is
      // unchanged.
      diagnosticIdentity_.reset();
    } else if (s.complete && diagnosticIdentity_ != identity) {
      diagnosticIdentity_ = identity;
      report = true;
    }
  }
  // Emitted after the lock is released, so an event sink that calls back into this object does not
  // block on it.
  if (report) emitRouteSnapshot(s);
  return s;
}

void RecorderDeviceRouteState::emitRouteSnapshot(const Snapshot& s) {
  Event capture = makeEvent("audioRoute");
  capture["route"] = "capture";
  capture["phase"] = "route_snapshot";
  capture["endpointId"] = s.defaultInputUID.value_or("");
  capture["generation"] = s.inputGeneration;
  events_.emit(capture);

  Event render = makeEvent("audioRoute");
  render["route"] = "render";
  render["phase"] = "route_snapshot";
  // Falls back to the system output, then to an empty text; diagnosticEndpoint uses the same order
  // of devices.
  render["endpointId"] = s.defaultOutputUID.value_or(s.defaultSystemOutputUID.value_or(""));
  render["generation"] = s.outputGeneration;
  events_.emit(render);
}

std::optional<std::string> RecorderDeviceRouteState::diagnosticEndpoint(bool input,
                                                                        uint64_t generation) {
  runtime::NamedLockGuard lock(lock_);
  if (!diagnosticRoute_ || !diagnosticRoute_->complete) return std::nullopt;
  if (input) {
    // A caller holding another generation gets nothing rather than the endpoint of a different
    // route.
    if (diagnosticRoute_->inputGeneration != generation) return std::nullopt;
    return diagnosticRoute_->defaultInputUID;
  }
  if (diagnosticRoute_->outputGeneration != generation) return std::nullopt;
  if (diagnosticRoute_->defaultOutputUID) return diagnosticRoute_->defaultOutputUID;
  return diagnosticRoute_->defaultSystemOutputUID;
}

}  // namespace corvena::recorder
