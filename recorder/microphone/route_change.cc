// What the recorder does when a default device changes while it records.

#include "recorder/control/recorder.h"
#include "recorder/microphone/audio_route_observer.h"

namespace corvena::recorder {

void Recorder::handleHardwareRouteChange(uint32_t selector) {
  assertOnControlQueue();
  if (!session_.recording) return;
  emitRouteDiagnostic(selector == kDefaultInputSelector, "default_changed", "device_notification");
  if (selector == kDefaultInputSelector) rebuildMicForNewDefaultInput();
  handleSystemAudioRouteChange(selector);
}

void Recorder::emitRouteDiagnostic(bool input, const char* phase, const char* reason) {
  Event route = makeEvent("audioRoute");
  route["route"] = input ? "capture" : "render";
  route["phase"] = phase;
  route["generation"] = input ? env_.routeState.currentInputGeneration() : env_.routeState.currentOutputGeneration();
  route["reason"] = reason;
  route["endpointEvidence"] = "default_route";
  env_.events.emit(route);
}

}  // namespace corvena::recorder
