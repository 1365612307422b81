#include "recorder/control/recorder.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

namespace corvena::recorder {

namespace {

uint64_t drawHelperGeneration() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> distribution(1, UINT64_MAX);
  return distribution(device);
}

// Decodes one UTF-8 code point at `pos`; nothing for a malformed sequence.
std::optional<char32_t> nextCodePoint(const std::string& text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  return cp;
}

}  // namespace

const char* captureDeviceStateText(CaptureDeviceState state) {
  switch (state) {
    case CaptureDeviceState::active: return "active";
    case CaptureDeviceState::recoveringDevice: return "recovering_device";
    case CaptureDeviceState::recoveryFailed: return "capture_recovery_failed";
  }
  return "active";
}

bool isValidHealthSessionId(const std::string& id) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  size_t pos = 0;
  size_t characters = 0;
  while (pos < id.size()) {
    const auto cp = nextCodePoint(id, pos);
    if (!cp || ++characters > 96) return false;
    if (*cp == U'_' || *cp == U'-') continue;
    const bool alnum = utf8 != nullptr ? iswalnum_l(static_cast<wint_t>(*cp), utf8)
                                       : (*cp < 0x80 && std::isalnum(static_cast<int>(*cp)));
    if (!alnum) return false;
  }
  return true;
}

Recorder::Recorder(RecorderEnvironment environment)
    : env_(environment), helperGeneration_(drawHelperGeneration()) {}

Recorder::~Recorder() = default;

void Recorder::start(const std::string& mode, const std::string& path,
                     std::function<bool()> shouldContinue) {
  (void)mode;
  if (session_.recording || path.empty() || !shouldContinue()) return;
}

void Recorder::stop(std::optional<std::string> reason) {
  if (!session_.recording && !session_.writer) {
    Event done = makeEvent("done");
    done["path"] = "";
    done["duration"] = 0;
    env_.events.emit(done);
    return;
  }
  session_.recording = false;
  session_.paused = false;
  env_.recorderActivity.set(false);
  const auto finalized = session_.writer->finalize();
  session_.writer.reset();
  Event done = makeEvent("done");
  done["path"] = finalized.path;
  done["duration"] = finalized.duration;
  if (reason) done["reason"] = *reason;
  env_.events.emit(done);
}

void Recorder::cancel() {
  if (session_.recording || session_.writer) session_.recording = false;
  session_.paused = false;
  if (session_.writer) {
    const auto path = session_.writer->finalize().path;
    session_.writer.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  Event state = makeEvent("state");
  state["recording"] = false;
  env_.events.emit(state);
}

void Recorder::shutdown() {
  if (!session_.writer) {
    if (session_.recording) cancel();
    return;
  }
  if (session_.writer->dataByteCount() > 0) {
    stop(std::nullopt);
  } else {
    cancel();
  }
}

void Recorder::pause() {
  if (!session_.recording || session_.paused) return;
  session_.paused = true;
  emitRecordingState(false);
}

void Recorder::resume() {
  if (!session_.recording || !session_.paused) return;
  session_.paused = false;
  emitRecordingState(false);
}

void Recorder::upgradeToMeeting() {
  if (!session_.recording || session_.meeting) return;
}

void Recorder::setMicrophoneRecordingEnabled(bool on) {
  if (!session_.recording) return;
  (void)on;
}

void Recorder::setSystemAudioRecordingEnabled(bool on) {
  if (!session_.recording) return;
  (void)on;
}

void Recorder::repairMicrophone() {}
void Recorder::repairSystemAudio() {}

void Recorder::setHealthSession(const std::string& id) {
  if (session_.recording || !isValidHealthSessionId(id)) return;
  session_.healthSessionId = id;
}

void Recorder::appendExternalMicPCM(std::vector<uint8_t>, double, std::optional<uint64_t>) {}

void Recorder::handleHardwareRouteChange(uint32_t) {}

void Recorder::emitRecordingState(bool upgraded) {
  SourceState sources;
  {
    std::lock_guard lock(sourceCommitLock_);
    sources = sources_;
  }
  uint64_t micGeneration = 0;
  {
    std::lock_guard lock(micGenerationLock_);
    micGeneration = micGeneration_;
  }
  const char* mode = session_.meeting ? "meeting" : "mic";
  const bool micActive = captureDeviceState_ == CaptureDeviceState::active;

  Event state = makeEvent("state");
  state["sessionGeneration"] = session_.sessionGeneration;
  state["sourceGeneration"] = sources.sourceGeneration;
  state["recording"] = true;
  state["paused"] = session_.paused;
  state["mode"] = mode;
  state["requestedMode"] = session_.requestedMode;
  state["effectiveMode"] = mode;
  state["micCaptured"] = sources.microphoneRecordingEnabled && micActive;
  state["systemAudioCaptured"] = sources.systemAudioRecordingEnabled && session_.meeting;
  state["systemAudioState"] = !sources.systemAudioRecordingEnabled ? "disabled"
                              : session_.meeting                   ? "active"
                              : session_.degradedReason            ? "unavailable"
                                                                   : "recovering";
  state["systemAudioSignalState"] =
      sources.systemAudioRecordingEnabled ? session_.systemAudioSignalState : "unknown";
  state["systemAudioSilenceEpisode"] = session_.systemAudioSilenceEpisode;
  state["microphoneRecordingEnabled"] = sources.microphoneRecordingEnabled;
  state["systemAudioRecordingEnabled"] = sources.systemAudioRecordingEnabled;
  state["captureState"] = sources.microphoneRecordingEnabled && !micActive
                              ? captureDeviceStateText(captureDeviceState_)
                              : "active";
  state["captureBackend"] = session_.externalMicSource ? "renderer_media_stream" : "av_audio_engine";
  state["sourceHealthV2"] = true;
  state["healthSessionId"] = session_.healthSessionId;
  state["externalEpoch"] = micGeneration;
  if (session_.degradedReason) state["degradedReason"] = *session_.degradedReason;
  if (upgraded) state["upgraded"] = true;
  env_.events.emit(state);
}

}  // namespace corvena::recorder
