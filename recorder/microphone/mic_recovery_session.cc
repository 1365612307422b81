// The session's steps of microphone rebuild and recovery. A lost microphone takes the state
// from `active` into `recoveringDevice`: the recovery write clock keeps the file's timeline while
// the rebuild waits for a settled default input, then tries engines within a 10 s budget with a
// growing backoff, gives one route two cycles, and gives up into `recoveryFailed`, from where it
// tries again every 5 s. Every delayed step carries a token and the state it expects, and does
// nothing once either has moved on.

#include "recorder/control/recorder.h"

#include <chrono>
#include <mutex>

namespace corvena::recorder {

namespace {

std::chrono::milliseconds ms(int64_t count) {
  return std::chrono::milliseconds(count);
}

Event writeFailedWarning() {
  Event warn = makeEvent("warn");
  warn["code"] = "write_failed";
  warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
  return warn;
}

}  // namespace

bool Recorder::micRecoveryRunning() const {
  return session_.recording && mic_.captureDeviceState == CaptureDeviceState::recoveringDevice;
}

// Takes an active microphone into recovery when `expectedGeneration` is still current: the
// engine is fenced off at once, so nothing it still delivers reaches the file.
void Recorder::rebuildMicEngine(uint64_t expectedGeneration) {
  assertOnControlQueue();
  if (!session_.recording || session_.externalMicSource ||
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
    if (mic_.micLastConverted)
      timelineEndNanos = static_cast<uint64_t>(*mic_.micLastConverted * 1e9);
  }
  audioLevelPublisher_->invalidate();
  // The system audio buffered since the engine's last buffer belongs right after it, where the
  // write clock goes on; only when that position is unknown can it not be placed.
  if (!timelineEndNanos) systemAudio_.mixGate().clear(currentFence());
  fenceMicEngineForRouteChange();

  Event warn = makeEvent("warn");
  warn["message"] = "audio device changed \u2192 recovering input route";
  env_.events.emit(warn);
  emitMicRebuildRoute("rebuild_started", "input_configuration");
  emitRecordingState(false);

  if (session_.paused) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock(timelineEndNanos);
  beginMicRebuildAttempts();
}

// Callbacks of the current engine become stale; the engine itself is stopped a little later and
// stays the recorder's engine until the next replacement.
void Recorder::fenceMicEngineForRouteChange() {
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  if (mic_.configurationObserverRegistered && mic_.micEngine) {
    mic_.micEngine->setConfigurationChangeHandler({});
  }
  mic_.configurationObserverRegistered = false;
  if (mic_.micEngine) {
    env_.micEngineRetirementQueue->asyncAfter(MicrophoneState::engineRetirementDelay,
                                              [engine = mic_.micEngine] { engine->stop(); });
  }
}

void Recorder::beginMicRebuildAttempts() {
  if (!micRecoveryRunning()) return;
  mic_.micRouteWait.cancel();
  mic_.rebuild.beginAttempts();
  waitForStableMicInputRoute();
}

// Polls until the default input route can be read whole, has settled and names a device; only
// then does a cycle start, so a route that keeps changing consumes no attempt and no budget.
void Recorder::waitForStableMicInputRoute() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  const auto route = env_.routeState.snapshot();
  if (!micInputRouteIsStable(route)) {
    mic_.micRouteWait =
        env_.controlQueue->asyncAfter(ms(micRouteStabilityPollMs), [weak = weak_from_this()] {
          if (const auto self = weak.lock()) self->waitForStableMicInputRoute();
        });
    return;
  }
  if (const auto report = mic_.repair.dropForRouteChange(route.inputGeneration))
    reportMicRepair(*report);
  mic_.rebuild.beginCycle(route.inputGeneration, env_.runtime.monotonicNanos());
  replaceMicEngine();
  startMicRebuildAttempt();
}

void Recorder::startMicRebuildAttempt() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  if (!mic_.rebuild.hasAttemptBudget(env_.runtime.monotonicNanos())) {
    continueMicRebuildAfterAttemptBudget();
    return;
  }
  const uint64_t attemptGeneration = currentMicGeneration();
  const uint32_t initialBytes = session_.writer ? session_.writer->dataByteCount() : 0;
  auto readiness = std::make_shared<MicCaptureReadiness>(env_.runtime, initialBytes);
  const auto onRouteWithinBudget = [this] {
    return micRecoveryRunning() &&
           mic_.rebuild.isOnRoute(env_.routeState.currentInputGeneration()) &&
           mic_.rebuild.hasAttemptBudget(env_.runtime.monotonicNanos());
  };
  if (!startMic(readiness, onRouteWithinBudget)) {
    // The failure stays in lastMicStartFailure; a failed attempt has no event of its own.
    scheduleMicRebuildRetry(attemptGeneration);
    return;
  }

  const int64_t timeoutMs = mic_.rebuild.readinessTimeoutMs(env_.runtime.monotonicNanos());
  mic_.rebuildReadinessQueue->async([weak = weak_from_this(), readiness, attemptGeneration,
                                     timeoutMs, control = env_.controlQueue] {
    const auto result = readiness->waitUntilReady(timeoutMs, [&weak, attemptGeneration] {
      const auto self = weak.lock();
      return self && self->currentMicGeneration() == attemptGeneration;
    });
    control->async([weak, result, attemptGeneration, readiness] {
      if (const auto self = weak.lock())
        self->finishMicRebuildAttempt(result, attemptGeneration, readiness);
    });
  });
}

void Recorder::finishMicRebuildAttempt(MicCaptureReadinessResult result, uint64_t attemptGeneration,
                                       const std::shared_ptr<MicCaptureReadiness>& readiness) {
  assertOnControlQueue();
  if (!micRecoveryRunning() || currentMicGeneration() != attemptGeneration) return;
  if (!mic_.rebuild.isOnRoute(env_.routeState.currentInputGeneration())) {
    restartMicRebuildAfterInputRouteChange();
    return;
  }
  if (result == MicCaptureReadinessResult::timedOut) {
    // A frame that arrived since the wait gave up still counts.
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    result = mic_.micGeneration != attemptGeneration ? MicCaptureReadinessResult::cancelled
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
      if (!session_.paused) {
        audioLevelPublisher_->begin(currentMicGeneration());
        emitRecordingState(false);
      }
      return;
    case MicCaptureReadinessResult::writeFailed:
      env_.events.emit(writeFailedWarning());
      stop("write_failed");
      return;
    case MicCaptureReadinessResult::timedOut:
      if (session_.paused) {
        deferMicRebuildUntilResume();
        fenceMicEngineForRouteChange();
      } else {
        scheduleMicRebuildRetry(attemptGeneration);
      }
      return;
    case MicCaptureReadinessResult::cancelled: return;
  }
}

void Recorder::deferMicRebuildUntilResume() {
  mic_.rebuild.micRebuildDeadline.reset();
  mic_.rebuild.micRebuildDeferredUntilResume = true;
}

void Recorder::scheduleMicRebuildRetry(uint64_t failedGeneration) {
  assertOnControlQueue();
  if (!micRecoveryRunning() || currentMicGeneration() != failedGeneration) return;
  if (!mic_.rebuild.isOnRoute(env_.routeState.currentInputGeneration())) {
    restartMicRebuildAfterInputRouteChange();
    return;
  }
  if (session_.paused) {
    deferMicRebuildUntilResume();
    fenceMicEngineForRouteChange();
    return;
  }
  const auto retry = mic_.rebuild.retryAfterFailure(env_.runtime.monotonicNanos());
  if (retry.kind == MicRebuildRetry::Kind::endOfCycle) {
    continueMicRebuildAfterAttemptBudget();
    return;
  }
  replaceMicEngine();
  const uint64_t generation = currentMicGeneration();
  env_.controlQueue->asyncAfter(ms(retry.backoffMs), [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || !self->micRecoveryRunning() || self->currentMicGeneration() != generation) return;
    if (self->session_.paused) {
      self->deferMicRebuildUntilResume();
    } else {
      self->startMicRebuildAttempt();
    }
  });
}

void Recorder::continueMicRebuildAfterAttemptBudget() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  if (mic_.rebuild.endCycle() == MicRebuildCycleEnd::recoveryFailed) {
    enterMicRecoveryFailed();
    return;
  }
  fenceMicEngineForRouteChange();
  env_.controlQueue->asyncAfter(ms(micRebuildNextCycleDelayMs), [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->micRecoveryRunning()) return;
    if (self->session_.paused) {
      self->mic_.rebuild.micRebuildDeferredUntilResume = true;
    } else {
      self->beginMicRebuildAttempts();
    }
  });
}

void Recorder::enterMicRecoveryFailed() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  mic_.captureDeviceState = CaptureDeviceState::recoveryFailed;
  mic_.rebuild.enterRecoveryFailed();
  mic_.micRouteWait.cancel();
  fenceMicEngineForRouteChange();
  if (!session_.paused) startMicRecoveryWriteClock();
  if (!mic_.rebuild.micRecoveryFailureWarned) {
    mic_.rebuild.micRecoveryFailureWarned = true;
    Event warn = makeEvent("warn");
    warn["code"] = "mic_rebuild_failed";
    warn["message"] =
        "microphone could not recover on the stable input route \u2014 recording timeline "
        "continues";
    env_.events.emit(warn);
  }
  emitRecordingState(false);
  scheduleMicRecoveryFailedRetry();
}

void Recorder::scheduleMicRecoveryFailedRetry() {
  if (!session_.recording || mic_.captureDeviceState != CaptureDeviceState::recoveryFailed) return;
  mic_.micRecoveryFailedRetry.cancel();
  mic_.micRecoveryFailedRetry =
      env_.controlQueue->asyncAfter(ms(micRecoveryFailedRetryMs), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || !self->session_.recording ||
            self->mic_.captureDeviceState != CaptureDeviceState::recoveryFailed) {
          return;
        }
        if (self->session_.paused) {
          self->mic_.rebuild.micRebuildDeferredUntilResume = true;
          return;
        }
        self->mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
        self->mic_.rebuild.resetCycles();
        self->startMicRecoveryWriteClock();
        self->emitRecordingState(false);
        self->beginMicRebuildAttempts();
      });
}

// A failed recovery starts afresh (resume, a new default input, the microphone switched on):
// the pending 5 s retry is cancelled and cycles are counted anew.
void Recorder::restartMicRecoveryFromFailed() {
  mic_.micRecoveryFailedRetry.cancel();
  mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
  mic_.rebuild.resetCycles();
}

// A new input route: the attempts on the old one are worthless, and the new route gets a fresh
// count of cycles.
void Recorder::restartMicRebuildAfterInputRouteChange() {
  assertOnControlQueue();
  if (!micRecoveryRunning()) return;
  fenceMicEngineForRouteChange();
  mic_.rebuild.resetCycles();
  if (session_.paused) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock();
  beginMicRebuildAttempts();
}

// The tap claimed the timeline and then found its engine fenced off (audio thread): the clock
// must take the timeline back from where the microphone left it.
void Recorder::restartMicRecoveryAfterInvalidatedClaim(uint64_t staleCallbackGeneration) {
  const uint64_t generation = currentMicGeneration();
  if (generation == staleCallbackGeneration) return;
  env_.controlQueue->async([weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || !self->session_.recording ||
        self->mic_.captureDeviceState == CaptureDeviceState::active ||
        self->currentMicGeneration() != generation) {
      return;
    }
    self->startMicRecoveryWriteClock();
    if (self->mic_.captureDeviceState == CaptureDeviceState::recoveringDevice &&
        !self->mic_.rebuild.isOnRoute(self->env_.routeState.currentInputGeneration())) {
      self->restartMicRebuildAfterInputRouteChange();
    }
  });
}

// Keeps the file's timeline running with silence (and the system audio of each span) while the
// microphone is not active; a write failure ends the session as a failed microphone write does.
void Recorder::startMicRecoveryWriteClock(std::optional<uint64_t> timelineEndNanos) {
  assertOnControlQueue();
  health_.resetSourceAudioHealth();
  if (!session_.recording || session_.paused || !session_.writer ||
      mic_.captureDeviceState == CaptureDeviceState::active) {
    return;
  }
  const SessionFence session = currentFence();
  const std::weak_ptr<Recorder> weak = weak_from_this();
  const std::weak_ptr<WavWriter> failingWriter = session_.writer;
  mic_.recoveryWriteClock->start(
      session, session_.writer, systemAudio_.mixGate(),
      [weak, session](int64_t frames, bool hadSignal) {
        if (const auto self = weak.lock())
          self->observeWriteClockSystemCommit(session, frames, hadSignal);
      },
      [weak, failingWriter, queue = env_.controlQueue] {
        queue->async([weak, failingWriter] {
          const auto self = weak.lock();
          if (!self || !self->session_.recording || self->session_.writer != failingWriter.lock())
            return;
          self->env_.events.emit(writeFailedWarning());
          self->stop("write_failed");
        });
      },
      timelineEndNanos);
}

void Recorder::stopMicRecoveryWriteClock() {
  mic_.recoveryWriteClock->stop();
}

// While a rebuilt engine's readiness is pending, its buffer may take the timeline over from the
// recovery write clock: the clock writes the silent gap up to now and commits the buffer right
// after it (the engine's audio thread).
bool Recorder::claimMicRecoveryWriteClock(const MicClaimRequest& request, uint64_t sourceGeneration,
                                          std::optional<CommitResult>& result) {
  const MicClaimCommit commit{
      [this, generation = request.captureGeneration](const std::function<void()>& body) {
        runtime::NamedLockGuard lock(mic_.micGenerationLock);
        if (mic_.micGeneration != generation) return false;
        body();
        return true;
      },
      [&](std::span<const float> samples) {
        return commitSourceFrame(samples, sourceGeneration, request.session, request.writer);
      },
      [this] { return microphoneRecordingEnabled(); }};
  auto claimed = mic_.recoveryWriteClock->claim(request, commit);
  if (claimed.outcome == MicClaimOutcome::notClaimed) return false;
  result = claimed.commit;
  return true;
}

// A new session starts with no recovery: the cleared fields and the cancelled steps leave
// nothing of an old recovery to run.
void Recorder::resetMicRebuildState() {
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
void Recorder::resumeMicRecovery() {
  assertOnControlQueue();
  if (mic_.captureDeviceState == CaptureDeviceState::recoveryFailed) {
    restartMicRecoveryFromFailed();
    startMicRecoveryWriteClock();
    emitRecordingState(false);
    beginMicRebuildAttempts();
    return;
  }
  startMicRecoveryWriteClock();
  emitRecordingState(false);
  if (mic_.rebuild.micRebuildDeferredUntilResume) {
    mic_.rebuild.micRebuildDeferredUntilResume = false;
    beginMicRebuildAttempts();
  }
}

// The microphone was switched on while its recovery had failed: try again now rather than at
// the next 5 s retry.
void Recorder::restartMicRecoveryAfterEnable() {
  if (session_.externalMicSource || mic_.captureDeviceState != CaptureDeviceState::recoveryFailed)
    return;
  restartMicRecoveryFromFailed();
  if (session_.paused) {
    mic_.rebuild.micRebuildDeferredUntilResume = true;
    return;
  }
  startMicRecoveryWriteClock();
  beginMicRebuildAttempts();
}

void Recorder::cancelMicRepairForDisabledSource() {
  const auto report = mic_.repair.cancelForDisabledSource();
  if (!report) return;
  reportMicRepair(*report);
  if (!session_.externalMicSource) return;
  // The cancelled repair's epoch is retired, and a new repair is due at once: without one in
  // flight no block would be taken again once the microphone is switched back on.
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;
  }
  mic_.repair.micRepairRetryAt = env_.runtime.uptimeSeconds();
}

// The repair admission gate, in front of every engine start while a data repair is pending.
bool Recorder::admitPendingMicRepair() {
  if (!mic_.repair.micDataRepair) return true;
  const auto admission = mic_.repair.admit(env_.runtime.uptimeSeconds());
  for (const auto& report : admission.reports) reportMicRepair(report);
  return admission.admitted;
}

void Recorder::repairMicrophone() {
  assertOnControlQueue();
  bool microphoneEnabled = false;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    microphoneEnabled = sources_.microphoneRecordingEnabled;
  }
  if (!session_.recording || !microphoneEnabled || session_.paused ||
      mic_.captureDeviceState != CaptureDeviceState::active) {
    return;
  }
  reportMicRepair(mic_.repair.requestManualRepair(env_.routeState.currentInputGeneration()));
  if (session_.externalMicSource) {
    beginExternalMicRecovery();
  } else {
    rebuildMicEngine(currentMicGeneration());
  }
}

// The default input changed while recording.
void Recorder::rebuildMicForNewDefaultInput() {
  assertOnControlQueue();
  if (session_.externalMicSource) return;
  switch (mic_.captureDeviceState) {
    case CaptureDeviceState::active: rebuildMicEngine(currentMicGeneration()); return;
    case CaptureDeviceState::recoveryFailed:
      restartMicRecoveryFromFailed();
      mic_.rebuild.micRecoveryFailureWarned = false;
      fenceMicEngineForRouteChange();
      emitRecordingState(false);
      if (session_.paused) {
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

// The engine's configuration changed underneath it (its generation was checked by the caller).
void Recorder::rebuildMicAfterConfigurationChange() {
  assertOnControlQueue();
  if (mic_.captureDeviceState == CaptureDeviceState::active) mic_.repair.micDataRepair = false;
  rebuildMicEngine(currentMicGeneration());
}

void Recorder::emitMicRebuildRoute(const char* phase, const char* reason) {
  emitDefaultRouteEvent(true, phase, reason, true);
}

void Recorder::reportMicRepair(const MicRepairReport& report) {
  health_.emitSourceHealth(report.kind, SourceKind::microphone, report.reason, report.outcome);
}

}  // namespace corvena::recorder
