// The microphone component itself: its making and ending, the session's steps that span its
// topics (prepare, pause, resume, end), and what the source health monitor sees of it and the
// repairs it asks for. Control queue, like every operation; the callback times are read and
// written with the source commit lock held by the monitor.

#include "recorder/microphone/microphone_source.h"

namespace corvena::recorder {

MicrophoneSource::MicrophoneSource(SessionContext& session, MicrophoneSession& recording,
                                   SystemAudioSource& systemAudio,
                                   runtime::NamedLock& sourceCommitLock,
                                   MicrophoneEnvironment environment)
    : session_(session),
      recording_(recording),
      systemAudio_(systemAudio),
      sourceCommitLock_(sourceCommitLock),
      controlQueue_(*session.controlQueue()),
      routeState_(environment.routeState),
      engineRetirementQueue_(std::move(environment.engineRetirementQueue)),
      audioLevelPublisher_(std::move(environment.levelPublisher)) {
  // The engine, the clock and the readiness queue are made in this order: the simulated runtime
  // schedules queues in the order they were made.
  mic_.micEngine = session.audio().makeCaptureEngine();
  recoveryWriteClock_ = MicRecoveryWriteClock::create(session.runtime());
  rebuildReadinessQueue_ = environment.rebuildReadinessQueue
                               ? std::move(environment.rebuildReadinessQueue)
                               : session.runtime().makeSerialQueue("recorder.mic-rebuild-readiness",
                                                                   runtime::Qos::userInitiated);
}

MicrophoneSource::~MicrophoneSource() {
  recoveryWriteClock_->stop();
  raiseMicGeneration();  // callbacks still in flight do nothing
  if (const auto& engine = mic_.micEngine) {
    engine->setConfigurationChangeHandler({});
    engine->removeTap();
    engine->stop();
  }
}

void MicrophoneSource::assertOnControlQueue(std::source_location where) const {
  runtime::assertOnQueue(controlQueue_, where);
}

void MicrophoneSource::postToControlQueue(std::function<void()> step) {
  controlQueue_.async([alive = session_.lifetime(), step = std::move(step)] {
    if (const auto owner = alive.lock()) step();
  });
}

runtime::DelayedWork MicrophoneSource::scheduleOnControlQueue(std::chrono::milliseconds delay,
                                                              std::function<void()> step) {
  return controlQueue_.asyncAfter(delay, [alive = session_.lifetime(), step = std::move(step)] {
    if (const auto owner = alive.lock()) step();
  });
}

uint64_t MicrophoneSource::currentMicGeneration() {
  runtime::NamedLockGuard lock(micGenerationLock_);
  return micGeneration_;
}

void MicrophoneSource::raiseMicGeneration() {
  runtime::NamedLockGuard lock(micGenerationLock_);
  ++micGeneration_;
}

std::optional<uint64_t> MicrophoneSource::lastConvertedNanos() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  if (!micLastConverted_) return std::nullopt;
  return static_cast<uint64_t>(*micLastConverted_ * 1e9);
}

// ---- the session's steps ----

void MicrophoneSource::prepareSession(bool external) {
  assertOnControlQueue();
  mic_.lastMicStartFailure.reset();
  resetMicEngine();
  mic_.externalMicSource = external;
}

void MicrophoneSource::beginLevelMeter() {
  audioLevelPublisher_->begin(currentMicGeneration());
}

void MicrophoneSource::pause() {
  stopMicRecoveryWriteClock();
  audioLevelPublisher_->invalidate();
}

void MicrophoneSource::resume() {
  assertOnControlQueue();
  if (resumeExternalMic()) return;
  if (mic_.captureDeviceState != CaptureDeviceState::active) {
    resumeMicRecovery();
    return;
  }
  session_.emitRecordingState(false);
  beginLevelMeter();
}

void MicrophoneSource::endSession() {
  assertOnControlQueue();
  audioLevelPublisher_->invalidate();
  resetMicEngine();
  mic_.externalMicSource = false;
  mic_.lastMicStartFailure.reset();
}

CaptureDeviceState MicrophoneSource::captureDeviceState() const {
  assertOnControlQueue();
  return mic_.captureDeviceState;
}

// ---- what the health monitor sees, and the repairs it asks for ----

bool MicrophoneSource::micCaptureActive() const {
  assertOnControlQueue();
  return mic_.captureDeviceState == CaptureDeviceState::active;
}

bool MicrophoneSource::externalMicSource() const {
  assertOnControlQueue();
  return mic_.externalMicSource;
}

MicCallbackTimes MicrophoneSource::micCallbackTimes() const {
  return {micLastCallback_, micLastConverted_};
}

void MicrophoneSource::forgetMicCallbackTimes() {
  micLastCallback_.reset();
  micLastConverted_.reset();
}

void MicrophoneSource::setMicCallbackTimes(double now) {
  micLastCallback_ = now;
  micLastConverted_ = now;
}

MicRepairStatus MicrophoneSource::micRepairStatus() const {
  assertOnControlQueue();
  const auto& repair = mic_.repair;
  return {repair.micRepairInFlight, repair.micRepairAttempt, repair.micRepairRetryAt};
}

void MicrophoneSource::resetMicRepairForSession() {
  assertOnControlQueue();
  auto& repair = mic_.repair;
  repair.micDataRepair = false;
  repair.micRepairInFlight = false;
  repair.micRepairAttempt = 0;
  repair.micRepairBudget = SystemAudioRepairBudget{};
  repair.micRepairRetryAt.reset();
  repair.micDataRepairInputGeneration.reset();
}

void MicrophoneSource::repairStalledMic(const char* reason, uint64_t generation) {
  assertOnControlQueue();
  auto& repair = mic_.repair;
  repair.micDataRepairInputGeneration = routeState_.currentInputGeneration();
  repair.micDataRepair = true;
  repair.micRepairReason = reason;
  if (mic_.externalMicSource) {
    beginExternalMicRecovery();
  } else {
    rebuildMicEngine(generation);
  }
}

// The engine is rebuilt, or the host's stream retired, and the recovery write clock carries the
// system audio meanwhile; being off, the microphone's repair is neither counted against its
// budget nor reported as one.
void MicrophoneSource::repairSwitchedOffMic(uint64_t generation, double now) {
  assertOnControlQueue();
  if (!mic_.externalMicSource) {
    rebuildMicEngine(generation);
    return;
  }
  // The host's next repair is due at once, so switching the microphone on begins it.
  const auto timelineEndNanos = lastConvertedNanos();
  raiseMicGeneration();
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.repair.micRepairRetryAt = now;
  startMicRecoveryWriteClock(timelineEndNanos);
  session_.emitRecordingState(false);
}

void MicrophoneSource::endMicRepairWithSession() {
  assertOnControlQueue();
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
}

// A host's stream of the cancelled repair is fenced off, and its next repair is due at once.
void MicrophoneSource::cancelMicRepair(double now) {
  assertOnControlQueue();
  mic_.repair.micRepairInFlight = false;
  if (!mic_.externalMicSource) return;
  raiseMicGeneration();
  mic_.repair.micRepairRetryAt = now;
}

void MicrophoneSource::dropMicDataRepair() {
  assertOnControlQueue();
  mic_.repair.micDataRepair = false;
}

void MicrophoneSource::confirmMicRepair() {
  assertOnControlQueue();
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micDataRepair = false;
}

void MicrophoneSource::failMicRepairAttempt() {
  assertOnControlQueue();
  raiseMicGeneration();
  mic_.repair.micRepairInFlight = false;
}

void MicrophoneSource::retryMicRepair() {
  beginExternalMicRecovery();
}

}  // namespace corvena::recorder
