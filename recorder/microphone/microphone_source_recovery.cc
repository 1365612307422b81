// The session's steps of microphone rebuild and recovery. A lost microphone takes the state
// from `active` into `recoveringDevice`: the recovery write clock keeps the file's timeline while
// the rebuild waits for a settled default input, then tries engines within a 10 s budget with a
// growing backoff, gives one route two cycles, and gives up into `recoveryFailed`, from where it
// tries again every 5 s. Every delayed step is cancelled through its handle or carries the
// engine's generation and the state it expects, and does nothing once either has moved on.

#include "recorder/common/event_sink.h"
#include "recorder/microphone/microphone_source.h"

#include <chrono>

namespace corvena::recorder {

namespace {

std::chrono::milliseconds ms(int64_t count) {
  return std::chrono::milliseconds(count);
}

}  // namespace

bool MicrophoneSource::micRecoveryRunning() const {
  return session_.recording() && mic_.captureDeviceState == CaptureDeviceState::recoveringDevice;
}

// Takes an active microphone into recovery when `expectedGeneration` is still current: the
// engine is fenced off at once, so nothing it still delivers reaches the file.
void MicrophoneSource::rebuildMicEngine(uint64_t expectedGeneration) {
  assertOnControlQueue();
  if (!session_.recording() || mic_.externalMicSource ||
      currentMicGeneration() != expectedGeneration ||
      mic_.captureDeviceState != CaptureDeviceState::active) {
    return;
  }
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.micRecoveryFailedRetry.cancel();
  mic_.rebuild.resetCycles();
  mic_.rebuild.micRecoveryFailureWarned = false;

  // Where the file's timeline ends: the lost engine's last buffer arrived a little before now.
  std::optional<uint64_t> timelineEndNanos;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    if (micLastConverted_) timelineEndNanos = static_cast<uint64_t>(*micLastConverted_ * 1e9);
  }
  audioLevelPublisher_->invalidate();
  // The system audio buffered since the engine's last buffer belongs right after it, where the
  // write clock goes on; only when that position is unknown can it not be placed.
  if (!timelineEndNanos) systemAudio_.mixGate().clear(session_.currentFence());
  fenceMicEngineForRouteChange();

  Event warn = makeEvent("warn");
  warn["message"] = "audio device changed \u2192 recovering input route";
  session_.events().emit(warn);
  emitMicRebuildRoute("rebuild_started", "input_configuration");
  session_.emitRecordingState(false);

  if (session_.paused()) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock(timelineEndNanos);
  beginMicRebuildAttempts();
}

// Callbacks of the current engine become stale; the engine itself is stopped a little later and
// stays the recorder's engine until the next replacement.
void MicrophoneSource::fenceMicEngineForRouteChange() {
  raiseMicGeneration();
  if (mic_.configurationObserverRegistered && mic_.micEngine) {
    mic_.micEngine->setConfigurationChangeHandler({});
  }
  mic_.configurationObserverRegistered = false;
  if (mic_.micEngine) {
    engineRetirementQueue_->asyncAfter(MicrophoneState::engineRetirementDelay,
                                       [engine = mic_.micEngine] { engine->stop(); });
  }
}

void MicrophoneSource::beginMicRebuildAttempts() {
  if (!micRecoveryRunning()) return;
  mic_.micRouteWait.cancel();
  mic_.rebuild.beginAttempts();
  waitForStableMicInputRoute();
}

// Polls until the default input route can be read whole, has settled and names a device; only
// then does a cycle start, so a route that keeps changing consumes no attempt and no budget.
void MicrophoneSource::waitForStableMicInputRoute() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  const auto route = routeState_.snapshot();
  if (!micInputRouteIsStable(route)) {
    mic_.micRouteWait = scheduleOnControlQueue(ms(micRouteStabilityPollMs),
                                               [this] { waitForStableMicInputRoute(); });
    return;
  }
  if (const auto report = mic_.repair.dropForRouteChange(route.inputGeneration))
    reportMicRepair(*report);
  mic_.rebuild.beginCycle(route.inputGeneration, session_.runtime().monotonicNanos());
  replaceMicEngine();
  startMicRebuildAttempt();
}

void MicrophoneSource::startMicRebuildAttempt() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  if (!mic_.rebuild.hasAttemptBudget(session_.runtime().monotonicNanos())) {
    continueMicRebuildAfterAttemptBudget();
    return;
  }
  const uint64_t attemptGeneration = currentMicGeneration();
  const auto writer = recording_.writer();
  const uint32_t initialBytes = writer ? writer->dataByteCount() : 0;
  auto readiness = std::make_shared<MicCaptureReadiness>(session_.runtime(), initialBytes);
  if (!admitPendingMicRepair() || !micRebuildAttemptMayGoOn()) {
    // The failure stays in lastMicStartFailure; a failed attempt has no event of its own.
    scheduleMicRebuildRetry(attemptGeneration);
    return;
  }
  readMicFormatForRebuild(++mic_.rebuildFormatReadsAttempt, attemptGeneration, std::move(readiness),
                          MicFormatReads{});
}

bool MicrophoneSource::micRebuildAttemptMayGoOn() {
  return micRecoveryRunning() && mic_.rebuild.isOnRoute(routeState_.currentInputGeneration()) &&
         mic_.rebuild.hasAttemptBudget(session_.runtime().monotonicNanos());
}

// One read of the rebuilt engine's input format at a time, the next a poll interval later as
// work of its own: the control queue goes on with an output switch or a stop meanwhile rather
// than waiting for a device that is still being set up (or was just unplugged).
void MicrophoneSource::readMicFormatForRebuild(uint64_t attempt, uint64_t attemptGeneration,
                                               std::shared_ptr<MicCaptureReadiness> readiness,
                                               MicFormatReads format) {
  assertOnControlQueue();
  // A later attempt took over, or the engine was fenced off (a route change, a pause): whatever
  // did that goes on from there.
  if (attempt != mic_.rebuildFormatReadsAttempt || currentMicGeneration() != attemptGeneration)
    return;
  const auto mayGoOn = [this]() REQUIRES(controlQueue_) { return micRebuildAttemptMayGoOn(); };
  if (mayGoOn() && !format.exhausted() && !format.take(mic_.micEngine->inputFormat())) {
    scheduleOnControlQueue(
        MicrophoneState::formatPollInterval,
        [this, attempt, attemptGeneration, readiness = std::move(readiness), format]() mutable {
          assertOnControlQueue();
          readMicFormatForRebuild(attempt, attemptGeneration, std::move(readiness), format);
        });
    return;
  }
  if (!startMicOnFormat(readiness, format, mayGoOn)) {
    scheduleMicRebuildRetry(attemptGeneration);
    return;
  }
  awaitMicRebuildReadiness(attemptGeneration, std::move(readiness));
}

void MicrophoneSource::awaitMicRebuildReadiness(uint64_t attemptGeneration,
                                                std::shared_ptr<MicCaptureReadiness> readiness) {
  const int64_t timeoutMs = mic_.rebuild.readinessTimeoutMs(session_.runtime().monotonicNanos());
  rebuildReadinessQueue_->async(
      [this, alive = session_.lifetime(), readiness, attemptGeneration, timeoutMs] {
        const auto result = readiness->waitUntilReady(timeoutMs, [this, &alive, attemptGeneration] {
          const auto owner = alive.lock();
          return owner && currentMicGeneration() == attemptGeneration;
        });
        postToControlQueue([this, result, attemptGeneration, readiness] {
          finishMicRebuildAttempt(result, attemptGeneration, readiness);
        });
      });
}

void MicrophoneSource::finishMicRebuildAttempt(
    MicCaptureReadinessResult result, uint64_t attemptGeneration,
    const std::shared_ptr<MicCaptureReadiness>& readiness) {
  assertOnControlQueue();
  if (!micRecoveryRunning() || currentMicGeneration() != attemptGeneration) return;
  if (!mic_.rebuild.isOnRoute(routeState_.currentInputGeneration())) {
    restartMicRebuildAfterInputRouteChange();
    return;
  }
  if (result == MicCaptureReadinessResult::timedOut) {
    // A frame that arrived since the wait gave up still counts.
    runtime::NamedLockGuard lock(micGenerationLock_);
    result = micGeneration_ != attemptGeneration ? MicCaptureReadinessResult::cancelled
                                                 : readiness->resolveTimeout();
  }
  switch (result) {
    case MicCaptureReadinessResult::ready:
      stopMicRecoveryWriteClock();
      mic_.captureDeviceState = CaptureDeviceState::active;
      if (const auto report = mic_.repair.finishOnFirstCommit()) reportMicRepair(*report);
      emitMicRebuildRoute("first_frame", "capture_rebuilt");
      mic_.micRecoveryFailedRetry.cancel();
      mic_.rebuild.clear();
      if (!session_.paused()) {
        audioLevelPublisher_->begin(currentMicGeneration());
        session_.emitRecordingState(false);
      }
      return;
    case MicCaptureReadinessResult::writeFailed: recording_.stopAfterWriteFailure(); return;
    case MicCaptureReadinessResult::timedOut:
      if (session_.paused()) {
        deferMicRebuildUntilResume();
        fenceMicEngineForRouteChange();
      } else {
        scheduleMicRebuildRetry(attemptGeneration);
      }
      return;
    case MicCaptureReadinessResult::cancelled: return;
  }
}

void MicrophoneSource::deferMicRebuildUntilResume() {
  mic_.rebuild.micRebuildDeadline.reset();
  mic_.rebuild.micRebuildDeferredUntilResume = true;
}

void MicrophoneSource::scheduleMicRebuildRetry(uint64_t failedGeneration) {
  assertOnControlQueue();
  if (!micRecoveryRunning() || currentMicGeneration() != failedGeneration) return;
  if (!mic_.rebuild.isOnRoute(routeState_.currentInputGeneration())) {
    restartMicRebuildAfterInputRouteChange();
    return;
  }
  if (session_.paused()) {
    deferMicRebuildUntilResume();
    fenceMicEngineForRouteChange();
    return;
  }
  const auto retry = mic_.rebuild.retryAfterFailure(session_.runtime().monotonicNanos());
  if (retry.kind == MicRebuildRetry::Kind::endOfCycle) {
    continueMicRebuildAfterAttemptBudget();
    return;
  }
  replaceMicEngine();
  const uint64_t generation = currentMicGeneration();
  scheduleOnControlQueue(ms(retry.backoffMs),
                         [this, generation] { runMicRebuildRetry(generation); });
}

// The retry after a failed attempt is fenced by the engine's generation: a replaced engine's
// retry does nothing.
void MicrophoneSource::runMicRebuildRetry(uint64_t generation) {
  assertOnControlQueue();
  if (!micRecoveryRunning() || currentMicGeneration() != generation) return;
  if (session_.paused()) {
    deferMicRebuildUntilResume();
  } else {
    startMicRebuildAttempt();
  }
}

void MicrophoneSource::continueMicRebuildAfterAttemptBudget() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  if (mic_.rebuild.endCycle() == MicRebuildCycleEnd::recoveryFailed) {
    enterMicRecoveryFailed();
    return;
  }
  fenceMicEngineForRouteChange();
  scheduleOnControlQueue(ms(micRebuildNextCycleDelayMs), [this] { startNextMicRebuildCycle(); });
}

void MicrophoneSource::startNextMicRebuildCycle() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  if (session_.paused()) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
  } else {
    beginMicRebuildAttempts();
  }
}

void MicrophoneSource::enterMicRecoveryFailed() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  mic_.captureDeviceState = CaptureDeviceState::recoveryFailed;
  mic_.rebuild.enterRecoveryFailed();
  mic_.micRouteWait.cancel();
  fenceMicEngineForRouteChange();
  if (!session_.paused()) startMicRecoveryWriteClock();
  if (!mic_.rebuild.micRecoveryFailureWarned) {
    mic_.rebuild.micRecoveryFailureWarned = true;
    Event warn = makeEvent("warn");
    warn["code"] = "mic_rebuild_failed";
    warn["message"] =
        "microphone could not recover on the stable input route \u2014 recording timeline "
        "continues";
    session_.events().emit(warn);
  }
  session_.emitRecordingState(false);
  scheduleMicRecoveryFailedRetry();
}

void MicrophoneSource::scheduleMicRecoveryFailedRetry() {
  if (!session_.recording() || mic_.captureDeviceState != CaptureDeviceState::recoveryFailed)
    return;
  mic_.micRecoveryFailedRetry.cancel();
  mic_.micRecoveryFailedRetry = scheduleOnControlQueue(ms(micRecoveryFailedRetryMs),
                                                       [this] { retryMicRecoveryFromFailed(); });
}

void MicrophoneSource::retryMicRecoveryFromFailed() {
  assertOnControlQueue();
  if (!session_.recording() || mic_.captureDeviceState != CaptureDeviceState::recoveryFailed) {
    return;
  }
  if (session_.paused()) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.rebuild.resetCycles();
  startMicRecoveryWriteClock();
  session_.emitRecordingState(false);
  beginMicRebuildAttempts();
}

// A failed recovery starts afresh (resume, a new default input, the microphone switched on):
// the pending 5 s retry is cancelled and cycles are counted anew.
void MicrophoneSource::restartMicRecoveryFromFailed() {
  mic_.micRecoveryFailedRetry.cancel();
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.rebuild.resetCycles();
}

// A new input route: the attempts on the old one are worthless, and the new route gets a fresh
// count of cycles.
void MicrophoneSource::restartMicRebuildAfterInputRouteChange() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  fenceMicEngineForRouteChange();
  mic_.rebuild.resetCycles();
  if (session_.paused()) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock();
  beginMicRebuildAttempts();
}

// The tap claimed the timeline and then found its engine fenced off (audio thread): the clock
// must take the timeline back from where the microphone left it.
void MicrophoneSource::restartMicRecoveryAfterInvalidatedClaim(uint64_t staleCallbackGeneration) {
  const uint64_t generation = currentMicGeneration();
  if (generation == staleCallbackGeneration) return;
  postToControlQueue([this, generation] { resumeClockAfterInvalidatedClaim(generation); });
}

void MicrophoneSource::resumeClockAfterInvalidatedClaim(uint64_t generation) {
  assertOnControlQueue();
  if (!session_.recording() || mic_.captureDeviceState == CaptureDeviceState::active ||
      currentMicGeneration() != generation) {
    return;
  }
  startMicRecoveryWriteClock();
  if (mic_.captureDeviceState == CaptureDeviceState::recoveringDevice &&
      !mic_.rebuild.isOnRoute(routeState_.currentInputGeneration())) {
    restartMicRebuildAfterInputRouteChange();
  }
}

// A new session starts with no recovery: the cleared fields and the cancelled steps leave
// nothing of an old recovery to run.
void MicrophoneSource::resetMicRebuildState() {
  mic_.rebuild.clear();
  mic_.micRouteWait.cancel();
  mic_.micRecoveryFailedRetry.cancel();
  // A repair asked for in an earlier session must not hold back this one's start.
  mic_.repair.micDataRepair = false;
  mic_.repair.micRepairInFlight = false;
  mic_.repair.micRepairRetryAt.reset();
  mic_.repair.micDataRepairInputGeneration.reset();
}

// The session resumes with a microphone that is not active; paused time was not filled, so the
// clock starts afresh.
void MicrophoneSource::resumeMicRecovery() {
  assertOnControlQueue();
  if (mic_.captureDeviceState == CaptureDeviceState::recoveryFailed) {
    restartMicRecoveryFromFailed();
    startMicRecoveryWriteClock();
    session_.emitRecordingState(false);
    beginMicRebuildAttempts();
    return;
  }
  startMicRecoveryWriteClock();
  session_.emitRecordingState(false);
  if (mic_.rebuild.micRebuildDeferredUntilResume) {
    mic_.rebuild.micRebuildDeferredUntilResume = false;
    beginMicRebuildAttempts();
  }
}

// The microphone was switched on while its recovery had failed: try again now rather than at
// the next 5 s retry.
void MicrophoneSource::restartMicRecoveryAfterEnable() {
  assertOnControlQueue();
  if (mic_.externalMicSource || mic_.captureDeviceState != CaptureDeviceState::recoveryFailed)
    return;
  restartMicRecoveryFromFailed();
  if (session_.paused()) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock();
  beginMicRebuildAttempts();
}

void MicrophoneSource::cancelMicRepairForDisabledSource() {
  assertOnControlQueue();
  const auto report = mic_.repair.cancelForDisabledSource();
  if (!report) return;
  reportMicRepair(*report);
  if (!mic_.externalMicSource) return;
  // The cancelled repair's epoch is retired, and a new repair is due at once: without one in
  // flight no block would be taken again once the microphone is switched back on.
  raiseMicGeneration();
  mic_.repair.micRepairRetryAt = session_.runtime().uptimeSeconds();
}

// The repair admission gate, in front of every engine start while a data repair is pending.
bool MicrophoneSource::admitPendingMicRepair() {
  if (!mic_.repair.micDataRepair) return true;
  const auto admission = mic_.repair.admit(session_.runtime().uptimeSeconds());
  for (const auto& report : admission.reports) reportMicRepair(report);
  return admission.admitted;
}

void MicrophoneSource::repairMicrophone() {
  assertOnControlQueue();
  const bool microphoneEnabled = session_.microphoneRecordingEnabled();
  if (!session_.recording() || !microphoneEnabled || session_.paused() ||
      mic_.captureDeviceState != CaptureDeviceState::active) {
    return;
  }
  reportMicRepair(mic_.repair.requestManualRepair(routeState_.currentInputGeneration()));
  if (mic_.externalMicSource) {
    beginExternalMicRecovery();
  } else {
    rebuildMicEngine(currentMicGeneration());
  }
}

void MicrophoneSource::reportMicRepair(const MicRepairReport& report) {
  recording_.emitMicrophoneHealth(report.kind, report.reason, report.outcome);
}

}  // namespace corvena::recorder
