// The recorder's system-audio operations: attaching a tap to the session through the attach
// coordinator, the 100 ms attach monitor that confirms its first frames or gives up on it,
// retries once the output route is stable, degrading to microphone only, rebuilding a tap that
// failed, and releasing everything when system audio is turned off or the session ends.
// Everything here runs on the control queue, except the builds and releases on the attach
// worker and the tap's callbacks, which only post back here.

#include "recorder/control/recorder.h"
#include "recorder/microphone/audio_route_observer.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>

namespace corvena::recorder {

namespace {

constexpr uint64_t kMs = 1'000'000;

// Used for three outcomes: a failed re-attach, an exhausted repair budget and the monitor's notice
// that recovery is slow. The message tells them apart, not the code.
constexpr const char* kStalledCode = "sysaudio_stalled";
constexpr const char* kCouldNotRecover =
    "system audio could not recover \u2014 recording continues with microphone only";
constexpr const char* kBudgetExhausted =
    "system audio automatic repair budget exhausted \u2014 retrying after cooldown";
// Sent as a notice only: unlike the two messages above, it does not go through degradeSystemAudio,
// so the recovery keeps running after it.
constexpr const char* kStillPending =
    "system audio recovery is still pending \u2014 retrying automatically";

std::chrono::milliseconds ms(int64_t value) {
  return std::chrono::milliseconds(value);
}

}  // namespace

// ---- session steps ----

void Recorder::beginSystemAudioSession() {
  systemAudio_.mixGate->beginSession(currentFence());
}

void Recorder::startSystemAudioForSession() {
  // The other modes record the microphone alone, so no tap is requested and no warning is sent.
  if (session_.requestedMode != "meeting") return;
  requestSystemAudioAttach(
      "sysaudio_start_failed",
      "system audio tap could not start \u2014 only your mic will be recorded");
}

// The health events come before the release because emitSystemHealth takes its token, and through
// it the gate's health snapshot, from the active tap. After fenceAndReleaseSystemAudio there would
// be no tap to describe.
void Recorder::endSystemAudioSession() {
  assertOnControlQueue();
  reportSystemRepairHealthEnded();
  if (systemAudio_.activeSystemTap)
    emitSystemHealth("terminal", "capture_ended", std::nullopt, std::nullopt);
  fenceAndReleaseSystemAudio();
}

void Recorder::pauseSystemAudio(bool paused) {
  systemAudio_.mixGate->setPaused(paused, currentFence());
}

bool Recorder::canSwitchSystemAudioOn() const {
  return !systemAudio_.pendingSystemAttach && !systemAudio_.activeSystemTap;
}

// The source's health and the recording state are announced before the request, so listeners see
// them ahead of the attach events. The request itself does nothing if the source is disabled or an
// attempt or a tap already exists.
void Recorder::switchSystemAudioOn() {
  assertOnControlQueue();
  startSystemSourceHealth();
  emitRecordingState(false);
  requestSystemAudioAttach(
      "sysaudio_switch_failed",
      "could not add system audio \u2014 recording continues with microphone only");
}

void Recorder::switchSystemAudioOff() {
  assertOnControlQueue();
  session_.systemAudioSignalState = "unknown";
  // With this flag cleared, a later switch-on does not go through the repair budget in
  // requestSystemAudioAttach and is not refused for attempts made before the switch-off.
  systemAudio_.dataHealthRecoveryActive = false;
  systemAudio_.dataHealthRetryAt.reset();
  session_.degradedReason.reset();
  fenceAndReleaseSystemAudio();
}

// Three situations are handled: an active tap is rebuilt; with no tap, no attempt and no recovery,
// a new attach starts; and a recovery that is waiting after failed builds has its wait shortened.
// An attempt still in progress is left alone, since its result is checked against the output
// generation when it arrives.
void Recorder::handleSystemAudioRouteChange(uint32_t selector) {
  assertOnControlQueue();
  if (session_.requestedMode != "meeting" || !systemAudioRecordingEnabled()) return;
  if (isOutputRouteSelector(selector)) {
    // A new output route is a fresh cause, so the attach that follows is not counted against the
    // data-health repair budget.
    systemAudio_.dataHealthRecoveryActive = false;
    systemAudio_.dataHealthRetryAt.reset();
  }
  if (systemAudio_.activeSystemTap) {
    // The sound moved when there is an output to move to; with none it is lost.
    const bool outputMoved =
        isOutputRouteSelector(selector) &&
        env_.routeState.defaultDeviceUID(audio::DefaultDeviceRole::output).uid.has_value();
    rebuildSystemAudio(SystemTapLiveness::deviceLost, outputMoved);
    return;
  }
  auto& sa = systemAudio_;
  // Neither recovering nor attaching means an earlier recovery was given up, for example by
  // degradeSystemAudio. A route change is then a reason to try again.
  if (!sa.systemAudioRebuilding && !sa.pendingSystemAttach) {
    requestSystemAudioAttach(kStalledCode, kCouldNotRecover);
  } else if (sa.systemAudioRebuilding && !sa.pendingSystemAttach &&
             sa.failedSystemAttachBuilds > 0) {
    // Another output may well be buildable: it need not wait out the back-off of the last one.
    sa.failedSystemAttachBuilds = 0;
    // Scheduling again also bumps the wait generation, so the long back-off wait still queued
    // finds itself stale and does not start a second attempt.
    scheduleSystemAudioRecoveryRetry(std::nullopt);
  }
}

// ---- attach ----

bool Recorder::systemAudioRecordingEnabled() {
  // The flag belongs to the source settings guarded by this lock, so it is read under the lock
  // even though the caller is on the control queue.
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.systemAudioRecordingEnabled;
}

bool Recorder::systemAudioWanted() {
  return session_.recording && session_.requestedMode == "meeting" && systemAudioRecordingEnabled();
}

// Starts one attach attempt: health and budget bookkeeping, the permission check, then a build on
// the coordinator whose result comes back to handleSystemAttachResult. The failure code and
// message are used only when no recovery is running; during a recovery a failure schedules a retry
// instead.
void Recorder::requestSystemAudioAttach(const std::string& failureCode,
                                        const std::string& failureMessage) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  // At most one attempt or tap exists at a time. Several paths ask for an attach (session start,
  // switch-on, route changes, retries), and this makes a surplus request harmless.
  if (!session_.recording || !systemAudioRecordingEnabled() || sa.pendingSystemAttach ||
      sa.activeSystemTap) {
    return;
  }
  // The source health is reset once per recovery, not once per retry. The flag is cleared when the
  // first frames arrive or the recovery is stopped.
  if (!sa.systemSourceHealthResetForRecovery) {
    resetSystemSourceHealthForRepair();
    sa.systemSourceHealthResetForRecovery = true;
  }

  if (sa.dataHealthRecoveryActive) {
    const double now = env_.runtime.uptimeSeconds();
    // Only repairs caused by bad data health spend the budget; attaches for a session start or a
    // lost device skip this block.
    if (!sa.systemHealthBudget.admit(now)) {
      // Set before the event is emitted, because emitSystemHealth derives retryInMs from it.
      sa.dataHealthRetryAt = sa.systemHealthBudget.nextRetry(now);
      session_.systemAudioSignalState = "recovery_backoff";
      emitSystemHealth("budget_exhausted", sa.dataHealthRecoveryReason, std::nullopt, std::nullopt);
      degradeSystemAudio(kStalledCode, kBudgetExhausted);
      return;
    }
    // The previous attempt was never closed, so it is reported as failed before the next is
    // announced. An attach_failed health event clears the flag, and then nothing is reported here.
    if (sa.systemHealthAttemptActive) {
      emitSourceHealth("source_repair_attempt_finished", "system_audio", "first_frame_timeout",
                       "failed");
    }
    ++sa.systemHealthAttempt;
    sa.systemHealthAttemptActive = true;
    emitSourceHealth("source_repair_attempt_started", "system_audio", sa.dataHealthRecoveryReason);
    session_.systemAudioSignalState = "awaiting_signal";
  }

  // Linux asks no consent for capture and has no version gate; a platform that refuses
  // consent degrades here.
  if (env_.audio.systemAudioPermission().status() != 0) {
    degradeSystemAudio(
        "sysaudio_unauthorized",
        "system audio not authorized \u2014 recording continues with microphone only");
    return;
  }

  // Does nothing when a recovery is already running, so retries keep its start time and the delay
  // before the "still pending" notice covers them all.
  beginSystemAudioRecovery();
  // Noted before the build starts. The result handler and the monitor compare it with the current
  // generation to find out whether the output changed in the meantime.
  sa.systemAudioRecoveryOutputGeneration = env_.routeState.currentOutputGeneration();
  ++sa.attachGeneration;
  const SystemAttachToken token{currentFence(), sa.attachGeneration};
  auto cancellation = std::make_shared<SystemAttachCancellation>();
  // The token must be in place before the coordinator starts, since failure reports and the result
  // are accepted only while it matches the pending one.
  sa.pendingSystemAttach = token;
  sa.pendingSystemAttachCancellation = cancellation;
  sa.systemAudioAttachStartedAt = env_.runtime.monotonicNanos();
  emitSystemAudioRoute("attach_started", "system_attach");

  const auto weak = weak_from_this();
  // The first callback builds on the attach worker; the second receives the result and posts it to
  // the control queue. Both hold the recorder weakly, so an attempt in progress does not keep it
  // alive.
  const bool started = sa.coordinator->start(
      [weak, token, cancellation]() -> std::shared_ptr<SystemTapResources> {
        const auto self = weak.lock();
        return self ? self->buildSystemTap(token, cancellation) : nullptr;
      },
      [weak, queue = env_.controlQueue, token, failureCode,
       failureMessage](SystemAttachResult result) {
        queue->async([weak, token, failureCode, failureMessage,
                      result = std::move(result)]() mutable {
          if (const auto self = weak.lock()) {
            self->handleSystemAttachResult(std::move(result), token, failureCode, failureMessage);
          } else if (result) {
            // No recorder is left to hand the lease back to a coordinator, so the finished tap is
            // destroyed right here rather than abandoned.
            result->resources->destroy();
          }
        });
      });
  if (started) return;
  // The coordinator did not take the attempt, so no result will come to clear it. Left pending, it
  // would block every later request at the guard above.
  cancellation->cancel();
  sa.pendingSystemAttach.reset();
  sa.pendingSystemAttachCancellation.reset();
  if (sa.systemAudioRebuilding) {
    scheduleSystemAudioRecoveryRetry(std::nullopt);
  } else {
    degradeSystemAudio(failureCode, failureMessage);
  }
}

void Recorder::handleSystemAttachResult(SystemAttachResult result, const SystemAttachToken& token,
                                        const std::string& failureCode,
                                        const std::string& failureMessage) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  // A late result of a superseded attempt does not match, and must not clear the state of the
  // newer attempt that has taken its place.
  const bool pending = sa.pendingSystemAttach == token;
  const bool wanted = session_.recording && pending && token.session == currentFence() &&
                      session_.requestedMode == "meeting" && systemAudioRecordingEnabled();
  if (pending) {
    sa.pendingSystemAttach.reset();
    sa.pendingSystemAttachCancellation.reset();
    sa.systemAudioAttachStartedAt.reset();
  }
  if (result) {
    if (!wanted) {
      // A built tap is a live resource even when nobody wants it any more, so it goes back through
      // the coordinator instead of just being dropped.
      sa.coordinator->release(std::move(*result));
      return;
    }
    if (sa.systemAudioRecoveryOutputGeneration != env_.routeState.currentOutputGeneration()) {
      // The output device changed while the tap was built: it captures the old one.
      sa.coordinator->release(std::move(*result));
      // During a handover the gap is being bridged, so the next attempt is due at once; otherwise
      // the usual retry delay applies.
      scheduleSystemAudioRecoveryRetry(sa.outputHandover ? std::optional<int64_t>(0)
                                                         : std::nullopt);
      return;
    }
    if (!sa.mixGate->activate(token)) {
      sa.coordinator->release(std::move(*result));
      return;
    }
    // The tap is active but not yet confirmed: session_.meeting stays false until the monitor sees
    // frames for this token. The time noted next starts the first-frame timeout.
    sa.activeSystemTap = ActiveSystemTap{token, std::move(*result)};
    sa.systemAudioAttachedAt = env_.runtime.monotonicNanos();
    emitSystemAudioRoute("attached", "tap_created");
    return;
  }
  // The failure of an attempt that is no longer pending is ignored. If the monitor timed it out,
  // that failure was already counted and its retry scheduled.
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
int64_t Recorder::retryDelayAfterFailedBuildMs() {
  // Each call counts one failure, so it must be called once per failed build. With a base delay of
  // d, the first failure gives d, the second 2d and the third 4d (failed is 3, so the loop doubles
  // for i = 1 and 2). The final min trims a doubling that overshot the maximum.
  auto& failed = systemAudio_.failedSystemAttachBuilds;
  ++failed;
  int64_t delay = SystemAudioState::systemAudioRecoveryRetryMs;
  for (int64_t i = 1; i < failed && delay < SystemAudioState::systemAudioMaximumRetryMs; ++i)
    delay *= 2;
  return std::min(delay, SystemAudioState::systemAudioMaximumRetryMs);
}

void Recorder::beginSystemAudioRecovery() {
  auto& sa = systemAudio_;
  // The start time doubles as the "recovery running" mark. Without this return, every retry would
  // start another chain of monitor ticks.
  if (sa.systemAudioRecoveryStartedAt) return;
  sa.systemAudioRecoveryStartedAt = env_.runtime.monotonicNanos();
  sa.systemAudioRebuilding = true;
  session_.meeting = false;
  session_.degradedReason.reset();
  // Ticks left over from an earlier recovery carry the old generation and stop at their next run.
  ++sa.systemAudioMonitorGeneration;
  emitRecordingState(false);
  scheduleSystemAudioMonitor(sa.systemAudioMonitorGeneration, currentFence());
}

void Recorder::scheduleSystemAudioMonitor(uint64_t generation, const SessionFence& session) {
  env_.controlQueue->asyncAfter(ms(SystemAudioState::systemAudioMonitorIntervalMs),
                                [weak = weak_from_this(), generation, session] {
                                  if (const auto self = weak.lock())
                                    self->runSystemAudioMonitor(generation, session);
                                });
}

// One tick of the attach monitor: confirms the first frames of an activated tap, gives up on
// a tap without frames or a build that takes too long, and warns once when recovery drags on.
void Recorder::runSystemAudioMonitor(uint64_t generation, const SessionFence& session) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  // Returning without scheduling another tick is what ends the chain. The fence catches a tick
  // that outlived its session, the generation one that outlived its recovery.
  if (!session_.recording || !systemAudioRecordingEnabled() || session != currentFence() ||
      generation != sa.systemAudioMonitorGeneration || !sa.systemAudioRecoveryStartedAt) {
    return;
  }
  const uint64_t now = env_.runtime.monotonicNanos();
  if (sa.activeSystemTap) {
    // The output changed after the tap was activated. This is checked before the frames, so that a
    // tap on the old device is not confirmed. The sound has another output to go to, so the
    // rebuild is a handover.
    if (sa.systemAudioRecoveryOutputGeneration != env_.routeState.currentOutputGeneration()) {
      rebuildSystemAudio(SystemTapLiveness::deviceLost, true);
    } else if (sa.mixGate->hasReceivedFrames(sa.activeSystemTap->token)) {
      session_.meeting = true;
      sa.outputHandover = false;
      sa.systemAudioRebuilding = false;
      sa.systemAudioRecoveryOutputGeneration.reset();
      sa.sysDeadWarned = false;
      session_.degradedReason.reset();
      sa.dataHealthRecoveryActive = false;
      sa.dataHealthRetryAt.reset();
      sa.failedSystemAttachBuilds = 0;
      sa.systemSourceHealthResetForRecovery = false;
      emitSystemAudioRoute("first_frame", "pcm_confirmed");
      emitSystemHealth("link_ready", "first_pcm", std::nullopt, std::nullopt);
      // The recovery is complete. The new generation and the return end this chain of ticks, and
      // clearing the start time lets a later recovery begin with a chain of its own.
      ++sa.systemAudioMonitorGeneration;
      sa.systemAudioRecoveryStartedAt.reset();
      sa.systemAudioAttachedAt.reset();
      sa.systemAudioAttachStartedAt.reset();
      emitRecordingState(true);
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
    // The worker may still be busy with this build. Once the token is no longer pending, a tap
    // that arrives late counts as unwanted and is released, while the retry goes ahead with a new
    // token.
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
      !session_.degradedReason) {
    // The reason also serves as the "already warned" mark, as the condition above requires it to
    // be empty. The next recovery clears it when it begins.
    session_.degradedReason = kStalledCode;
    emitSystemAudioWarning(kStalledCode, kStillPending);
    emitRecordingState(false);
  }
  // The tick passes on the generation it was scheduled with. If a step above ended the recovery,
  // the next tick finds it stale and stops.
  scheduleSystemAudioMonitor(generation, session);
}

void Recorder::scheduleSystemAudioRecoveryRetry(std::optional<int64_t> delayMs) {
  auto& sa = systemAudio_;
  if (!systemAudioWanted() || !sa.systemAudioRebuilding) return;
  // Only the newest wait may act: each new retry makes the earlier timers and polls stale, so two
  // of them cannot both start an attach.
  const uint64_t waitGeneration = ++sa.systemAudioRecoveryWaitGeneration;
  env_.controlQueue->asyncAfter(ms(delayMs.value_or(SystemAudioState::systemAudioRecoveryRetryMs)),
                                [weak = weak_from_this(), waitGeneration] {
                                  if (const auto self = weak.lock())
                                    self->waitForStableSystemAudioRoute(waitGeneration);
                                });
}

void Recorder::waitForStableSystemAudioRoute(uint64_t waitGeneration) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  if (!systemAudioWanted() || !sa.systemAudioRebuilding ||
      waitGeneration != sa.systemAudioRecoveryWaitGeneration || sa.pendingSystemAttach ||
      sa.activeSystemTap) {
    return;
  }
  const auto route = env_.routeState.snapshot();
  // Normally the route must have settled, or the tap would be built for a device about to change
  // again. A handover does not wait for that, to keep the gap short, but it still needs a complete
  // snapshot and a default output.
  if (route.complete && (route.stable || sa.outputHandover) &&
      (route.defaultOutputUID || route.defaultSystemOutputUID)) {
    sa.systemAudioRecoveryOutputGeneration = route.outputGeneration;
    requestSystemAudioAttach(kStalledCode, kCouldNotRecover);
    return;
  }
  // Polls under the same wait generation, with no limit of its own: it goes on while there is no
  // usable output and stops when the recovery ends or a newer retry replaces it.
  env_.controlQueue->asyncAfter(ms(SystemAudioState::systemAudioRouteStabilityPollMs),
                                [weak = weak_from_this(), waitGeneration] {
                                  if (const auto self = weak.lock())
                                    self->waitForStableSystemAudioRoute(waitGeneration);
                                });
}

// Ends a recovery: its monitor ticks and route waits find their generations stale.
void Recorder::stopSystemAudioRecovery() {
  auto& sa = systemAudio_;
  ++sa.systemAudioMonitorGeneration;
  sa.systemAudioRecoveryStartedAt.reset();
  sa.systemAudioAttachedAt.reset();
  sa.systemAudioAttachStartedAt.reset();
  sa.systemAudioRebuilding = false;
  ++sa.systemAudioRecoveryWaitGeneration;
  sa.systemAudioRecoveryOutputGeneration.reset();
  sa.failedSystemAttachBuilds = 0;
  sa.systemSourceHealthResetForRecovery = false;
  sa.outputHandover = false;
  session_.meeting = false;
}

// A handover that failed is a loss: the gap is no longer bridged, and the retry waits for a
// settled route like any other.
void Recorder::endSystemAudioHandover() {
  auto& sa = systemAudio_;
  if (!sa.outputHandover) return;
  sa.outputHandover = false;
  // The rebuild told the gate to hand over rather than invalidate; this makes up for it now that
  // no tap will follow in time.
  sa.mixGate->invalidate(currentFence());
}

void Recorder::fenceAndReleaseSystemAudio() {
  auto& sa = systemAudio_;
  stopSystemAudioRecovery();
  ++sa.attachGeneration;
  // Cancelling and clearing the attempt makes a result still on its way count as unwanted, so
  // handleSystemAttachResult releases its tap.
  if (sa.pendingSystemAttachCancellation) sa.pendingSystemAttachCancellation->cancel();
  sa.pendingSystemAttachCancellation.reset();
  sa.pendingSystemAttach.reset();
  sa.systemLivenessCheckPending = false;
  sa.mixGate->invalidate(currentFence());
  if (sa.activeSystemTap) {
    // The lease is moved out first because resetting the active tap destroys the object that holds
    // it. The state then already shows no tap when the release starts.
    auto lease = std::move(sa.activeSystemTap->lease);
    sa.activeSystemTap.reset();
    sa.coordinator->release(std::move(lease));
  }
}

// A pending attempt and an active tap are left as they are: their generations are stale now.
void Recorder::degradeSystemAudio(const std::string& code, const std::string& message) {
  // Stopping comes first and the state event last, so that the event shows the meeting flag
  // cleared together with the new reason.
  stopSystemAudioRecovery();
  session_.degradedReason = code;
  emitSystemAudioWarning(code, message);
  emitRecordingState(false);
}

// ---- rebuild ----

void Recorder::rebuildSystemAudio(SystemTapLiveness after, bool outputMoved) {
  if (!systemAudioWanted() || !systemAudio_.activeSystemTap) return;
  // A lost device or a changed format explains the failure by itself, so this rebuild leaves
  // data-health recovery and its budget. A stalled callback keeps the flag as it is.
  if (after == SystemTapLiveness::deviceLost || after == SystemTapLiveness::streamFormatChanged) {
    systemAudio_.dataHealthRecoveryActive = false;
  }
  // The meeting detector holds the gap of a meeting whose audio followed the lost device.
  if (after == SystemTapLiveness::deviceLost && env_.noteSafariSystemAudioMigration) {
    env_.noteSafariSystemAudioMigration();
  }
  rebuildSystemAudio(
      std::string(after == SystemTapLiveness::healthy ? "callback_stalled"
                                                      : systemTapLivenessText(after)),
      outputMoved);
}

void Recorder::rebuildSystemAudio(const std::string& reason, bool outputMoved) {
  assertOnControlQueue();
  auto& sa = systemAudio_;
  if (!systemAudioWanted() || !sa.activeSystemTap) return;
  // Emitted while the old tap is still active, so the event carries that tap's token and health
  // figures.
  emitSystemHealth("repair_started", reason, std::nullopt, std::nullopt);
  session_.systemAudioSignalState = "awaiting_signal";
  beginSystemAudioRecovery();

  auto lease = std::move(sa.activeSystemTap->lease);
  sa.activeSystemTap.reset();
  sa.systemAudioAttachedAt.reset();
  session_.meeting = false;
  // Sound that moved to another output is the same source: the gap to the new tap is bridged.
  if (outputMoved) {
    sa.mixGate->handOver(currentFence());
  } else {
    sa.mixGate->invalidate(currentFence());
  }
  // Set after beginSystemAudioRecovery and kept until first frames, a failed build or a stop. It
  // lets the retries skip the wait for a stable route.
  sa.outputHandover = outputMoved;
  ++sa.attachGeneration;

  Event warn = makeEvent("warn");
  warn["message"] = "system audio " + reason + " \u2192 rebuilding tap and converter";
  env_.events.emit(warn);

  // The new attach waits until the old tap is gone.
  sa.coordinator->release(std::move(lease), [weak = weak_from_this(), queue = env_.controlQueue,
                                             session = currentFence()] {
    // The release finishes away from the control queue. By the time this step runs, the session
    // may have ended or system audio been switched off, so both are checked again before a retry
    // is scheduled.
    queue->async([weak, session] {
      const auto self = weak.lock();
      if (!self || !self->systemAudioWanted() || self->currentFence() != session ||
          !self->systemAudio_.systemAudioRebuilding) {
        return;
      }
      self->scheduleSystemAudioRecoveryRetry(0);
    });
  });
}

// ---- the tap ----

std::shared_ptr<SystemTapResources> Recorder::buildSystemTap(
    const SystemAttachToken& token, const std::shared_ptr<SystemAttachCancellation>& cancellation) {
  runtime::assertOnQueue(*systemAudio_.coordinator->worker());
  const auto weak = weak_from_this();
  // The qualifier picks the free function; without it the name would resolve to this member.
  return recorder::buildSystemTap(SystemTapBuildRequest{
      env_.runtime, [&audio = env_.audio] { return audio.makeSystemTap(); }, token, cancellation,
      systemAudio_.mixGate, static_cast<int64_t>(::getpid()),
      [weak, queue = env_.controlQueue, token] {
        // The token travels with each callback, so a report from a tap that has since been
        // replaced is recognised and ignored on the control queue.
        queue->async([weak, token] {
          if (const auto self = weak.lock()) self->handleSystemTapFormatChange(token);
        });
      },
      [weak, queue = env_.controlQueue, token](audio::SystemTapStage stage, int32_t status) {
        queue->async([weak, token, stage, status] {
          if (const auto self = weak.lock()) self->reportSystemTapFailure(token, stage, status);
        });
      }});
}

void Recorder::reportSystemTapFailure(const SystemAttachToken& token, audio::SystemTapStage stage,
                                      int32_t status) {
  if (!session_.recording || token.session != currentFence() ||
      systemAudio_.pendingSystemAttach != token)
    return;
  // The token is passed explicitly because a tap that failed to build never became the active one.
  // This phase also closes the running repair attempt in emitSystemHealth.
  emitSystemHealth("attach_failed", audio::systemTapStageName(stage), token, status);
}

// A tap reports a change too when what it captured went away (its device or the sound server):
// the probe tells a lost device from a new format before the rebuild says which it was.
void Recorder::handleSystemTapFormatChange(const SystemAttachToken& token) {
  auto& sa = systemAudio_;
  if (!session_.recording || !sa.activeSystemTap || sa.activeSystemTap->token != token) return;
  sa.sysDeadWarned = true;  // the heartbeat's probe need not warn about this tap again
  // The probe answers asynchronously, so rebuildChangedSystemTap compares the token again: another
  // rebuild may have replaced the tap while the answer was on its way.
  sa.coordinator->checkAlive(
      sa.activeSystemTap->lease,
      [weak = weak_from_this(), queue = env_.controlQueue, token](SystemTapLiveness liveness) {
        queue->async([weak, token, liveness] {
          if (const auto self = weak.lock()) self->rebuildChangedSystemTap(token, liveness);
        });
      });
}

void Recorder::rebuildChangedSystemTap(const SystemAttachToken& token, SystemTapLiveness liveness) {
  auto& sa = systemAudio_;
  if (!session_.recording || !sa.activeSystemTap || sa.activeSystemTap->token != token) return;
  // A live tap that reports a change captures an output the sound has left (or one whose format
  // changed): the sound goes on elsewhere. A dead one lost its device.
  if (liveness == SystemTapLiveness::deviceLost) {
    rebuildSystemAudio(SystemTapLiveness::deviceLost);
  } else {
    rebuildSystemAudio(SystemTapLiveness::streamFormatChanged, true);
  }
}

// ---- events ----

void Recorder::emitSystemHealth(const std::string& phase, const std::string& reason,
                                std::optional<SystemAttachToken> token,
                                std::optional<int64_t> error) {
  auto& sa = systemAudio_;
  // Without a token from the caller the event describes the active tap. With neither, it has no
  // health figures and reports the latest attach generation.
  if (!token && sa.activeSystemTap) token = sa.activeSystemTap->token;
  const double now = env_.runtime.uptimeSeconds();
  Event event = makeEvent("systemAudioHealth");
  if (token) {
    if (const auto health = sa.mixGate->healthSnapshot(*token)) event.update(health->fields(now));
  }
  event["phase"] = phase;
  event["reason"] = reason;
  event["sessionGeneration"] = session_.sessionGeneration;
  event["attachGeneration"] = token ? token->attachGeneration : sa.attachGeneration;
  event["automaticAttempts"] = static_cast<int64_t>(sa.systemHealthBudget.attempts.size());
  if (sa.dataHealthRetryAt) {
    // Remaining wait in milliseconds, not below zero: a retry due at 130.0 s seen at 127.5 s gives
    // 2500, and one already due gives 0.
    event["retryInMs"] = static_cast<int64_t>(std::max(*sa.dataHealthRetryAt - now, 0.0) * 1000);
  }
  event["signalState"] = session_.systemAudioSignalState;
  if (error) event["errorCode"] = *error;
  env_.events.emit(event);
  reportSystemHealthPhase(phase);
  // The attempt counts as closed, so the next request does not report it a second time as a
  // first-frame timeout.
  if (phase == "attach_failed") sa.systemHealthAttemptActive = false;
}

void Recorder::emitSystemAudioWarning(const std::string& code, const std::string& message) {
  Event warn = makeEvent("warn");
  warn["code"] = code;
  warn["message"] = message;
  env_.events.emit(warn);
}

void Recorder::emitSystemAudioRoute(const char* phase, const char* reason) {
  emitDefaultRouteEvent(false, phase, reason, true);
}

}  // namespace corvena::recorder
