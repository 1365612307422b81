#include "recorder/control/recorder.h"

#include "common/text.h"
#include "recorder/control/source_activity_mode.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

namespace corvena::recorder {

namespace {

uint64_t drawHelperGeneration() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> distribution(1, UINT64_MAX);
  return distribution(device);
}

}  // namespace

std::shared_ptr<Recorder> Recorder::create(RecorderEnvironment environment) {
  return std::shared_ptr<Recorder>(new Recorder(std::move(environment)));
}

Recorder::Recorder(RecorderEnvironment environment)
    : env_(std::move(environment)),
      helperGeneration_(drawHelperGeneration()),
      audioLevelPublisher_(AudioLevelPublisher::create(env_.runtime, env_.events)) {
  mic_.micEngine = env_.audio.makeCaptureEngine();
  mic_.recoveryWriteClock = MicRecoveryWriteClock::create(env_.runtime);
  mic_.rebuildReadinessQueue = env_.micRebuildReadinessQueue
                                   ? env_.micRebuildReadinessQueue
                                   : env_.runtime.makeSerialQueue("recorder.mic-rebuild-readiness",
                                                                  runtime::Qos::userInitiated);
}

Recorder::~Recorder() {
  mic_.recoveryWriteClock->stop();
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    ++mic_.micGeneration;  // callbacks still in flight do nothing
  }
  if (mic_.micEngine) {
    mic_.micEngine->setConfigurationChangeHandler({});
    mic_.micEngine->removeTap();
    mic_.micEngine->stop();
  }
}

void Recorder::assertOnControlQueue(std::source_location where) const {
  runtime::assertOnQueue(*env_.controlQueue, where);
}

uint64_t Recorder::currentMicGeneration() {
  runtime::NamedLockGuard lock(mic_.micGenerationLock);
  return mic_.micGeneration;
}

void Recorder::changeSources(const std::function<void()>& body) {
  mic_.recoveryWriteClock->withSourceChange([&] {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    body();
  });
}

uint64_t Recorder::currentSourceGeneration() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.sourceGeneration;
}

bool Recorder::microphoneRecordingEnabled() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.microphoneRecordingEnabled;
}

void Recorder::start(StartMode mode, const std::string& path,
                     std::function<bool()> shouldContinue) {
  assertOnControlQueue();
  if (mode == StartMode::external) {
    startExternalMic(path, shouldContinue);
    return;
  }
  if (session_.recording || path.empty() || !shouldContinue()) return;
  const RecordingMode recording =
      mode == StartMode::meeting ? RecordingMode::meeting : RecordingMode::mic;
  if (!openSession(recording, path)) return;
  resetMicEngine();
  const auto outcome = runMicStartupSequence(shouldContinue);
  if (std::holds_alternative<StartupAbandoned>(outcome)) {
    cleanup();
    return;
  }
  if (const auto* failure = std::get_if<Event>(&outcome)) {
    failStartup(*failure);
    return;
  }

  session_.recording = true;
  if (!session_.activityToken) {
    session_.activityToken = env_.audio.keepAwake().begin("Corvena recording in progress");
  }
  startHeartbeatAndStorageGuard();
  emitRecordingState(false);
  audioLevelPublisher_->begin(currentMicGeneration());
  systemAudio_.startSystemAudioForSession();
}

bool Recorder::openSession(RecordingMode requestedMode, const std::string& path) {
  assertOnControlQueue();
  // A start abandoned while it waited keeps its writer so that a stop can still report the
  // partial file; a new start ends that hope, and the file must not be left behind unreported.
  if (session_.writer) discardSessionFiles();

  ++session_.sessionGeneration;
  systemAudio_.beginSystemAudioSession();

  mic_.lastMicStartFailure.reset();
  session_.requestedMode = requestedMode;
  session_.meeting = false;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    ++sources_.sourceGeneration;
    sources_.microphoneRecordingEnabled = true;
    sources_.systemAudioRecordingEnabled = requestedMode == RecordingMode::meeting;
  }
  session_.degradedReason.reset();
  session_.paused = false;

  session_.writer = WavWriter::create(path);
  if (!session_.writer) {
    env_.recorderActivity.set(false);
    Event error = makeEvent("error");
    error["message"] = "cannot create recording file \u2014 disk full or path not writable";
    env_.events.emit(error);
    return false;
  }
  startSessionFeeds(path);
  return true;
}

void Recorder::failStartup(Event payload) {
  assertOnControlQueue();
  cleanup();
  discardSessionFiles();
  env_.recorderActivity.set(false);
  env_.events.emit(payload);
  mic_.lastMicStartFailure.reset();
}

// The per-source tracks ("debug") and the activity analysis ("debug", "preview", "service")
// for a session recording to `path`; either may decline, and the session records without it.
void Recorder::startSessionFeeds(const std::string& path) {
  const SourceActivityMode mode =
      parseSourceActivityMode(env_.sourceActivityMode ? env_.sourceActivityMode() : "")
          .value_or(SourceActivityMode::off);
  SessionFeeds feeds;
  if (mode == SourceActivityMode::debug) {
    feeds.sourceTrackWriter = SourceTrackWriter::create(env_.runtime, path);
  }
  if (mode != SourceActivityMode::off && env_.startActivityFeed) {
    feeds.activityBridge = env_.startActivityFeed(path, mode != SourceActivityMode::debug);
  }
  SessionFeeds replaced;  // an abandoned start's, released outside the lock
  runtime::NamedLockGuard lock(sourceCommitLock_);
  replaced = std::exchange(feeds_, std::move(feeds));
}

Recorder::SessionFeeds Recorder::takeSessionFeeds() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return std::exchange(feeds_, {});
}

// Discards the session's tracks and analysis, drops its writer and deletes its file (a failed
// deletion is ignored).
void Recorder::discardSessionFiles() {
  const auto feeds = takeSessionFeeds();
  if (feeds.sourceTrackWriter) feeds.sourceTrackWriter->discard();
  if (feeds.activityBridge) feeds.activityBridge->discard();
  if (!session_.writer) return;
  const auto path = session_.writer->finalize().path;
  session_.writer.reset();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void Recorder::cleanup() {
  assertOnControlQueue();
  // A stop while the clock still catches up on a stall keeps the stall's seconds.
  mic_.recoveryWriteClock->catchUp();
  health_.reportSourceHealthEnded();
  for (auto* tick : {&session_.heartbeatTick, &session_.storageGuardTick}) tick->cancel();
  stopMicRecoveryWriteClock();
  systemAudio_.endSystemAudioSession();
  audioLevelPublisher_->invalidate();
  resetMicEngine();
  session_.externalMicSource = false;
}

void Recorder::endActivityToken() {
  session_.activityToken.reset();
}

void Recorder::stop(std::optional<std::string> reason) {
  assertOnControlQueue();
  if (!session_.recording && !session_.writer) {
    Event done = makeEvent("done");
    done["path"] = "";
    done["duration"] = 0;
    env_.events.emit(done);
    return;
  }
  session_.recording = false;
  session_.paused = false;
  cleanup();
  endActivityToken();
  env_.recorderActivity.set(false);

  Event done = makeEvent("done");
  double duration = 0;
  if (session_.writer) {
    const auto finalized = session_.writer->finalize();
    session_.writer.reset();
    duration = finalized.duration;
    done["path"] = finalized.path;
    done["duration"] = finalized.duration;
  } else {
    done["path"] = "";
    done["duration"] = 0;
  }
  const auto feeds = takeSessionFeeds();
  const auto durationFrames =
      static_cast<uint64_t>(std::llround(duration * WavWriter::kSampleRate));
  if (feeds.sourceTrackWriter) {
    if (auto tracks = feeds.sourceTrackWriter->finish(durationFrames))
      done["sourceTracks"] = *tracks;
  }
  if (feeds.activityBridge) {
    if (auto activity = feeds.activityBridge->finish(durationFrames)) done.update(*activity);
  }
  if (reason) done["reason"] = *reason;
  env_.events.emit(done);
}

void Recorder::cancel() {
  assertOnControlQueue();
  if (session_.recording || session_.writer) {
    session_.recording = false;
    cleanup();
  }
  session_.paused = false;
  endActivityToken();
  discardSessionFiles();
  Event state = makeEvent("state");
  state["recording"] = false;
  env_.events.emit(state);
}

void Recorder::shutdown() {
  assertOnControlQueue();
  if (!session_.writer) {
    if (session_.recording) {
      cancel();
    } else {
      endActivityToken();
    }
    return;
  }
  if (session_.writer->dataByteCount() > 0) {
    stop(std::nullopt);
  } else {
    cancel();
  }
}

void Recorder::pause() {
  assertOnControlQueue();
  if (!session_.recording || session_.paused) return;
  mic_.recoveryWriteClock->catchUp();  // the file keeps the wall clock up to the pause
  session_.paused = true;
  pauseExternalMicRepair();
  health_.resetSourceHealth();
  stopMicRecoveryWriteClock();
  audioLevelPublisher_->invalidate();
  systemAudio_.pauseSystemAudio(true);
  emitRecordingState(false);
}

void Recorder::resume() {
  assertOnControlQueue();
  if (!session_.recording || !session_.paused) return;
  health_.noteMicTimelineResumesNow();
  systemAudio_.pauseSystemAudio(false);
  if (resumeExternalMic()) return;
  session_.paused = false;
  if (mic_.captureDeviceState != CaptureDeviceState::active) {
    resumeMicRecovery();
    return;
  }
  emitRecordingState(false);
  audioLevelPublisher_->begin(currentMicGeneration());
}

void Recorder::upgradeToMeeting() {
  assertOnControlQueue();
  if (!session_.recording || session_.meeting || !systemAudio_.canSwitchSystemAudioOn()) return;
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    if (!sources_.systemAudioRecordingEnabled) ++sources_.sourceGeneration;
    sources_.systemAudioRecordingEnabled = true;
  });
  session_.requestedMode = RecordingMode::meeting;
  systemAudio_.switchSystemAudioOn();
}

void Recorder::setSystemAudioRecordingEnabled(bool on) {
  assertOnControlQueue();
  if (!session_.recording) return;
  if (on) {
    upgradeToMeeting();
    return;
  }
  bool changed = false;
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    if (!sources_.microphoneRecordingEnabled) return;  // one source must stay on
    ++sources_.sourceGeneration;
    sources_.systemAudioRecordingEnabled = false;
    health_.resetSystemSignalHealth(sourceCommitLock_);
    changed = true;
  });
  if (!changed) return;
  systemAudio_.switchSystemAudioOff();
  emitRecordingState(false);
}

void Recorder::setMicrophoneRecordingEnabled(bool on) {
  assertOnControlQueue();
  if (!session_.recording) return;
  bool changed = false;
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    if (!on && !sources_.systemAudioRecordingEnabled) return;  // one source must stay on
    ++sources_.sourceGeneration;
    sources_.microphoneRecordingEnabled = on;
    changed = true;
  });
  if (!changed) return;
  if (on) {
    restartMicRecoveryAfterEnable();
  } else {
    cancelMicRepairForDisabledSource();
  }
  emitRecordingState(false);
}

void Recorder::setHealthSession(const std::string& id) {
  assertOnControlQueue();
  if (session_.recording || !isValidHealthSessionId(id)) return;
  session_.healthSessionId = id;
}

void Recorder::emitRecordingState(bool upgraded) {
  assertOnControlQueue();
  RecordedSources sources;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    sources = sources_;
  }
  uint64_t micGeneration = 0;
  {
    runtime::NamedLockGuard lock(mic_.micGenerationLock);
    micGeneration = mic_.micGeneration;
  }
  const char* mode =
      recordingModeText(session_.meeting ? RecordingMode::meeting : RecordingMode::mic);
  const bool micActive = mic_.captureDeviceState == CaptureDeviceState::active;

  Event state = makeEvent("state");
  state["sessionGeneration"] = session_.sessionGeneration;
  state["sourceGeneration"] = sources.sourceGeneration;
  state["recording"] = true;
  state["paused"] = session_.paused.load();
  state["mode"] = mode;
  state["requestedMode"] = recordingModeText(session_.requestedMode);
  state["effectiveMode"] = mode;
  state["micCaptured"] = sources.microphoneRecordingEnabled && micActive;
  state["systemAudioCaptured"] = sources.systemAudioRecordingEnabled && session_.meeting;
  state["systemAudioState"] = !sources.systemAudioRecordingEnabled ? "disabled"
                              : session_.meeting                   ? "active"
                              : session_.degradedReason            ? "unavailable"
                                                                   : "recovering";
  state["systemAudioSignalState"] = signalStateText(
      sources.systemAudioRecordingEnabled ? systemAudio_.signalState() : SignalState::unknown);
  state["systemAudioSilenceEpisode"] = systemAudio_.silenceEpisode();
  state["microphoneRecordingEnabled"] = sources.microphoneRecordingEnabled;
  state["systemAudioRecordingEnabled"] = sources.systemAudioRecordingEnabled;
  state["captureState"] = sources.microphoneRecordingEnabled && !micActive
                              ? captureDeviceStateText(mic_.captureDeviceState)
                              : "active";
  state["captureBackend"] =
      session_.externalMicSource ? "renderer_media_stream" : "av_audio_engine";
  state["sourceHealthV2"] = true;
  state["healthSessionId"] = session_.healthSessionId;
  state["externalEpoch"] = micGeneration;
  if (session_.degradedReason) state["degradedReason"] = *session_.degradedReason;
  if (upgraded) state["upgraded"] = true;
  env_.events.emit(state);
}

}  // namespace corvena::recorder
