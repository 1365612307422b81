// What the source health monitor sees of the microphone, and the repairs it asks the
// microphone for. Control queue, like every operation; the callback times are read and written
// with the source commit lock held by the monitor.

#include "recorder/control/recorder.h"

#include <mutex>

namespace corvena::recorder {

bool Recorder::micCaptureActive() const {
  return mic_.captureDeviceState == CaptureDeviceState::active;
}

MicCallbackTimes Recorder::micCallbackTimes() const {
  return {mic_.micLastCallback, mic_.micLastConverted};
}

void Recorder::forgetMicCallbackTimes() {
  mic_.micLastCallback.reset();
  mic_.micLastConverted.reset();
}

void Recorder::setMicCallbackTimes(double now) {
  mic_.micLastCallback = now;
  mic_.micLastConverted = now;
}

MicRepairStatus Recorder::micRepairStatus() const {
  const auto& repair = mic_.repair;
  return {repair.micRepairInFlight, repair.micRepairAttempt, repair.micRepairRetryAt};
}

void Recorder::resetMicRepairForSession() {
  auto& repair = mic_.repair;
  repair.micDataRepair = false;
  repair.micRepairInFlight = false;
  repair.micRepairAttempt = 0;
  repair.micRepairBudget = SystemAudioRepairBudget{};
  repair.micRepairRetryAt.reset();
  repair.micDataRepairInputGeneration.reset();
}

void Recorder::repairStalledMic(const char* reason, uint64_t generation) {
  auto& repair = mic_.repair;
  repair.micDataRepairInputGeneration = env_.routeState.currentInputGeneration();
  repair.micDataRepair = true;
  repair.micRepairReason = reason;
  if (session_.externalMicSource) {
    beginExternalMicRecovery();
  } else {
    rebuildMicEngine(generation);
  }
}

// The engine is rebuilt, or the host's stream retired, and the recovery write clock carries the
// system audio meanwhile; being off, the microphone's repair is neither counted against its
// budget nor reported as one.
void Recorder::repairSwitchedOffMic(uint64_t generation, double now) {
  if (!session_.externalMicSource) {
    rebuildMicEngine(generation);
    return;
  }
  // The host's next repair is due at once, so switching the microphone on begins it.
  std::optional<uint64_t> timelineEndNanos;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    if (mic_.micLastConverted)
      timelineEndNanos = static_cast<uint64_t>(*mic_.micLastConverted * 1e9);
  }
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.repair.micRepairRetryAt = now;
  startMicRecoveryWriteClock(timelineEndNanos);
  emitRecordingState(false);
}

void Recorder::endMicRepairWithSession() {
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
}

// A host's stream of the cancelled repair is fenced off, and its next repair is due at once.
void Recorder::cancelMicRepair(double now) {
  mic_.repair.micRepairInFlight = false;
  if (!session_.externalMicSource) return;
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  mic_.repair.micRepairRetryAt = now;
}

void Recorder::dropMicDataRepair() {
  mic_.repair.micDataRepair = false;
}

void Recorder::confirmMicRepair() {
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
}

void Recorder::failMicRepairAttempt() {
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  mic_.repair.micRepairInFlight = false;
}

void Recorder::retryMicRepair() {
  beginExternalMicRecovery();
}

}  // namespace corvena::recorder
