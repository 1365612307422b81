/*
 * Takes a recording from start to end by calling the session, the commit path, the two sources,
 * the health monitor and the periodic checks in a fixed order. A start opens the file and the
 * feeds, brings up the microphone and only then marks the session as recording. An ending runs
 * cleanup() while the writer is still open, then either closes the file and reports it or deletes
 * it; an abandoned start stops after cleanup() and leaves its writer for the next command. Changes
 * of source go to the commit path first, which may refuse them, and then to the source itself.
 */
#include "recorder/control/recorder.h"

#include "common/text.h"
#include "recorder/control/source_activity_mode.h"
#include "recorder/microphone/audio_route_observer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

namespace corvena::recorder {

namespace {

// The range starts at 1, so zero is never drawn.
uint64_t drawHelperGeneration() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> distribution(1, UINT64_MAX);
  return distribution(device);
}

}  // namespace

// The session is bound here and not in the constructor, because no shared pointer owns the
// recorder until the constructor has returned.
std::shared_ptr<Recorder> Recorder::create(RecorderEnvironment environment) {
  auto recorder = std::shared_ptr<Recorder>(new Recorder(std::move(environment)));
  recorder->session_.bindLifetime(recorder);
  return recorder;
}

// Members are initialised in the order the header declares them: `env_` must stay first, since the
// level publisher and the components read it after the parameter has been moved from.
Recorder::Recorder(RecorderEnvironment environment)
    : env_(std::move(environment)),
      helperGeneration_(drawHelperGeneration()),
      audioLevelPublisher_(AudioLevelPublisher::create(env_.runtime, env_.events)) {}

Recorder::~Recorder() = default;

void Recorder::assertOnControlQueue(std::source_location where) const {
  runtime::assertOnQueue(*env_.controlQueue, where);
}

void Recorder::start(StartMode mode, const std::string& path,
                     std::function<bool()> shouldContinue) {
  assertOnControlQueue();
  if (mode == StartMode::external) {
    startExternalMic(path, shouldContinue);
    return;
  }
  if (session_.recording() || path.empty() || !shouldContinue()) return;
  const RecordingMode recording =
      mode == StartMode::meeting ? RecordingMode::meeting : RecordingMode::mic;
  if (!openSession(recording, path)) return;
  microphone_.prepareSession(false);
  const auto outcome = microphone_.runMicStartupSequence(shouldContinue);
  // An abandoned start sends no event here and keeps its writer, whereas a failed one deletes the
  // file and sends its error.
  if (std::holds_alternative<MicStartupAbandoned>(outcome)) {
    cleanup();
    return;
  }
  if (const auto* failure = std::get_if<Event>(&outcome)) {
    failStartup(*failure);
    return;
  }

  // The flag goes up only after the microphone's startup succeeded; until then pause(), the source
  // switches and route changes return without doing anything.
  session_.setRecording(true);
  session_.beginActivity();
  checks_.start();
  // The file's timeline starts now: a microphone that stalls before its first buffer leaves the
  // time from here for the recovery write clock to fill, with the system audio captured meanwhile.
  health_.noteMicTimelineResumesNow();
  session_.emitRecordingState(false);
  microphone_.beginLevelMeter();
  systemAudio_.startSystemAudioForSession();
}

void Recorder::startExternalMic(const std::string& path,
                                const std::function<bool()>& shouldContinue) {
  assertOnControlQueue();
  if (session_.recording() || path.empty() || !shouldContinue()) return;
  if (!openSession(RecordingMode::mic, path)) return;
  microphone_.prepareSession(true);
  // Asked a second time because the file has been created since the first check. Giving up here
  // leaves the writer open, as an abandoned start() does.
  if (!shouldContinue()) {
    cleanup();
    return;
  }

  // Nothing is opened or awaited: the session records from the first accepted block.
  session_.setRecording(true);
  session_.beginActivity();
  checks_.start();
  health_.noteMicTimelineResumesNow();  // the file's timeline starts now, with or without a block
  microphone_.beginLevelMeter();
  session_.emitRecordingState(false);
}

// On false the error event is already sent and no feeds were started, so callers just return,
// without cleanup() or failStartup().
bool Recorder::openSession(RecordingMode requestedMode, const std::string& path) {
  assertOnControlQueue();
  // A start abandoned while it waited keeps its writer so that a stop can still report the
  // partial file; a new start ends that hope, and the file must not be left behind unreported.
  if (session_.writer()) discardSessionFiles();

  session_.beginGeneration();
  systemAudio_.beginSystemAudioSession();

  session_.resetForSession(requestedMode);
  commitPath_.beginSession(requestedMode == RecordingMode::meeting);

  if (!session_.openWriter(path)) {
    env_.recorderActivity.set(false);
    Event error = makeEvent("error");
    error["message"] = "cannot create recording file \u2014 disk full or path not writable";
    env_.events.emit(error);
    return false;
  }
  startSessionFeeds(path);
  return true;
}

// The order matters: cleanup() may still write the clock's last seconds, so the file is deleted
// after it, and the host hears of the failure last.
void Recorder::failStartup(Event payload) {
  assertOnControlQueue();
  cleanup();
  discardSessionFiles();
  env_.recorderActivity.set(false);
  env_.events.emit(payload);
}

// The per-source tracks ("debug") and the activity analysis ("debug", "preview", "service")
// for a session recording to `path`; either may decline, and the session records without it.
void Recorder::startSessionFeeds(const std::string& path) {
  // A missing callback is read as an empty string, and a value that does not parse counts as off.
  const SourceActivityMode mode =
      parseSourceActivityMode(env_.sourceActivityMode ? env_.sourceActivityMode() : "")
          .value_or(SourceActivityMode::off);
  SessionFeeds feeds;
  if (mode == SourceActivityMode::debug) {
    feeds.sourceTrackWriter = SourceTrackWriter::create(env_.runtime, path);
  }
  if (mode != SourceActivityMode::off && env_.startActivityFeed) {
    // The second argument is false in debug mode, where the track writer is created too, and true
    // in the other modes that analyse.
    feeds.activityBridge = env_.startActivityFeed(path, mode != SourceActivityMode::debug);
  }
  // An abandoned start's feeds are released here, outside the lock.
  commitPath_.replaceSessionFeeds(std::move(feeds));
}

// Discards the session's tracks and analysis, drops its writer and deletes its file (a failed
// deletion is ignored).
void Recorder::discardSessionFiles() {
  // Taking the feeds out of the commit path first means that no block committed later can reach a
  // feed being discarded.
  const auto feeds = commitPath_.takeSessionFeeds();
  if (feeds.sourceTrackWriter) feeds.sourceTrackWriter->discard();
  if (feeds.activityBridge) feeds.activityBridge->discard();
  const auto finalized = session_.closeWriter();
  if (!finalized) return;
  std::error_code ignored;
  std::filesystem::remove(finalized->path, ignored);
}

// Shared by stop, cancel and both ways a start can fall through. It leaves the writer and the
// feeds alone, so each caller decides whether to finish, discard or keep them.
void Recorder::cleanup() {
  assertOnControlQueue();
  // A stop while the clock still catches up on a stall keeps the stall's seconds.
  microphone_.catchUpWriteClock();
  health_.reportSourceHealthEnded();
  checks_.stop();
  microphone_.stopMicRecoveryWriteClock();
  systemAudio_.endSystemAudioSession();
  microphone_.endSession();
}

void Recorder::stop(std::optional<std::string> reason) {
  assertOnControlQueue();
  // With nothing recording and no writer kept from an abandoned start, the host still gets its
  // "done", with an empty path and zero duration.
  if (!session_.recording() && !session_.writer()) {
    Event done = makeEvent("done");
    done["path"] = "";
    done["duration"] = 0;
    env_.events.emit(done);
    return;
  }
  session_.setRecording(false);
  session_.setPaused(false);
  cleanup();
  session_.endActivity();
  env_.recorderActivity.set(false);

  Event done = makeEvent("done");
  double duration = 0;
  if (const auto finalized = session_.closeWriter()) {
    duration = finalized->duration;
    done["path"] = finalized->path;
    done["duration"] = finalized->duration;
  } else {
    done["path"] = "";
    done["duration"] = 0;
  }
  // The feeds are finished after the writer is closed, because they need the file's final
  // duration; without a finalized file they get 0 frames.
  const auto feeds = commitPath_.takeSessionFeeds();
  // Rounded, not truncated: a product of 47999.9999 frames gives 48000, where a plain cast would
  // lose one.
  const auto durationFrames =
      static_cast<uint64_t>(std::llround(duration * WavWriter::kSampleRate));
  if (feeds.sourceTrackWriter) {
    if (auto tracks = feeds.sourceTrackWriter->finish(durationFrames))
      done["sourceTracks"] = *tracks;
  }
  if (feeds.activityBridge) {
    // The analysis is merged into the top level of "done", while the tracks sit under one key of
    // their own.
    if (auto activity = feeds.activityBridge->finish(durationFrames)) done.update(*activity);
  }
  // Set after the merge, so a "reason" key from the analysis cannot replace this one.
  if (reason) done["reason"] = *reason;
  env_.events.emit(done);
}

// Sends its "state" event even when there was nothing to cancel, so the host gets an answer either
// way.
void Recorder::cancel() {
  assertOnControlQueue();
  if (session_.recording() || session_.writer()) {
    session_.setRecording(false);
    cleanup();
  }
  session_.setPaused(false);
  session_.endActivity();
  discardSessionFiles();
  Event state = makeEvent("state");
  state["recording"] = false;
  env_.events.emit(state);
}

void Recorder::shutdown() {
  assertOnControlQueue();
  const auto writer = session_.writer();
  if (!writer) {
    if (session_.recording()) {
      cancel();
    } else {
      session_.endActivity();
    }
    return;
  }
  // Audio already in the file is kept and reported as by a normal stop; a file without any is
  // deleted through cancel().
  if (writer->dataByteCount() > 0) {
    stop(std::nullopt);
  } else {
    cancel();
  }
}

void Recorder::pause() {
  assertOnControlQueue();
  if (!session_.recording() || session_.paused()) return;
  microphone_.catchUpWriteClock();  // the file keeps the wall clock up to the pause
  session_.setPaused(true);
  microphone_.pauseExternalMicRepair();
  health_.resetSourceHealth();
  microphone_.pause();
  systemAudio_.pauseSystemAudio(true);
  session_.emitRecordingState(false);
}

// The timeline's new start is noted before the pause flag clears and the microphone resumes, so it
// is in place when blocks can arrive again.
void Recorder::resume() {
  assertOnControlQueue();
  if (!session_.recording() || !session_.paused()) return;
  health_.noteMicTimelineResumesNow();
  systemAudio_.pauseSystemAudio(false);
  session_.setPaused(false);
  microphone_.resume();
}

// Whether system audio can be switched on is tested before anything changes, so a refusal leaves
// the session as it was. The commit path's flag goes up before the source is switched on.
void Recorder::upgradeToMeeting() {
  assertOnControlQueue();
  if (!session_.recording() || session_.meeting() || !systemAudio_.canSwitchSystemAudioOn()) return;
  commitPath_.enableSystemAudio();
  session_.setRequestedMode(RecordingMode::meeting);
  systemAudio_.switchSystemAudioOn();
}

void Recorder::setSystemAudioRecordingEnabled(bool on) {
  assertOnControlQueue();
  if (!session_.recording()) return;
  if (on) {
    upgradeToMeeting();
    return;
  }
  // Refused when the microphone is already off, since no source would remain; then the system
  // audio keeps running and no event is sent.
  if (!commitPath_.disableSystemAudio()) return;
  systemAudio_.switchSystemAudioOff();
  session_.emitRecordingState(false);
}

void Recorder::setMicrophoneRecordingEnabled(bool on) {
  assertOnControlQueue();
  if (!session_.recording()) return;
  // In a microphone-only session, switching the microphone off is refused here, before its repair
  // state is touched.
  if (!commitPath_.setMicrophoneEnabled(on)) return;
  if (on) {
    microphone_.restartMicRecoveryAfterEnable();
  } else {
    microphone_.cancelMicRepairForDisabledSource();
  }
  session_.emitRecordingState(false);
}

void Recorder::repairMicrophone() {
  assertOnControlQueue();
  microphone_.repairMicrophone();
}

void Recorder::appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                                    std::optional<uint64_t> expectedEpoch) {
  assertOnControlQueue();
  microphone_.appendExternalMicPCM(data, sampleRate, expectedEpoch);
}

void Recorder::repairSystemAudio() {
  assertOnControlQueue();
  systemAudio_.repairSystemAudio();
}

void Recorder::emitRouteDiagnostic(bool input, const char* phase, const char* reason) {
  emitDefaultRouteEvent(env_.events, env_.routeState, input, phase, reason, false);
}

// `selector` names which default changed, not a device. The microphone is rebuilt only for the
// default input, while the system audio hears of each change, with a flag telling whether it
// concerns the output.
void Recorder::handleHardwareRouteChange(uint32_t selector) {
  assertOnControlQueue();
  if (!session_.recording()) return;
  const bool input = selector == kDefaultInputSelector;
  emitRouteDiagnostic(input, "default_changed", "device_notification");
  if (input) microphone_.rebuildMicForNewDefaultInput();
  systemAudio_.handleSystemAudioRouteChange(isOutputRouteSelector(selector));
}

// Ignored during a recording, so the id cannot change midway through one; an invalid id is dropped
// silently and the previous one stays.
void Recorder::setHealthSession(const std::string& id) {
  assertOnControlQueue();
  if (session_.recording() || !isValidHealthSessionId(id)) return;
  session_.setHealthSessionId(id);
}

}  // namespace corvena::recorder
