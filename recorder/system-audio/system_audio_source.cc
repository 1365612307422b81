// The system-audio source's session steps: attaching a tap to the session through the attach
// coordinator, the 100 ms attach monitor that confirms its first frames or gives up on it,
// retries once the output route is stable, degrading to microphone only, releasing everything
// when system audio is turned off or the session ends, and the source's events. Everything here
// runs on the control queue, except the builds and releases on the attach worker and the tap's
// callbacks, which only post back here.

#include "recorder/system-audio/system_audio_source.h"

#include "common/event.h"
#include "platform/audio/audio_platform.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/session_fence.h"
#include "recorder/common/source_health_kind.h"
#include "recorder/common/system_health_phase.h"

#include <algorithm>
#include <chrono>

namespace corvena::recorder {

namespace {

constexpr const char* kStalledCode = "sysaudio_stalled";
constexpr const char* kCouldNotRecover =
    "system audio could not recover \u2014 recording continues with microphone only";
constexpr const char* kBudgetExhausted =
    "system audio automatic repair budget exhausted \u2014 retrying after cooldown";
constexpr const char* kStillPending =
    "system audio recovery is still pending \u2014 retrying automatically";

std::chrono::milliseconds ms(int64_t value) {
  return std::chrono::milliseconds(value);
}

}  // namespace

SystemAudioSource::SystemAudioSource(SessionContext& session,
                                     std::function<void()> noteSystemAudioMigration)
    : session_(session),
      controlQueue_(*session.controlQueue()),
      noteSystemAudioMigration_(std::move(noteSystemAudioMigration)),
      coordinator_(std::make_unique<SystemAttachCoordinator>(session.runtime())),
      mixGate_(std::make_shared<SystemAudioMixGate>(session.runtime())) {}

void SystemAudioSource::assertOnControlQueue(std::source_location where) const {
  runtime::assertOnQueue(controlQueue_, where);
}

runtime::DelayedWork SystemAudioSource::scheduleOnControlQueue(int64_t delayMs,
                                                               std::function<void()> step) {
  return session_.controlQueue()->asyncAfter(ms(delayMs),
                                             [alive = session_.lifetime(), step = std::move(step)] {
                                               if (const auto owner = alive.lock()) step();
                                             });
}

// ---- session steps ----

void SystemAudioSource::beginSystemAudioSession() {
  mixGate_->beginSession(session_.currentFence());
}

void SystemAudioSource::startSystemAudioForSession() {
  assertOnControlQueue();
  // The file's timeline starts now, not when the session was opened: the tap's audio is placed
  // from here also when no microphone block has come yet.
  mixGate_->clear(session_.currentFence());
  if (!session_.meetingRequested()) return;
  requestSystemAudioAttach(
      "sysaudio_start_failed",
      "system audio tap could not start \u2014 only your mic will be recorded");
}

void SystemAudioSource::endSystemAudioSession() {
  assertOnControlQueue();
  reportSystemRepairHealthEnded();
  if (state_.activeSystemTap)
    emitSystemHealth(SystemHealthPhase::terminal, "capture_ended", std::nullopt, std::nullopt);
  fenceAndReleaseSystemAudio();
}

void SystemAudioSource::pauseSystemAudio(bool paused) {
  mixGate_->setPaused(paused, session_.currentFence());
}

bool SystemAudioSource::canSwitchSystemAudioOn() const {
  assertOnControlQueue();
  return !state_.pendingSystemAttach && !state_.activeSystemTap;
}

void SystemAudioSource::switchSystemAudioOn() {
  assertOnControlQueue();
  session_.startSystemSourceHealth();
  session_.emitRecordingState(false);
  requestSystemAudioAttach(
      "sysaudio_switch_failed",
      "could not add system audio \u2014 recording continues with microphone only");
}

void SystemAudioSource::switchSystemAudioOff() {
  assertOnControlQueue();
  state_.systemAudioSignalState = SignalState::unknown;
  state_.dataHealthRecoveryActive = false;
  state_.dataHealthRetryAt.reset();
  session_.setDegradedReason(std::nullopt);
  fenceAndReleaseSystemAudio();
}

void SystemAudioSource::handleSystemAudioRouteChange(bool outputRoute) {
  assertOnControlQueue();
  if (!session_.meetingRequested() || !systemAudioRecordingEnabled()) return;
  if (outputRoute) {
    state_.dataHealthRecoveryActive = false;
    state_.dataHealthRetryAt.reset();
  }
  if (state_.activeSystemTap) {
    // The sound moved when there is an output to move to; with none it is lost.
    const bool outputMoved = outputRoute && session_.defaultOutputKnown();
    rebuildSystemAudio(SystemTapLiveness::deviceLost, outputMoved);
    return;
  }
  auto& sa = state_;
  if (!sa.systemAudioRebuilding && !sa.pendingSystemAttach) {
    requestSystemAudioAttach(kStalledCode, kCouldNotRecover);
  } else if (sa.systemAudioRebuilding && !sa.pendingSystemAttach &&
             sa.failedSystemAttachBuilds > 0) {
    // Another output may well be buildable: it need not wait out the back-off of the last one.
    sa.failedSystemAttachBuilds = 0;
    scheduleSystemAudioRecoveryRetry(std::nullopt);
  }
}

// ---- attach ----

bool SystemAudioSource::systemAudioRecordingEnabled() {
  return session_.systemAudioRecordingEnabled();
}

bool SystemAudioSource::systemAudioWanted() {
  return session_.recording() && session_.meetingRequested() && systemAudioRecordingEnabled();
}

void SystemAudioSource::requestSystemAudioAttach(const std::string& failureCode,
                                                 const std::string& failureMessage) {
  assertOnControlQueue();
  auto& sa = state_;
  if (!session_.recording() || !systemAudioRecordingEnabled() || sa.pendingSystemAttach ||
      sa.activeSystemTap) {
    return;
  }
  if (!sa.systemSourceHealthResetForRecovery) {
    session_.resetSystemSourceHealthForRepair();
    sa.systemSourceHealthResetForRecovery = true;
  }

  if (sa.dataHealthRecoveryActive) {
    const double now = session_.runtime().uptimeSeconds();
    if (!sa.systemHealthBudget.admit(now)) {
      sa.dataHealthRetryAt = sa.systemHealthBudget.nextRetry(now);
      state_.systemAudioSignalState = SignalState::recoveryBackoff;
      emitSystemHealth(SystemHealthPhase::budgetExhausted, sa.dataHealthRecoveryReason,
                       std::nullopt, std::nullopt);
      degradeSystemAudio(kStalledCode, kBudgetExhausted);
      return;
    }
    if (sa.systemHealthAttemptActive) {
      session_.emitSystemSourceHealth(SourceHealthKind::repairAttemptFinished,
                                      "first_frame_timeout", "failed");
    }
    ++sa.systemHealthAttempt;
    sa.systemHealthAttemptActive = true;
    session_.emitSystemSourceHealth(SourceHealthKind::repairAttemptStarted,
                                    sa.dataHealthRecoveryReason);
    state_.systemAudioSignalState = SignalState::awaitingSignal;
  }

  // Linux asks no consent for capture and has no version gate; a platform that refuses
  // consent degrades here.
  if (session_.audio().systemAudioPermission().status() != 0) {
    degradeSystemAudio(
        "sysaudio_unauthorized",
        "system audio not authorized \u2014 recording continues with microphone only");
    return;
  }

  beginSystemAudioRecovery();
  sa.systemAudioRecoveryOutputGeneration = session_.currentOutputGeneration();
  ++sa.attachGeneration;
  const SystemAttachToken token{session_.currentFence(), sa.attachGeneration};
  auto cancellation = std::make_shared<SystemAttachCancellation>();
  sa.pendingSystemAttach = token;
  sa.pendingSystemAttachCancellation = cancellation;
  sa.systemAudioAttachStartedAt = session_.runtime().monotonicNanos();
  emitSystemAudioRoute("attach_started", "system_attach");

  const bool started = coordinator_->start(
      [this, alive = session_.lifetime(), token,
       cancellation]() -> std::shared_ptr<SystemTapResources> {
        const auto owner = alive.lock();
        return owner ? buildSystemTap(token, cancellation) : nullptr;
      },
      [this, alive = session_.lifetime(), queue = session_.controlQueue(), token, failureCode,
       failureMessage](SystemAttachResult result) {
        queue->async([this, alive, token, failureCode, failureMessage,
                      result = std::move(result)]() mutable {
          if (const auto owner = alive.lock()) {
            assertOnControlQueue();
            handleSystemAttachResult(std::move(result), token, failureCode, failureMessage);
          } else if (result) {
            result->resources->destroy();
          }
        });
      });
  if (started) return;
  cancellation->cancel();
  sa.pendingSystemAttach.reset();
  sa.pendingSystemAttachCancellation.reset();
  if (sa.systemAudioRebuilding) {
    scheduleSystemAudioRecoveryRetry(std::nullopt);
  } else {
    degradeSystemAudio(failureCode, failureMessage);
  }
}

void SystemAudioSource::handleSystemAttachResult(SystemAttachResult result,
                                                 const SystemAttachToken& token,
                                                 const std::string& failureCode,
                                                 const std::string& failureMessage) {
  assertOnControlQueue();
  auto& sa = state_;
  const bool pending = sa.pendingSystemAttach == token;
  const bool wanted = session_.recording() && pending && token.session == session_.currentFence() &&
                      session_.meetingRequested() && systemAudioRecordingEnabled();
  if (pending) {
    sa.pendingSystemAttach.reset();
    sa.pendingSystemAttachCancellation.reset();
    sa.systemAudioAttachStartedAt.reset();
  }
  if (result) {
    if (!wanted) {
      coordinator_->release(std::move(*result));
      return;
    }
    if (sa.systemAudioRecoveryOutputGeneration != session_.currentOutputGeneration()) {
      // The output device changed while the tap was built: it captures the old one.
      coordinator_->release(std::move(*result));
      scheduleSystemAudioRecoveryRetry(sa.outputHandover ? std::optional<int64_t>(0)
                                                         : std::nullopt);
      return;
    }
    if (!mixGate_->activate(token)) {
      coordinator_->release(std::move(*result));
      return;
    }
    sa.activeSystemTap = ActiveSystemTap{token, std::move(*result)};
    sa.systemAudioAttachedAt = session_.runtime().monotonicNanos();
    emitSystemAudioRoute("attached", "tap_created");
    return;
  }
  if (!wanted) return;
  endSystemAudioHandover();
  emitSystemAudioRoute("degraded", "attach_failed");
  if (sa.systemAudioRebuilding) {
    scheduleSystemAudioRecoveryRetry(retryDelayAfterFailedBuildMs());
  } else {
    degradeSystemAudio(failureCode, failureMessage);
  }
}

// Doubles with every failed build of the recovery, so that a tap that cannot be had is not
// rebuilt, reset and reported twice a second for as long as the session lasts.
int64_t SystemAudioSource::retryDelayAfterFailedBuildMs() {
  auto& failed = state_.failedSystemAttachBuilds;
  ++failed;
  int64_t delay = SystemAudioState::systemAudioRecoveryRetryMs;
  for (int64_t i = 1; i < failed && delay < SystemAudioState::systemAudioMaximumRetryMs; ++i)
    delay *= 2;
  return std::min(delay, SystemAudioState::systemAudioMaximumRetryMs);
}

void SystemAudioSource::beginSystemAudioRecovery() {
  auto& sa = state_;
  if (sa.systemAudioRecoveryStartedAt) return;
  sa.systemAudioRecoveryStartedAt = session_.runtime().monotonicNanos();
  sa.systemAudioRebuilding = true;
  session_.setMeeting(false);
  session_.setDegradedReason(std::nullopt);
  session_.emitRecordingState(false);
  scheduleSystemAudioMonitor(session_.currentFence());
}

// Starts or continues the monitor's chain of ticks; the handle of the pending tick is the
// chain's, and a tick that finds it cancelled while it runs (its recovery ended, and perhaps a
// new one began with a chain of its own) schedules no other.
void SystemAudioSource::scheduleSystemAudioMonitor(const SessionFence& session) {
  state_.systemAudioMonitorTick.cancel();
  state_.systemAudioMonitorTick =
      scheduleOnControlQueue(SystemAudioState::systemAudioMonitorIntervalMs, [this, session] {
        assertOnControlQueue();
        runSystemAudioMonitor(session);
      });
}

// One tick of the attach monitor: confirms the first frames of an activated tap, gives up on
// a tap without frames or a build that takes too long, and warns once when recovery drags on.
void SystemAudioSource::runSystemAudioMonitor(const SessionFence& session) {
  auto& sa = state_;
  // This tick's own handle: a step below that ends the recovery cancels it.
  const runtime::DelayedWork running = sa.systemAudioMonitorTick;
  if (!session_.recording() || !systemAudioRecordingEnabled() ||
      session != session_.currentFence() || !sa.systemAudioRecoveryStartedAt) {
    return;
  }
  const uint64_t now = session_.runtime().monotonicNanos();
  if (sa.activeSystemTap) {
    if (sa.systemAudioRecoveryOutputGeneration != session_.currentOutputGeneration()) {
      rebuildSystemAudio(SystemTapLiveness::deviceLost, true);
    } else if (mixGate_->hasReceivedFrames(sa.activeSystemTap->token)) {
      session_.setMeeting(true);
      sa.outputHandover = false;
      sa.systemAudioRebuilding = false;
      sa.systemAudioRecoveryOutputGeneration.reset();
      sa.sysDeadWarned = false;
      session_.setDegradedReason(std::nullopt);
      sa.dataHealthRecoveryActive = false;
      sa.dataHealthRetryAt.reset();
      sa.failedSystemAttachBuilds = 0;
      sa.systemSourceHealthResetForRecovery = false;
      emitSystemAudioRoute("first_frame", "pcm_confirmed");
      emitSystemHealth(SystemHealthPhase::linkReady, "first_pcm", std::nullopt, std::nullopt);
      sa.systemAudioMonitorTick.cancel();
      sa.systemAudioRecoveryStartedAt.reset();
      sa.systemAudioAttachedAt.reset();
      sa.systemAudioAttachStartedAt.reset();
      session_.emitRecordingState(true);
      return;
    } else if (sa.systemAudioAttachedAt &&
               now - *sa.systemAudioAttachedAt >=
                   SystemAudioState::systemAudioFirstFrameTimeoutNanos) {
      emitSystemAudioRoute("first_frame_timeout", "pcm_pending");
      rebuildSystemAudio(SystemTapLiveness::callbackStalled);
    }
  } else if (sa.pendingSystemAttach && sa.systemAudioAttachStartedAt &&
             now - *sa.systemAudioAttachStartedAt >=
                 SystemAudioState::systemAudioAttachSoftTimeoutNanos) {
    emitSystemAudioRoute("attach_soft_timeout", "attach_pending");
    endSystemAudioHandover();
    if (sa.pendingSystemAttachCancellation) sa.pendingSystemAttachCancellation->cancel();
    sa.pendingSystemAttach.reset();
    sa.pendingSystemAttachCancellation.reset();
    sa.systemAudioAttachStartedAt.reset();
    scheduleSystemAudioRecoveryRetry(retryDelayAfterFailedBuildMs());
  }
  // A rebuild above may have started a new recovery; the notice counts from its start.
  if (sa.systemAudioRecoveryStartedAt &&
      now - *sa.systemAudioRecoveryStartedAt >=
          SystemAudioState::systemAudioUnavailableNoticeNanos &&
      !session_.degraded()) {
    session_.setDegradedReason(kStalledCode);
    emitSystemAudioWarning(kStalledCode, kStillPending);
    session_.emitRecordingState(false);
  }
  if (running.isCancelled()) return;
  scheduleSystemAudioMonitor(session);
}

void SystemAudioSource::scheduleSystemAudioRecoveryRetry(std::optional<int64_t> delayMs) {
  auto& sa = state_;
  if (!systemAudioWanted() || !sa.systemAudioRebuilding) return;
  scheduleStableSystemAudioRoutePoll(
      delayMs.value_or(SystemAudioState::systemAudioRecoveryRetryMs));
}

// One wait at a time: a new retry replaces the poll of an earlier one.
void SystemAudioSource::scheduleStableSystemAudioRoutePoll(int64_t delayMs) {
  state_.systemAudioRecoveryWait.cancel();
  state_.systemAudioRecoveryWait = scheduleOnControlQueue(delayMs, [this] {
    assertOnControlQueue();
    waitForStableSystemAudioRoute();
  });
}

void SystemAudioSource::waitForStableSystemAudioRoute() {
  auto& sa = state_;
  if (!systemAudioWanted() || !sa.systemAudioRebuilding || sa.pendingSystemAttach ||
      sa.activeSystemTap) {
    return;
  }
  const auto route = session_.outputRoute();
  if (route.complete && (route.stable || sa.outputHandover) && route.hasOutput) {
    sa.systemAudioRecoveryOutputGeneration = route.outputGeneration;
    requestSystemAudioAttach(kStalledCode, kCouldNotRecover);
    return;
  }
  scheduleStableSystemAudioRoutePoll(SystemAudioState::systemAudioRouteStabilityPollMs);
}

// Ends a recovery: its pending monitor tick and route wait are cancelled.
void SystemAudioSource::stopSystemAudioRecovery() {
  auto& sa = state_;
  sa.systemAudioMonitorTick.cancel();
  sa.systemAudioRecoveryStartedAt.reset();
  sa.systemAudioAttachedAt.reset();
  sa.systemAudioAttachStartedAt.reset();
  sa.systemAudioRebuilding = false;
  sa.systemAudioRecoveryWait.cancel();
  sa.systemAudioRecoveryOutputGeneration.reset();
  sa.failedSystemAttachBuilds = 0;
  sa.systemSourceHealthResetForRecovery = false;
  sa.outputHandover = false;
  session_.setMeeting(false);
}

// A handover that failed is a loss: the gap is no longer bridged, and the retry waits for a
// settled route like any other.
void SystemAudioSource::endSystemAudioHandover() {
  auto& sa = state_;
  if (!sa.outputHandover) return;
  sa.outputHandover = false;
  mixGate_->invalidate(session_.currentFence());
}

void SystemAudioSource::fenceAndReleaseSystemAudio() {
  auto& sa = state_;
  stopSystemAudioRecovery();
  ++sa.attachGeneration;
  if (sa.pendingSystemAttachCancellation) sa.pendingSystemAttachCancellation->cancel();
  sa.pendingSystemAttachCancellation.reset();
  sa.pendingSystemAttach.reset();
  sa.systemLivenessCheckPending = false;
  mixGate_->invalidate(session_.currentFence());
  if (sa.activeSystemTap) {
    auto lease = std::move(sa.activeSystemTap->lease);
    sa.activeSystemTap.reset();
    coordinator_->release(std::move(lease));
  }
}

// A pending attempt and an active tap are left as they are: their generations are stale now.
void SystemAudioSource::degradeSystemAudio(const std::string& code, const std::string& message) {
  stopSystemAudioRecovery();
  session_.setDegradedReason(code);
  emitSystemAudioWarning(code, message);
  session_.emitRecordingState(false);
}

// ---- events ----

void SystemAudioSource::emitSystemHealth(SystemHealthPhase phase, const std::string& reason,
                                         std::optional<SystemAttachToken> token,
                                         std::optional<int64_t> error) {
  auto& sa = state_;
  if (!token && sa.activeSystemTap) token = sa.activeSystemTap->token;
  const double now = session_.runtime().uptimeSeconds();
  Event event = makeEvent("systemAudioHealth");
  if (token) {
    if (const auto health = mixGate_->healthSnapshot(*token)) event.update(health->fields(now));
  }
  event["phase"] = systemHealthPhaseText(phase);
  event["reason"] = reason;
  event["sessionGeneration"] = session_.currentFence().sessionGeneration;
  event["attachGeneration"] = token ? token->attachGeneration : sa.attachGeneration;
  event["automaticAttempts"] = static_cast<int64_t>(sa.systemHealthBudget.attempts.size());
  if (sa.dataHealthRetryAt) {
    event["retryInMs"] = static_cast<int64_t>(std::max(*sa.dataHealthRetryAt - now, 0.0) * 1000);
  }
  event["signalState"] = signalStateText(state_.systemAudioSignalState);
  if (error) event["errorCode"] = *error;
  session_.events().emit(event);
  session_.reportSystemHealthPhase(phase);
  if (phase == SystemHealthPhase::attachFailed) sa.systemHealthAttemptActive = false;
}

void SystemAudioSource::emitSystemAudioWarning(const std::string& code,
                                               const std::string& message) {
  Event warn = makeEvent("warn");
  warn["code"] = code;
  warn["message"] = message;
  session_.events().emit(warn);
}

void SystemAudioSource::emitSystemAudioRoute(const char* phase, const char* reason) {
  session_.emitOutputRouteEvent(phase, reason);
}

}  // namespace corvena::recorder
