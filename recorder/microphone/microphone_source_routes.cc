// The microphone and the device routes: the engine's configuration changing underneath it, a new
// default input while recording, and the "audioRoute" events of the input.

#include "recorder/common/event_sink.h"
#include "recorder/microphone/microphone_source.h"

namespace corvena::recorder {

void emitDefaultRouteEvent(EventSink& events, RecorderDeviceRouteState& routeState, bool input,
                           const char* phase, const char* reason, bool withEndpoint) {
  const uint64_t generation =
      input ? routeState.currentInputGeneration() : routeState.currentOutputGeneration();
  Event route = makeEvent("audioRoute");
  route["route"] = input ? "capture" : "render";
  route["phase"] = phase;
  route["generation"] = generation;
  route["reason"] = reason;
  route["endpointEvidence"] = "default_route";
  if (withEndpoint) {
    if (const auto endpoint = routeState.diagnosticEndpoint(input, generation))
      route["endpointId"] = *endpoint;
  }
  events.emit(route);
}

// The engine's observer (any thread): the route state learns of it at once, and the engine of
// that generation is rebuilt on the control queue.
void MicrophoneSource::observeMicConfigurationChange(uint64_t capturedGeneration) {
  routeState_.noteInputConfigurationChange();
  postToControlQueue([this, capturedGeneration] {
    if (currentMicGeneration() != capturedGeneration) return;
    rebuildMicAfterConfigurationChange();
  });
}

// The engine's configuration changed underneath it (its generation was checked by the caller).
void MicrophoneSource::rebuildMicAfterConfigurationChange() {
  assertOnControlQueue();
  if (mic_.captureDeviceState == CaptureDeviceState::active) mic_.repair.micDataRepair = false;
  rebuildMicEngine(currentMicGeneration());
}

// The default input changed while recording.
void MicrophoneSource::rebuildMicForNewDefaultInput() {
  assertOnControlQueue();
  if (mic_.externalMicSource) return;
  switch (mic_.captureDeviceState) {
    case CaptureDeviceState::active: rebuildMicEngine(currentMicGeneration()); return;
    case CaptureDeviceState::recoveryFailed:
      restartMicRecoveryFromFailed();
      mic_.rebuild.micRecoveryFailureWarned = false;
      fenceMicEngineForRouteChange();
      session_.emitRecordingState(false);
      if (session_.paused()) {
        mic_.rebuild.micRebuildDeferredUntilResume = true;
        return;
      }
      startMicRecoveryWriteClock();
      beginMicRebuildAttempts();
      return;
    case CaptureDeviceState::recoveringDevice:
      return;  // the running attempts notice the new input generation
  }
}

// Reports the device the started engine is bound to; best effort, silent when it cannot tell.
void MicrophoneSource::emitSelectedMicRoute(audio::CaptureEngine& engine) {
  const auto device = engine.boundDeviceId();
  if (!device || *device == audio::kNoDevice) return;
  const auto uid = session_.audio().hardware().deviceUID(*device);
  if (!uid.ok()) return;
  Event route = makeEvent("audioRoute");
  route["route"] = "capture";
  route["phase"] = "capture_bound";
  route["reason"] = "engine_started";
  route["generation"] = routeState_.currentInputGeneration();
  route["endpointEvidence"] = "capture_device";
  route["endpointId"] = uid.value();
  session_.events().emit(route);
}

void MicrophoneSource::emitMicRebuildRoute(const char* phase, const char* reason) {
  emitDefaultRouteEvent(session_.events(), routeState_, true, phase, reason, true);
}

}  // namespace corvena::recorder
