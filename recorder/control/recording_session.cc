/*
 * Keeps the state of the current recording and is the single point through which the audio
 * components reach each other. The lifecycle methods set the modes, open and close the file and
 * hold the keep-awake token; the state event then combines these fields with what the commit path,
 * the microphone and the system audio report. The remaining methods pass calls on to the owner of
 * the matter: source switches and frames to the commit path, health to the monitor, stop and
 * upgrade to the commands, routes to the route state.
 */
#include "recorder/control/recording_session.h"

#include "common/event.h"
#include "recorder/control/recorder_operations.h"
#include "recorder/health/source_health_monitor.h"
#include "recorder/microphone/audio_route_observer.h"
#include "recorder/microphone/microphone_source.h"
#include "recorder/system-audio/system_audio_source.h"

#include <utility>

namespace corvena::recorder {

// Only stores the references in parts. The components behind them are built after the session, so
// calling one from here would reach an object that does not exist yet.
RecordingSession::RecordingSession(SessionServices services, uint64_t helperGeneration,
                                   SessionParts parts)
    : services_(std::move(services)), helperGeneration_(helperGeneration), parts_(parts) {}

RecordingSession::~RecordingSession() = default;

// Leaves the session generation, the recording flag, the writer, the keep-awake token and the
// health session id alone; those have setters or steps of their own.
void RecordingSession::resetForSession(RecordingMode requestedMode) {
  requestedMode_ = requestedMode;
  meeting_ = false;
  degradedReason_.reset();
  paused_ = false;
}

// The assignment replaces the held writer even when creation fails, which leaves it null. Close an
// earlier file with closeWriter first, or its result is not collected here.
bool RecordingSession::openWriter(const std::string& path) {
  writer_ = WavWriter::create(path);
  return writer_ != nullptr;
}

// The writer is let go after finalizing, so a second call returns nothing. writer() hands out
// shared ownership, so a component may still hold the finalized object after the reset.
std::optional<WavWriter::FinalizeResult> RecordingSession::closeWriter() {
  if (!writer_) return std::nullopt;
  auto finalized = writer_->finalize();
  writer_.reset();
  return finalized;
}

void RecordingSession::beginActivity() {
  // A repeated call keeps the token already held, so one endActivity is enough to release it.
  if (!activityToken_) {
    activityToken_ = services_.audio.keepAwake().begin("Corvena recording in progress");
  }
}

void RecordingSession::emitRecordingState(bool upgraded) {
  runtime::assertOnQueue(*services_.controlQueue);
  // Taken once, so the two source switches and the source generation in the event come from the
  // same reading.
  const RecordedSources sources = parts_.commitPath.sources();
  const uint64_t micGeneration = parts_.microphone.currentMicGeneration();
  // This is the mode in effect, sent as both mode and effectiveMode. It can differ from
  // requestedMode: a session that asked for a meeting but has meeting_ false reports requestedMode
  // meeting and effectiveMode mic.
  const char* mode = recordingModeText(meeting_ ? RecordingMode::meeting : RecordingMode::mic);
  const CaptureDeviceState captureState = parts_.microphone.captureDeviceState();
  const bool micActive = captureState == CaptureDeviceState::active;

  Event state = makeEvent("state");
  state["sessionGeneration"] = sessionGeneration_;
  state["sourceGeneration"] = sources.sourceGeneration;
  state["recording"] = true;
  state["paused"] = paused_.load();
  state["mode"] = mode;
  state["requestedMode"] = recordingModeText(requestedMode_);
  state["effectiveMode"] = mode;
  state["micCaptured"] = sources.microphoneRecordingEnabled && micActive;
  state["systemAudioCaptured"] = sources.systemAudioRecordingEnabled && meeting_;
  // The order of the cases matters. A switched-off source is disabled even in a meeting; a
  // degraded reason counts only while meeting_ is false. With the source on, meeting_ false and a
  // reason set, the result is unavailable; without the reason it is recovering.
  state["systemAudioState"] = !sources.systemAudioRecordingEnabled ? "disabled"
                              : meeting_                           ? "active"
                              : degradedReason_                    ? "unavailable"
                                                                   : "recovering";
  state["systemAudioSignalState"] =
      signalStateText(sources.systemAudioRecordingEnabled ? parts_.systemAudio.signalState()
                                                          : SignalState::unknown);
  state["systemAudioSilenceEpisode"] = parts_.systemAudio.silenceEpisode();
  state["microphoneRecordingEnabled"] = sources.microphoneRecordingEnabled;
  state["systemAudioRecordingEnabled"] = sources.systemAudioRecordingEnabled;
  // A microphone that is switched off reports active here whatever its device does, so a reader
  // needs micCaptured or microphoneRecordingEnabled to tell that it is not recorded.
  state["captureState"] = sources.microphoneRecordingEnabled && !micActive
                              ? captureDeviceStateText(captureState)
                              : "active";
  state["captureBackend"] =
      parts_.microphone.externalMicSource() ? "renderer_media_stream" : "av_audio_engine";
  state["sourceHealthV2"] = true;
  state["healthSessionId"] = healthSessionId_;
  state["externalEpoch"] = micGeneration;
  // This key and upgraded are present only when they apply; a reader must take absence as no
  // reason and no upgrade.
  if (degradedReason_) state["degradedReason"] = *degradedReason_;
  if (upgraded) state["upgraded"] = true;
  services_.events.emit(state);
}

// ---- what the components see of the session ----

bool RecordingSession::systemAudioRecordingEnabled() {
  return parts_.commitPath.systemAudioRecordingEnabled();
}

bool RecordingSession::microphoneRecordingEnabled() {
  return parts_.commitPath.microphoneRecordingEnabled();
}

uint64_t RecordingSession::currentSourceGeneration() {
  return parts_.commitPath.currentSourceGeneration();
}

void RecordingSession::changeSources(const std::function<void()>& body) {
  parts_.commitPath.changeSources(body);
}

void RecordingSession::upgradeToMeeting() {
  parts_.commands.upgradeToMeeting();
}

void RecordingSession::emitOutputRouteEvent(const char* phase, const char* reason) {
  emitDefaultRouteEvent(services_.events, services_.routeState, false, phase, reason, true);
}

uint64_t RecordingSession::currentOutputGeneration() {
  return services_.routeState.currentOutputGeneration();
}

// Looks at the default output role alone, whereas the last value of outputRoute is also true when
// only the system output is known.
bool RecordingSession::defaultOutputKnown() {
  return services_.routeState.defaultDeviceUID(audio::DefaultDeviceRole::output).uid.has_value();
}

// All four values come from one snapshot, so the generation matches the flags beside it.
OutputRouteSnapshot RecordingSession::outputRoute() {
  const auto route = services_.routeState.snapshot();
  return {route.outputGeneration, route.complete, route.stable,
          route.defaultOutputUID.has_value() || route.defaultSystemOutputUID.has_value()};
}

void RecordingSession::startSystemSourceHealth() {
  parts_.health.startSystemSourceHealth();
}

void RecordingSession::resetSystemSourceHealthForRepair() {
  parts_.health.resetSystemSourceHealthForRepair();
}

void RecordingSession::reportSystemHealthPhase(SystemHealthPhase phase) {
  parts_.health.reportSystemHealthPhase(phase);
}

bool RecordingSession::systemSignalSeenFrame() {
  return parts_.health.systemSignalSeenFrame();
}

void RecordingSession::emitSystemSourceHealth(SourceHealthKind kind,
                                              const std::optional<std::string>& reason,
                                              const std::optional<std::string>& outcome) {
  parts_.health.emitSourceHealth(kind, SourceKind::systemAudio, reason, outcome);
}

// ---- what the microphone sees of the session ----

std::optional<CommitResult> RecordingSession::commitSourceFrame(
    std::span<const float> samples, uint64_t generation, const SessionFence& session,
    const std::shared_ptr<WavWriter>& writer) {
  // The fence and writer go on as the caller gave them. Putting the current ones in their place
  // would make a frame from an earlier session look like one of this session.
  return parts_.commitPath.commitSourceFrame(samples, generation, session, writer);
}

void RecordingSession::observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                                     bool hadSignal) {
  parts_.commitPath.observeWriteClockSystemCommit(session, frames, hadSignal);
}

// Must run on the control queue, so a failure noticed on another thread has to be posted there
// first. The warning is emitted before the stop, which puts it ahead of any event the stop emits.
void RecordingSession::stopAfterWriteFailure() {
  runtime::assertOnQueue(*services_.controlQueue);
  Event warn = makeEvent("warn");
  warn["code"] = "write_failed";
  warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
  services_.events.emit(warn);
  parts_.commands.stop("write_failed");
}

void RecordingSession::resetSourceAudioHealth() {
  parts_.health.resetSourceAudioHealth();
}

void RecordingSession::restartMicSignalHealth() {
  parts_.health.restartMicSignalHealth();
}

void RecordingSession::emitMicrophoneHealth(SourceHealthKind kind,
                                            const std::optional<std::string>& reason,
                                            const std::optional<std::string>& outcome) {
  parts_.health.emitSourceHealth(kind, SourceKind::microphone, reason, outcome);
}

}  // namespace corvena::recorder
