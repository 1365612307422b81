// What the recorder does when a default device changes while it records.

#include "recorder/control/recorder.h"
#include "recorder/microphone/audio_route_observer.h"

namespace corvena::recorder {

void Recorder::handleHardwareRouteChange(uint32_t selector) {
  assertOnControlQueue();
  if (!session_.recording) return;
  // Emitted before the rebuild below, so the event carries the generation read before that step.
  // Any selector other than the default input is reported as the "render" route.
  emitRouteDiagnostic(selector == kDefaultInputSelector, "default_changed", "device_notification");
  if (selector == kDefaultInputSelector) rebuildMicForNewDefaultInput();
  // Runs for an input change too; the flag tells the handler whether the selector names an output
  // route.
  systemAudio_.handleSystemAudioRouteChange(isOutputRouteSelector(selector));
}

void Recorder::emitRouteDiagnostic(bool input, const char* phase, const char* reason) {
  emitDefaultRouteEvent(input, phase, reason, false);
}

void Recorder::emitDefaultRouteEvent(bool input, const char* phase, const char* reason,
                                     bool withEndpoint) {
  // Read once, so that the event and the endpoint lookup refer to the same generation even if the
  // route changes in between.
  const uint64_t generation =
      input ? env_.routeState.currentInputGeneration() : env_.routeState.currentOutputGeneration();
  Event route = makeEvent("audioRoute");
  route["route"] = input ? "capture" : "render";
  route["phase"] = phase;
  route["generation"] = generation;
  route["reason"] = reason;
  route["endpointEvidence"] = "default_route";
  if (withEndpoint) {
    if (const auto endpoint = env_.routeState.diagnosticEndpoint(input, generation))
      route["endpointId"] = *endpoint;
  }
  env_.events.emit(route);
}

}  // namespace corvena::recorder
