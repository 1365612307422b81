// The session's steps of source signal health: each source's signal health fed by the commit
// path and the write clock, the monitor's polls, reset checks and microphone stall check, the
// energy summary, and the "sourceHealth" reports of every health and repair step.

#include "recorder/control/recorder.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace corvena::recorder {

namespace {

constexpr double kMicStallSeconds = 3;
constexpr double kExternalFirstFrameTimeoutSeconds = 10;

// Why the microphone's data stopped, or none: no callback, no conversion or (when its committed
// frames are watched) no frame for 3 s.
const char* micStallReason(double now, double lastCallback, double lastConverted,
                           std::optional<double> lastFrame) {
  if (now - lastCallback >= kMicStallSeconds) return "callback_stalled";
  if (now - lastConverted >= kMicStallSeconds) return "conversion_stalled";
  if (lastFrame && now - *lastFrame >= kMicStallSeconds) return "mix_stalled";
  return nullptr;
}

std::optional<uint64_t> nanosOf(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return static_cast<uint64_t>(*seconds * 1e9);
}

int64_t monotonicMs(const runtime::Runtime& clock) {
  return static_cast<int64_t>(clock.monotonicNanos() / 1'000'000);
}

}  // namespace

// What the monitor noted of the microphone's health while it held the lock.
struct Recorder::MicHealthNotes {
  uint64_t micGeneration = 0;
  double started = 0;
  double lastCallback = 0;
  double lastConverted = 0;
  double lastFrame = 0;
  double age = 0;
  // The engine's last callback and conversion are known: its stall can be judged on them, from
  // its start on.
  bool engineTimesKnown = false;
};

// ---- reports ----

void Recorder::emitSourceHealth(const std::string& kind, const std::string& source,
                                const std::optional<std::string>& reason,
                                const std::optional<std::string>& outcome) {
  const bool microphone = source == "microphone";
  SourceSignalHealth health;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    health = microphone ? health_.microphoneSignalHealth : health_.systemSignalHealth;
  }
  const double now = env_.runtime.uptimeSeconds();
  const auto& repair = mic_.repair;
  const std::optional<double> retryAt =
      microphone ? repair.micRepairRetryAt : systemAudio_.repairRetryAt();

  Event event = makeEvent("sourceHealth");
  event["healthEvent"] = kind;
  event["healthSessionId"] = session_.healthSessionId;
  event["sessionGeneration"] = session_.sessionGeneration;
  event["source"] = source;
  event["sourceEpoch"] = health.epoch;
  event["episodeId"] = health.episode;
  event["signalState"] = health.signalState;
  event["reason"] = reason.value_or(health.reason);
  event["frames"] = health.frames;
  event["nonzeroFrames"] = health.nonzeroFrames;
  event["attemptId"] =
      microphone ? static_cast<int64_t>(repair.micRepairAttempt) : systemAudio_.repairAttempt();
  event["recovering"] = microphone ? mic_.captureDeviceState != CaptureDeviceState::active
                                   : systemAudio_.recovering();
  event["repairSupported"] = true;
  event["externalEpoch"] = currentMicGeneration();
  event["backend"] = !microphone                  ? "core_audio_tap"
                     : session_.externalMicSource ? "renderer_media_stream"
                                                  : "av_audio_engine";
  event["retryInMs"] =
      retryAt ? static_cast<int64_t>(std::max(*retryAt - now, 0.0) * 1000) : int64_t{0};
  event["signalSeen"] = health.lastSignal.has_value();
  event["evidenceStage"] = kind == "source_health_fault" ? "capture" : "committed";
  if (kind == "source_signal_risk") {
    const bool startup = health.reason == "startup_no_signal";
    event["action"] = "notify_only";
    event["severity"] = "notice";
    event["thresholdMs"] = startup ? 60000 : 30000;
    event["observedMs"] = health.silenceDurationMs(now);
    event["evidenceBasis"] =
        !microphone && health.frames == 0 ? "no_nonzero_committed" : "digital_zero";
  } else if (kind == "source_health_fault") {
    event["action"] = "repair";
    event["severity"] = "fault";
    event["thresholdMs"] = 3000;
  }
  if (outcome) event["outcome"] = *outcome;
  env_.events.emit(event);
}

// Repair attempts in flight end with the session, and so does health tracking (control queue).
// A start that failed before recording never began tracking, and its only answer stays the error.
void Recorder::reportSourceHealthEnded() {
  if (mic_.repair.micRepairInFlight) {
    emitSourceHealth("source_repair_attempt_finished", "microphone", "session_ended", "cancelled");
    mic_.repair.micRepairInFlight = false;
    mic_.repair.micDataRepair = false;
  }
  if (std::exchange(health_.tracking, false))
    emitSourceHealth("source_health_reset", "microphone", "session_ended");
  runtime::NamedLockGuard lock(sourceCommitLock_);
  health_.sourceAudioHealth = SourceAudioHealth{};
}

// A paused session's energy window is discarded; the monitor resets the signal health when it
// sees the pause (control queue).
void Recorder::resetSourceHealth() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  health_.sourceAudioHealth = SourceAudioHealth{};
}

void Recorder::reportSystemHealthPhase(const std::string& phase) {
  if (phase == "suspected") {
    {
      runtime::NamedLockGuard lock(sourceCommitLock_);
      auto& health = health_.systemSignalHealth;
      health.signalState = "suspected_silence";
      health.reason = "sustained_zero";
      health.episode = std::max(health.episode, systemAudio_.silenceEpisode());
    }
    emitSourceHealth("source_signal_risk", "system_audio");
  } else if (phase == "fault") {
    emitSourceHealth("source_health_fault", "system_audio", systemAudio_.repairReason());
  } else if (phase == "budget_exhausted") {
    emitSourceHealth("source_repair_backoff", "system_audio", "budget_exhausted");
  } else if (phase == "link_ready") {
    emitSourceHealth("source_repair_attached", "system_audio", "first_pcm");
  } else if (phase == "attach_failed" && systemAudio_.repairAttemptActive()) {
    emitSourceHealth("source_repair_attempt_finished", "system_audio", "not_available", "failed");
  }
}

void Recorder::startSystemSourceHealth() {
  changeSources([&] { health_.systemSignalHealth.reset(env_.runtime.uptimeSeconds()); });
  emitSourceHealth("source_health_started", "system_audio");
}

void Recorder::resetSystemSourceHealthForRepair() {
  changeSources([&] { health_.systemSignalHealth.reset(env_.runtime.uptimeSeconds()); });
  emitSourceHealth("source_health_reset", "system_audio", "repair");
}

void Recorder::restartMicSignalHealth() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  health_.microphoneSignalHealth.reset(env_.runtime.uptimeSeconds());
  mic_.micLastCallback.reset();
  mic_.micLastConverted.reset();
}

void Recorder::noteMicTimelineResumesNow() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  const double now = env_.runtime.uptimeSeconds();
  mic_.micLastCallback = now;
  mic_.micLastConverted = now;
}

void Recorder::resetSourceAudioHealth() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  health_.sourceAudioHealth = SourceAudioHealth{};
}

// ---- observations ----

void Recorder::accountCommittedBlockHealth(std::span<const float> captured,
                                           std::span<const float> microphone,
                                           std::optional<std::span<const float>> systemAudio,
                                           bool systemAvailable, std::span<const float> mix) {
  const double now = env_.runtime.uptimeSeconds();
  const size_t count = microphone.size();
  if (sources_.microphoneRecordingEnabled && blockIsFinite(microphone.data(), count)) {
    health_.microphoneSignalHealth.observe(static_cast<int64_t>(count),
                                           blockHasSignal(microphone.data(), count), now);
  }
  // Without system audio for the block its contribution is silence.
  std::span<const float> system = systemAudio.value_or(std::span<const float>{});
  std::vector<float> zeros;
  if (!systemAudio) {
    zeros.assign(count, 0.0f);
    system = zeros;
  } else if (sources_.systemAudioRecordingEnabled && systemAvailable &&
             blockIsFinite(system.data(), system.size())) {
    health_.systemSignalHealth.observe(static_cast<int64_t>(system.size()),
                                       blockHasSignal(system.data(), system.size()), now);
  }
  health_.sourceAudioHealth.observe(captured, microphone, system, mix, sources_.sourceGeneration,
                                    health_.sessionGeneration, sources_.microphoneRecordingEnabled,
                                    sources_.systemAudioRecordingEnabled,
                                    monotonicMs(env_.runtime));
}

void Recorder::observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                             bool hadSignal) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  if (session.helperGeneration != helperGeneration_ ||
      session.sessionGeneration != health_.sessionGeneration ||
      !sources_.systemAudioRecordingEnabled) {
    return;
  }
  health_.systemSignalHealth.observe(frames, hadSignal, env_.runtime.uptimeSeconds());
}

// ---- the one-second monitor ----

void Recorder::scheduleSystemHealth() {
  session_.healthMonitorTick.cancel();
  if (!session_.recording) return;
  session_.healthMonitorTick =
      env_.controlQueue->asyncAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->runHealthMonitor();
      });
}

void Recorder::runHealthMonitor() {
  assertOnControlQueue();
  if (!session_.recording) return;
  const double now = env_.runtime.uptimeSeconds();
  const auto notes = pollSourceHealth(now);
  systemAudio_.finishSystemRepairOnFirstFrame();
  repairStalledMicrophone(notes, now);
  publishSourceAudioSummary();
  systemAudio_.runSystemDataHealthSteps(now);
  scheduleSystemHealth();
}

// Resets the health that no longer matches the microphone, the enable flag or the pause, polls
// both sources and reports what arose.
Recorder::MicHealthNotes Recorder::pollSourceHealth(double now) {
  MicHealthNotes notes;
  notes.micGeneration = currentMicGeneration();
  const bool paused = session_.paused;
  bool micReset = false;
  bool micEnabled = false;
  std::vector<std::string> micKinds;
  std::vector<std::string> systemKinds;
  std::string systemReason;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    micEnabled = sources_.microphoneRecordingEnabled;
    auto& mic = health_.microphoneSignalHealth;
    auto& system = health_.systemSignalHealth;
    const bool pauseChanged = paused != health_.healthPaused;
    const bool engineChanged = notes.micGeneration != health_.microphoneHealthGeneration;
    if (engineChanged || pauseChanged || micEnabled != health_.microphoneHealthEnabled) {
      mic.reset(now);
      // Switching the microphone on or off keeps its engine: when that engine last called back
      // and converted stays true, so a stall that began before the switch is noticed on time
      // and the file is filled from where it ended. A resume set them to its own moment, and a
      // new engine or epoch sets them with its first buffer (stale ones are fenced off), which
      // may already have come and gone by this tick.
      if (pauseChanged && paused) {
        mic_.micLastCallback.reset();
        mic_.micLastConverted.reset();
      }
      micReset = true;
      if (paused != health_.healthPaused) system.reset(now);
    }
    if (!paused) {
      if (micEnabled && mic_.captureDeviceState == CaptureDeviceState::active)
        micKinds = mic.poll(now, false);
      if (sources_.systemAudioRecordingEnabled && systemAudio_.capturing()) {
        systemKinds = system.poll(now, true);
      }
    }
    systemReason = system.reason;
    notes.started = mic.started;
    notes.lastCallback = mic_.micLastCallback.value_or(mic.started);
    notes.lastConverted = mic_.micLastConverted.value_or(mic.started);
    notes.lastFrame = mic.lastFrame.value_or(mic.started);
    notes.age = now - mic.started;
    notes.engineTimesKnown = mic_.micLastCallback && mic_.micLastConverted;
  }
  health_.microphoneHealthGeneration = notes.micGeneration;
  health_.microphoneHealthEnabled = micEnabled;
  health_.healthPaused = paused;

  if (micReset) emitSourceHealth("source_health_reset", "microphone", paused ? "paused" : "reset");
  for (const auto& kind : micKinds) emitSourceHealth(kind, "microphone");
  for (const auto& kind : systemKinds) {
    // A system risk after signal is the data-health monitor's to report.
    if (kind == "source_signal_risk" && systemReason != "startup_no_signal") continue;
    emitSourceHealth(kind, "system_audio");
  }
  return notes;
}

// Ends repairs that pause or a disabled microphone cancelled, confirms a repaired microphone
// by its first frames, and starts a repair of a microphone whose data stopped.
void Recorder::repairStalledMicrophone(const MicHealthNotes& notes, double now) {
  auto& repair = mic_.repair;
  bool micEnabled = false;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    micEnabled = sources_.microphoneRecordingEnabled;
  }
  const bool paused = session_.paused;
  const bool active = mic_.captureDeviceState == CaptureDeviceState::active;
  if (paused || !micEnabled) {
    if (repair.micRepairInFlight) {
      emitSourceHealth("source_repair_attempt_finished", "microphone",
                       paused ? "paused" : "source_disabled", "cancelled");
      repair.micRepairInFlight = false;
      if (session_.externalMicSource) {
        {
          runtime::NamedLockGuard lock(mic_.micGenerationLock);
          ++mic_.micGeneration;
        }
        repair.micRepairRetryAt = now;
      }
    }
    if (!micEnabled) repair.micDataRepair = false;
    if (paused || !active || (notes.age < kMicStallSeconds && !notes.engineTimesKnown)) return;
    // Switched off, the microphone still paces every write of the file (its blocks carry the
    // system audio in), so the timeline would stop with its data. Its engine is rebuilt, or the
    // host's stream retired, and the recovery write clock carries the system audio meanwhile;
    // being off, the microphone's repair is neither counted against its budget nor reported as
    // one. Its frames are not fed to its health while off, so only callbacks and conversions
    // are watched.
    const char* reason = micStallReason(now, notes.lastCallback, notes.lastConverted, {});
    if (reason == nullptr) return;
    emitSourceHealth("source_health_fault", "microphone", std::string(reason));
    if (!session_.externalMicSource) {
      rebuildMicEngine(notes.micGeneration);
      return;
    }
    // The host's next repair is due at once, so switching the microphone on begins it.
    std::optional<uint64_t> timelineEndNanos;
    {
      runtime::NamedLockGuard lock(sourceCommitLock_);
      timelineEndNanos = nanosOf(mic_.micLastConverted);
    }
    {
      runtime::NamedLockGuard lock(mic_.micGenerationLock);
      ++mic_.micGeneration;
    }
    mic_.captureDeviceState = CaptureDeviceState::recoveringDevice;
    repair.micRepairRetryAt = now;
    startMicRecoveryWriteClock(timelineEndNanos);
    emitRecordingState(false);
    return;
  }
  if (session_.externalMicSource && !active) {
    if (repair.micRepairInFlight) {
      if (now - notes.lastFrame >= kExternalFirstFrameTimeoutSeconds) {
        {
          runtime::NamedLockGuard lock(mic_.micGenerationLock);
          ++mic_.micGeneration;
        }
        repair.micRepairInFlight = false;
        emitSourceHealth("source_repair_attempt_finished", "microphone", "first_frame_timeout",
                         "failed");
        beginExternalMicRecovery();
      }
    } else if (repair.micRepairRetryAt && now >= *repair.micRepairRetryAt) {
      beginExternalMicRecovery();
    }
    return;
  }
  if (repair.micRepairInFlight && active && notes.lastFrame > notes.started) {
    repair.micRepairInFlight = false;
    repair.micDataRepair = false;
    emitSourceHealth("source_repair_attempt_finished", "microphone", "first_commit",
                     "link_restored_signal_unverified");
  }
  if (!active || (notes.age < kMicStallSeconds && !notes.engineTimesKnown)) return;
  const char* reason =
      micStallReason(now, notes.lastCallback, notes.lastConverted, notes.lastFrame);
  if (reason == nullptr) return;
  emitSourceHealth("source_health_fault", "microphone", std::string(reason));
  repair.micDataRepairInputGeneration = env_.routeState.currentInputGeneration();
  repair.micDataRepair = true;
  repair.micRepairReason = reason;
  if (session_.externalMicSource) {
    beginExternalMicRecovery();
  } else {
    rebuildMicEngine(notes.micGeneration);
  }
}

void Recorder::publishSourceAudioSummary() {
  std::optional<Event> summary;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    if (session_.paused || mic_.captureDeviceState != CaptureDeviceState::active) {
      health_.sourceAudioHealth = SourceAudioHealth{};
    }
    summary = health_.sourceAudioHealth.take(sources_.sourceGeneration, health_.sessionGeneration,
                                             monotonicMs(env_.runtime));
  }
  if (summary) env_.events.emit(*summary);
}

bool Recorder::systemSignalSeenFrame() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return health_.systemSignalHealth.lastFrame.has_value();
}

void Recorder::emitSystemSourceHealth(const std::string& kind,
                                      const std::optional<std::string>& reason,
                                      const std::optional<std::string>& outcome) {
  emitSourceHealth(kind, "system_audio", reason, outcome);
}

}  // namespace corvena::recorder
