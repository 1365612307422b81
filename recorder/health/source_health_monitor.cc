/*
 * Judges once a second whether the recorded sources still deliver data and signal, reports what it
 * finds and asks for repairs. Commits feed state_ under the source commit lock, while the control
 * queue keeps in tracking_ what the last tick saw of the microphone and the pause. Each tick polls
 * both sources into notes, acts on those notes, publishes the energy summary and schedules the
 * next tick. Events are emitted after the lock is released, because building one takes that lock
 * again.
 */
#include "recorder/health/source_health_monitor.h"

#include "common/event.h"
#include "platform/audio/audio_platform.h"
#include "recorder/common/event_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace corvena::recorder {

namespace {

constexpr double kMicStallSeconds = 3;
// Applies to an external microphone under repair that is not yet active, which gets longer than
// the 3 s stall limit.
constexpr double kExternalFirstFrameTimeoutSeconds = 10;

// Why the microphone's data stopped, or none: no callback, no conversion or (when its committed
// frames are watched) no frame for 3 s.
const char* micStallReason(double now, double lastCallback, double lastConverted,
                           std::optional<double> lastFrame) {
  // The order names the earliest stage that stopped, since a missing callback soon starves the
  // later stages too. With the last callback 1 s ago and the last conversion 3 s ago, the answer
  // is conversion_stalled.
  if (now - lastCallback >= kMicStallSeconds) return "callback_stalled";
  if (now - lastConverted >= kMicStallSeconds) return "conversion_stalled";
  if (lastFrame && now - *lastFrame >= kMicStallSeconds) return "mix_stalled";
  return nullptr;
}

int64_t monotonicMs(const runtime::Runtime& clock) {
  return static_cast<int64_t>(clock.monotonicNanos() / 1'000'000);
}

}  // namespace

// The session's control queue must exist by now, as it is dereferenced here. All members set here
// are references, so what they name must outlive the monitor.
SourceHealthMonitor::SourceHealthMonitor(SessionContext& session, MicrophoneHealthPort& microphone,
                                         SystemAudioSource& systemAudio,
                                         runtime::NamedLock& sourceCommitLock)
    : session_(session),
      microphone_(microphone),
      systemAudio_(systemAudio),
      sourceCommitLock_(sourceCommitLock),
      controlQueue_(*session.controlQueue()) {}

void SourceHealthMonitor::assertOnControlQueue(std::source_location where) const {
  runtime::assertOnQueue(controlQueue_, where);
}

// Compares addresses, so it proves which lock was passed; having it locked remains the caller's
// duty under REQUIRES.
void SourceHealthMonitor::assertHoldsCommitLock(const runtime::NamedLock& held) const {
  if (&held == &sourceCommitLock_) return;
  std::fprintf(stderr, "source health: accounted under %s, not the source commit lock\n",
               held.name());
  std::fflush(stderr);
  std::abort();
}

// ---- reports ----

void SourceHealthMonitor::emitSourceHealth(SourceHealthKind kind, SourceKind source,
                                           const std::optional<std::string>& reason,
                                           const std::optional<std::string>& outcome) {
  const bool microphone = source == SourceKind::microphone;
  SourceSignalHealth health;
  {
    // The health is copied under the lock and the event is built from the copy. Callers in this
    // class therefore let go of the lock before they report.
    runtime::NamedLockGuard lock(sourceCommitLock_);
    health = microphone ? state_.microphoneSignalHealth : state_.systemSignalHealth;
  }
  const double now = session_.runtime().uptimeSeconds();
  const MicRepairStatus repair = microphone_.micRepairStatus();
  const std::optional<double> retryAt = microphone ? repair.retryAt : systemAudio_.repairRetryAt();

  Event event = makeEvent("sourceHealth");
  event["healthEvent"] = sourceHealthKindText(kind);
  event["healthSessionId"] = session_.healthSessionId();
  event["sessionGeneration"] = session_.currentFence().sessionGeneration;
  event["source"] = sourceKindText(source);
  event["sourceEpoch"] = health.epoch;
  event["episodeId"] = health.episode;
  event["signalState"] = signalStateText(health.signalState);
  // A reason given by the caller wins over the silence reason stored in the health.
  event["reason"] = reason.value_or(silenceReasonText(health.reason));
  event["frames"] = health.frames;
  event["nonzeroFrames"] = health.nonzeroFrames;
  event["attemptId"] = microphone ? repair.attempt : systemAudio_.repairAttempt();
  event["recovering"] = microphone ? !microphone_.micCaptureActive() : systemAudio_.recovering();
  event["repairSupported"] = true;
  // This is the microphone's generation in system audio events as well.
  event["externalEpoch"] = microphone_.currentMicGeneration();
  event["backend"] = !microphone                       ? "core_audio_tap"
                     : microphone_.externalMicSource() ? "renderer_media_stream"
                                                       : "av_audio_engine";
  // Zero means either that no retry is scheduled or that it is already due. A retry at 12.5 s seen
  // at 10 s gives 2500.
  event["retryInMs"] =
      retryAt ? static_cast<int64_t>(std::max(*retryAt - now, 0.0) * 1000) : int64_t{0};
  event["signalSeen"] = health.lastSignal.has_value();
  event["evidenceStage"] = kind == SourceHealthKind::healthFault ? "capture" : "committed";
  if (kind == SourceHealthKind::signalRisk) {
    const bool startup = health.reason == SilenceReason::startupNoSignal;
    event["action"] = "notify_only";
    event["severity"] = "notice";
    // These thresholds only describe the risk in the event; the caller has already decided that
    // there is one.
    event["thresholdMs"] = startup ? 60000 : 30000;
    event["observedMs"] = health.silenceDurationMs(now);
    // With no system frames committed there were no zeros to observe, so the basis claims only
    // that nothing nonzero arrived.
    event["evidenceBasis"] =
        !microphone && health.frames == 0 ? "no_nonzero_committed" : "digital_zero";
  } else if (kind == SourceHealthKind::healthFault) {
    event["action"] = "repair";
    event["severity"] = "fault";
    // Equals kMicStallSeconds in milliseconds but is written out here, so a change to one needs
    // the other. System audio faults carry it too.
    event["thresholdMs"] = 3000;
  }
  if (outcome) event["outcome"] = *outcome;
  session_.events().emit(event);
}

// ---- the session's steps ----

void SourceHealthMonitor::startSourceHealth() {
  assertOnControlQueue();
  const double now = session_.runtime().uptimeSeconds();
  const bool micEnabled = session_.microphoneRecordingEnabled();
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    state_.microphoneSignalHealth.reset(now);
    state_.systemSignalHealth.reset(now);
    // This copy lets commits be matched to the session under the commit lock alone;
    // observeWriteClockSystemCommit compares its fence with it.
    state_.sessionGeneration = session_.currentFence().sessionGeneration;
    // Times left from earlier would look like a stall at the first tick. Without them the poll
    // counts from the reset above.
    microphone_.forgetMicCallbackTimes();
  }
  // Seeding the tracked values with the present ones keeps the first tick from seeing a change and
  // resetting the health just started.
  tracking_.microphoneHealthEnabled = micEnabled;
  tracking_.microphoneHealthGeneration = microphone_.currentMicGeneration();
  tracking_.healthPaused = session_.paused();
  tracking_.tracking = true;
  emitSourceHealth(SourceHealthKind::healthStarted, SourceKind::microphone);
}

void SourceHealthMonitor::reportSourceHealthEnded() {
  assertOnControlQueue();
  // A start that failed before recording never began tracking, and its only answer stays the
  // error.
  if (microphone_.micRepairStatus().inFlight) {
    // Reported before the repair is ended, because the event reads the attempt id from the repair
    // status.
    emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                     "session_ended", "cancelled");
    microphone_.endMicRepairWithSession();
  }
  // The flag is cleared as it is read, so a second call reports no second reset.
  if (std::exchange(tracking_.tracking, false))
    emitSourceHealth(SourceHealthKind::healthReset, SourceKind::microphone, "session_ended");
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    state_.sourceAudioHealth = SourceAudioHealth{};
  }
  healthMonitorTick_.cancel();
}

void SourceHealthMonitor::resetSourceHealth() {
  resetSourceAudioHealth();
}

void SourceHealthMonitor::resetSourceAudioHealth() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  state_.sourceAudioHealth = SourceAudioHealth{};
}

// The health and the callback times are dropped under one hold of the lock, so a poll cannot pair
// the new start with old times.
void SourceHealthMonitor::restartMicSignalHealth() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  state_.microphoneSignalHealth.reset(session_.runtime().uptimeSeconds());
  microphone_.forgetMicCallbackTimes();
}

// Sets the times instead of dropping them, so the stall count runs from this moment even when the
// next tick resets the signal health.
void SourceHealthMonitor::noteMicTimelineResumesNow() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  microphone_.setMicCallbackTimes(session_.runtime().uptimeSeconds());
}

// ---- the system source's health accounting ----

void SourceHealthMonitor::reportSystemHealthPhase(SystemHealthPhase phase) {
  if (phase == SystemHealthPhase::suspected) {
    {
      // The state is updated before the report, which copies it to fill in the signal state,
      // reason and episode.
      runtime::NamedLockGuard lock(sourceCommitLock_);
      auto& health = state_.systemSignalHealth;
      health.signalState = SignalState::suspectedSilence;
      health.reason = SilenceReason::sustainedZero;
      // Keeps the episode from going back: with 4 here and 3 from the system source, it stays 4.
      health.episode = std::max(health.episode, systemAudio_.silenceEpisode());
    }
    // This is where a silence after signal is reported for system audio; pollSourceHealth skips
    // that risk, so it is not sent twice.
    emitSourceHealth(SourceHealthKind::signalRisk, SourceKind::systemAudio);
  } else if (phase == SystemHealthPhase::fault) {
    emitSourceHealth(SourceHealthKind::healthFault, SourceKind::systemAudio,
                     systemAudio_.repairReason());
  } else if (phase == SystemHealthPhase::budgetExhausted) {
    emitSourceHealth(SourceHealthKind::repairBackoff, SourceKind::systemAudio, "budget_exhausted");
  } else if (phase == SystemHealthPhase::linkReady) {
    emitSourceHealth(SourceHealthKind::repairAttached, SourceKind::systemAudio, "first_pcm");
  } else if (phase == SystemHealthPhase::attachFailed && systemAudio_.repairAttemptActive()) {
    // Only an active attempt can finish; a failed attach outside a repair produces no event here.
    emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::systemAudio,
                     "not_available", "failed");
  }
}

void SourceHealthMonitor::startSystemSourceHealth() {
  // The callback is annotated as running with the commit lock held, so it must not take that lock
  // itself. The report waits until changeSources has returned.
  session_.changeSources([&]() REQUIRES(sourceCommitLock_) {
    state_.systemSignalHealth.reset(session_.runtime().uptimeSeconds());
  });
  emitSourceHealth(SourceHealthKind::healthStarted, SourceKind::systemAudio);
}

void SourceHealthMonitor::resetSystemSourceHealthForRepair() {
  session_.changeSources([&]() REQUIRES(sourceCommitLock_) {
    state_.systemSignalHealth.reset(session_.runtime().uptimeSeconds());
  });
  emitSourceHealth(SourceHealthKind::healthReset, SourceKind::systemAudio, "repair");
}

bool SourceHealthMonitor::systemSignalSeenFrame() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return state_.systemSignalHealth.lastFrame.has_value();
}

// ---- observations ----

void SourceHealthMonitor::accountCommittedBlockHealth(
    const runtime::NamedLock& held, const RecordedSources& sources, std::span<const float> captured,
    std::span<const float> microphone, std::optional<std::span<const float>> systemAudio,
    bool systemAvailable, std::span<const float> mix) {
  assertHoldsCommitLock(held);
  const double now = session_.runtime().uptimeSeconds();
  const size_t count = microphone.size();
  // A block that fails the finite check, or one of a microphone that is off, is not fed at all, so
  // it counts neither as signal nor as silence.
  if (sources.microphoneRecordingEnabled && blockIsFinite(microphone.data(), count)) {
    state_.microphoneSignalHealth.observe(static_cast<int64_t>(count),
                                          blockHasSignal(microphone.data(), count), now);
  }
  // Without system audio for the block its contribution is silence.
  std::span<const float> system = systemAudio.value_or(std::span<const float>{});
  // Declared outside the branch because system may point into it until the energy window has read
  // it.
  std::vector<float> zeros;
  if (!systemAudio) {
    // The zeros match the microphone block's length, so a block of 480 frames adds 480 silent
    // system frames to the energy window. The system signal health is not fed, so a missing block
    // is not taken for committed silence.
    zeros.assign(count, 0.0f);
    system = zeros;
  } else if (sources.systemAudioRecordingEnabled && systemAvailable &&
             blockIsFinite(system.data(), system.size())) {
    state_.systemSignalHealth.observe(static_cast<int64_t>(system.size()),
                                      blockHasSignal(system.data(), system.size()), now);
  }
  // The energy window takes the block whatever the enable flags are; the flags travel along and
  // appear in the summary.
  state_.sourceAudioHealth.observe(captured, microphone, system, mix, sources.sourceGeneration,
                                   state_.sessionGeneration, sources.microphoneRecordingEnabled,
                                   sources.systemAudioRecordingEnabled,
                                   monotonicMs(session_.runtime()));
}

void SourceHealthMonitor::observeWriteClockSystemCommit(const runtime::NamedLock& held,
                                                        const SessionFence& session, int64_t frames,
                                                        bool hadSignal) {
  assertHoldsCommitLock(held);
  // A late commit of another session is dropped, so it cannot count as frames or signal of this
  // one.
  if (session.sessionGeneration != state_.sessionGeneration) return;
  state_.systemSignalHealth.observe(frames, hadSignal, session_.runtime().uptimeSeconds());
}

void SourceHealthMonitor::resetSystemSignalHealth(const runtime::NamedLock& held) {
  assertHoldsCommitLock(held);
  state_.systemSignalHealth.reset(session_.runtime().uptimeSeconds());
}

// ---- the one-second monitor ----

void SourceHealthMonitor::scheduleSystemHealth() {
  assertOnControlQueue();
  // Cancelling first leaves at most one tick pending, however often this is called.
  healthMonitorTick_.cancel();
  if (!session_.recording()) return;
  // The tick captures this as a plain pointer, so it runs only if the session's lifetime can still
  // be locked, and holds it for the whole run.
  healthMonitorTick_ =
      controlQueue_.asyncAfter(std::chrono::seconds(1), [alive = session_.lifetime(), this] {
        if (const auto owner = alive.lock()) runHealthMonitor();
      });
}

void SourceHealthMonitor::runHealthMonitor() {
  assertOnControlQueue();
  if (!session_.recording()) return;
  const double now = session_.runtime().uptimeSeconds();
  // The poll comes first because the stall check works from its notes, with the same now.
  // Scheduling comes last and checks recording again, so a step that ends the session also ends
  // the chain of ticks.
  const auto notes = pollSourceHealth(now);
  systemAudio_.finishSystemRepairOnFirstFrame();
  repairStalledMicrophone(notes, now);
  publishSourceAudioSummary();
  systemAudio_.runSystemDataHealthSteps(now);
  scheduleSystemHealth();
}

// Resets the health that no longer matches the microphone, the enable flag or the pause, polls
// both sources and reports what arose.
SourceHealthMonitor::MicHealthNotes SourceHealthMonitor::pollSourceHealth(double now) {
  MicHealthNotes notes;
  notes.micGeneration = microphone_.currentMicGeneration();
  const bool paused = session_.paused();
  // Only the control queue changes the flags, so they hold while the lock is taken below.
  const bool micEnabled = session_.microphoneRecordingEnabled();
  const bool systemEnabled = session_.systemAudioRecordingEnabled();
  const bool micActive = microphone_.micCaptureActive();
  const bool systemCapturing = systemAudio_.capturing();
  bool micReset = false;
  std::vector<SourceHealthKind> micKinds;
  std::vector<SourceHealthKind> systemKinds;
  SilenceReason systemReason = SilenceReason::startupNoSignal;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    auto& mic = state_.microphoneSignalHealth;
    auto& system = state_.systemSignalHealth;
    const bool pauseChanged = paused != tracking_.healthPaused;
    const bool engineChanged = notes.micGeneration != tracking_.microphoneHealthGeneration;
    if (engineChanged || pauseChanged || micEnabled != tracking_.microphoneHealthEnabled) {
      mic.reset(now);
      // Switching the microphone on or off keeps its engine: when that engine last called back
      // and converted stays true, so a stall that began before the switch is noticed on time
      // and the file is filled from where it ended. A resume set them to its own moment, and a
      // new engine or epoch sets them with its first buffer (stale ones are fenced off), which
      // may already have come and gone by this tick.
      if (pauseChanged && paused) microphone_.forgetMicCallbackTimes();
      micReset = true;
      // Only a change of pause restarts the system health; a new microphone engine or switch
      // leaves it alone.
      if (pauseChanged) system.reset(now);
    }
    // A paused session is not polled, so the pause itself cannot raise a silence risk.
    if (!paused) {
      if (micEnabled && micActive) micKinds = mic.poll(now, false);
      if (systemEnabled && systemCapturing) systemKinds = system.poll(now, true);
    }
    systemReason = system.reason;
    const MicCallbackTimes times = microphone_.micCallbackTimes();
    notes.started = mic.started;
    // A missing time falls back to the start of the health, so silence from a microphone that
    // never delivered is measured from the last reset.
    notes.lastCallback = times.lastCallback.value_or(mic.started);
    notes.lastConverted = times.lastConverted.value_or(mic.started);
    notes.lastFrame = mic.lastFrame.value_or(mic.started);
    notes.age = now - mic.started;
    // Lets a stall older than the last reset be seen early. With the last callback and conversion
    // at 98 s and a switch noticed at 100 s, the tick at 101 s can report it, though age is only 1
    // s.
    notes.engineTimesKnown = times.lastCallback && times.lastConverted;
  }
  tracking_.microphoneHealthGeneration = notes.micGeneration;
  tracking_.microphoneHealthEnabled = micEnabled;
  tracking_.healthPaused = paused;

  if (micReset)
    emitSourceHealth(SourceHealthKind::healthReset, SourceKind::microphone,
                     paused ? "paused" : "reset");
  // The kinds were collected under the lock and go out only now, since emitSourceHealth locks it
  // again.
  for (const SourceHealthKind kind : micKinds) emitSourceHealth(kind, SourceKind::microphone);
  for (const SourceHealthKind kind : systemKinds) {
    // A system risk after signal is the data-health monitor's to report.
    if (kind == SourceHealthKind::signalRisk && systemReason != SilenceReason::startupNoSignal)
      continue;
    emitSourceHealth(kind, SourceKind::systemAudio);
  }
  return notes;
}

// Ends repairs that pause or a disabled microphone cancelled, confirms a repaired microphone
// by its first frames, and asks a microphone whose data stopped to repair itself.
void SourceHealthMonitor::repairStalledMicrophone(const MicHealthNotes& notes, double now) {
  const bool micEnabled = session_.microphoneRecordingEnabled();
  const bool paused = session_.paused();
  const bool active = microphone_.micCaptureActive();
  if (paused || !micEnabled) {
    if (microphone_.micRepairStatus().inFlight) {
      // Sent before the cancel, while the status still holds this attempt. When the session is
      // paused and the microphone is off, the reason is the pause.
      emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                       paused ? "paused" : "source_disabled", "cancelled");
      microphone_.cancelMicRepair(now);
    }
    if (!micEnabled) microphone_.dropMicDataRepair();
    if (paused || !active || (notes.age < kMicStallSeconds && !notes.engineTimesKnown)) return;
    // Switched off, the microphone still paces every write of the file (its blocks carry the
    // system audio in), so the timeline would stop with its data. Its frames are not fed to its
    // health while off, so only callbacks and conversions are watched.
    const char* reason = micStallReason(now, notes.lastCallback, notes.lastConverted, {});
    if (reason == nullptr) return;
    emitSourceHealth(SourceHealthKind::healthFault, SourceKind::microphone, std::string(reason));
    microphone_.repairSwitchedOffMic(notes.micGeneration, now);
    return;
  }
  if (microphone_.externalMicSource() && !active) {
    const MicRepairStatus repair = microphone_.micRepairStatus();
    if (repair.inFlight) {
      // With no frame yet, lastFrame is the start of the health. A reset at 50 s thus leaves the
      // attempt waiting at 59 s and fails it at 60 s.
      if (now - notes.lastFrame >= kExternalFirstFrameTimeoutSeconds) {
        // The attempt is failed before the report, so the event shows the repair status that this
        // leaves, and the retry begins only after the report.
        microphone_.failMicRepairAttempt();
        emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                         "first_frame_timeout", "failed");
        microphone_.retryMicRepair();
      }
    } else if (repair.retryAt && now >= *repair.retryAt) {
      // Runs on the first tick at or after the retry time; with no retry time set, the microphone
      // is left waiting.
      microphone_.retryMicRepair();
    }
    return;
  }
  // The comparison is strict because a missing frame makes lastFrame equal to started. Passing it
  // proves that frames are committed again, not that they carry sound, which is why the outcome
  // calls the signal unverified.
  if (microphone_.micRepairStatus().inFlight && active && notes.lastFrame > notes.started) {
    microphone_.confirmMicRepair();
    emitSourceHealth(SourceHealthKind::repairAttemptFinished, SourceKind::microphone,
                     "first_commit", "link_restored_signal_unverified");
  }
  // While a callback or conversion time is missing, the microphone gets 3 s from the last reset
  // before it is judged.
  if (!active || (notes.age < kMicStallSeconds && !notes.engineTimesKnown)) return;
  const char* reason =
      micStallReason(now, notes.lastCallback, notes.lastConverted, notes.lastFrame);
  if (reason == nullptr) return;
  emitSourceHealth(SourceHealthKind::healthFault, SourceKind::microphone, std::string(reason));
  // The generation is the one polled at the start of the tick, so it names the engine the stall
  // was judged on.
  microphone_.repairStalledMic(reason, notes.micGeneration);
}

void SourceHealthMonitor::publishSourceAudioSummary() {
  const bool discard = session_.paused() || !microphone_.micCaptureActive();
  const uint64_t sourceGeneration = session_.currentSourceGeneration();
  std::optional<Event> summary;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    // No early return is needed: a cleared window has no start time, so take returns nothing.
    if (discard) state_.sourceAudioHealth = SourceAudioHealth{};
    summary = state_.sourceAudioHealth.take(sourceGeneration, state_.sessionGeneration,
                                            monotonicMs(session_.runtime()));
  }
  if (summary) session_.events().emit(*summary);
}

}  // namespace corvena::recorder
