/*
 * Builds the recorder's long-lived objects and turns text commands into calls on them.
 * runCommandReader reads raw bytes and cuts them into lines, handleLine checks and splits each
 * line, and the first token picks the branch. Recording commands go to the dispatcher, while
 * detection and permission commands act on their own objects directly. Answers leave as events
 * through the shared sink, not as return values.
 */
#include "recorder/control/recorder_program.h"

#include "recorder/common/recording_mode.h"
#include "recorder/control/command_line.h"

#include "common/text.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace corvena::recorder {

// Members are initialised in the order the header declares them, whatever the order of this list,
// and later ones take references to earlier ones. recorderActivity_ is default-built and so absent
// here, yet the route state, the detector, the recorder and the dispatcher all receive it. Moving
// a declaration can hand out an object that is not built yet.
RecorderProgram::RecorderProgram(runtime::Runtime& runtime, EventSink& events,
                                 audio::AudioPlatform& audio,
                                 std::function<std::string()> sourceActivityMode,
                                 std::function<void()> endProcess,
                                 ActivityFeedFactory startActivityFeed,
                                 std::shared_ptr<audio::ProcessAudio> processAudio)
    : events_(events),
      permission_(audio.systemAudioPermission()),
      recorderControlQueue_(
          runtime.makeSerialQueue("recorder.control", runtime::Qos::userInitiated)),
      micRebuildReadinessQueue_(
          runtime.makeSerialQueue("recorder.mic-rebuild-readiness", runtime::Qos::userInitiated)),
      micEngineRetirementQueue_(
          runtime.makeSerialQueue("recorder.mic-engine-retirement", runtime::Qos::utility)),
      recorderDeviceRouteState_(runtime, audio.hardware(), recorderActivity_, events),
      routeObserver_(
          AudioRouteObserver::create(runtime, audio.hardware(), recorderDeviceRouteState_)),
      processAudio_(std::move(processAudio)),
      meetingDetector_(processAudio_ ? MeetingDetector::create(runtime, *processAudio_,
                                                               recorderDeviceRouteState_,
                                                               recorderActivity_, events)
                                     : nullptr),
      rec_(Recorder::create(RecorderEnvironment{
          runtime, events, recorderActivity_, recorderDeviceRouteState_, audio,
          recorderControlQueue_, micEngineRetirementQueue_, std::move(sourceActivityMode),
          std::move(startActivityFeed), micRebuildReadinessQueue_,
          [detector = meetingDetector_] {
            // The lambda holds its own share of the detector, which is null without process audio,
            // hence the check.
            if (detector) detector->noteSystemAudioMigration();
          }})),
      controller_(*rec_, recorderControlQueue_, recorderActivity_, std::move(endProcess)) {
  // Set in the body because the callback reaches the dispatcher and the detector through this, and
  // both must exist by then.
  routeObserver_->setOnRouteChange([this](uint32_t selector) {
    controller_.hardwareRouteChanged(selector);
    if (meetingDetector_) meetingDetector_->routeChanged();
  });
}

void RecorderProgram::announceReady() {
  Event ready = makeEvent("ready");
  ready["sourceHealthV2"] = true;
  events_.emit(ready);
}

void RecorderProgram::handleLine(std::string_view rawLine) {
  // The channel carries UTF-8 text. A line that is not would put text into events that can
  // never be serialised (a path, a health scope), and its answers would vanish: ignore it whole.
  if (!isValidUtf8(rawLine)) return;
  const auto tokens = tokenizeCommandLine(stripLineEnding(rawLine));
  if (tokens.empty()) return;
  const std::string& word = tokens[0];
  // A missing token reads as an empty string, so a short line cannot index past the end: with the
  // two tokens START and mic, argument(2) is empty.
  const auto argument = [&](size_t i) { return tokens.size() > i ? tokens[i] : std::string(); };

  if (word == "START") {
    // Any other mode word records the microphone alone.
    controller_.start(parseStartMode(argument(1)).value_or(StartMode::mic), argument(2));
  } else if (word == "STOP") {
    controller_.stop();
  } else if (word == "CANCEL") {
    controller_.cancel();
  } else if (word == "PAUSE") {
    controller_.pause();
  } else if (word == "RESUME") {
    controller_.resume();
  } else if (word == "SWITCH") {
    controller_.upgradeToMeeting();
  } else if (word == "MIC_ON" || word == "MIC_OFF") {
    controller_.setMicrophoneRecordingEnabled(word == "MIC_ON");
  } else if (word == "SYSAUDIO_ON" || word == "SYSAUDIO_OFF") {
    controller_.setSystemAudioRecordingEnabled(word == "SYSAUDIO_ON");
  } else if (word == "MIC_REPAIR") {
    controller_.repairMicrophone();
  } else if (word == "SYSAUDIO_REPAIR") {
    controller_.repairSystemAudio();
  } else if (word == "HEALTH_SCOPE") {
    // Without an id the command is dropped and the current health session stays as it is.
    if (tokens.size() > 1) controller_.setHealthSession(tokens[1]);
  } else if (word == "DETECT") {
    routeObserver_->start();
    if (meetingDetector_) meetingDetector_->start();
  } else if (word == "QUIT") {
    if (meetingDetector_) meetingDetector_->stop();
    controller_.quit();
  } else if (word == "SYSAUDIO_STATUS") {
    Event status = makeEvent("sysAudioStatus");
    status["status"] = permission_.status();
    events_.emit(status);
  } else if (word == "SYSAUDIO_REQUEST") {
    // The callback captures the sink alone, not this, so the sink is the one object here that must
    // be alive when the answer comes.
    permission_.request([&events = events_](bool granted) {
      Event answer = makeEvent("sysAudioRequest");
      answer["granted"] = granted;
      events.emit(answer);
    });
  } else if (word == "PCM" || word == "PCM_V2") {
    auto payload = word == "PCM" ? decodePcmCommand(tokens) : decodePcmV2Command(tokens);
    if (payload) {
      controller_.appendExternalMicPCM(std::move(payload->data), payload->sampleRate,
                                       payload->expectedEpoch);
    }
  }
}

// Reads from the descriptor itself, past the buffer of the FILE, so nothing may have read from it
// through stdio before. The views given to the splitter point into chunk, which the next read
// overwrites.
void runCommandReader(RecorderProgram& program, std::FILE* in) {
  const int fd = ::fileno(in);
  CommandLineSplitter splitter;
  const auto handle = [&program](std::string_view line) { program.handleLine(line); };
  std::vector<char> chunk(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal can interrupt a blocked read; that is not the end of input, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the input ended and a negative count means another error; both end the loop
    // alike.
    if (n <= 0) break;
    splitter.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), handle);
  }
  // Input can end in the middle of a line, so the splitter is told that no more bytes follow.
  splitter.finish(handle);
}

}  // namespace corvena::recorder
