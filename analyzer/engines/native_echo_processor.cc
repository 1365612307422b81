// The WebRTC audio processing module, reached only here. The include root is the same for
// the webrtc-audio-processing-1 package and Debian's tg_owt build.
#include <array>
#include <cstring>

#include "analyzer/engines/native_engines.h"
#include "modules/audio_processing/include/audio_processing.h"

#if __has_include("rtc_base/logging.h")
#include "rtc_base/logging.h"
// Set only where the logging header is on the include path; elsewhere silenceEngineLogging
// compiles to an empty function.
#define CORVENA_HAVE_RTC_LOGGING 1
#endif

namespace corvena::activity {

void silenceEngineLogging() {
#ifdef CORVENA_HAVE_RTC_LOGGING
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
#endif
}

const char* echoEnginePackage() {
  // The build has to define this macro as a string.
  return CORVENA_ECHO_ENGINE_PACKAGE;
}

// Defined here so that the header needs no WebRTC type.
struct NativeEchoProcessor::Instance {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
};

// The Instance must exist before Reset, which stores the module in it.
NativeEchoProcessor::NativeEchoProcessor() : instance_(std::make_unique<Instance>()) {
  silenceEngineLogging();
  Reset();
}

// Defaulted here, where Instance is complete, because unique_ptr needs the full type to delete it.
NativeEchoProcessor::~NativeEchoProcessor() = default;

bool NativeEchoProcessor::ready() const {
  return instance_->apm != nullptr;
}

// Builds a new module instead of clearing the old one, so nothing the canceller had adapted to
// survives. If creation fails, ready() turns false and ProcessHalf fails until a later Reset
// succeeds.
void NativeEchoProcessor::Reset() {
  // Works whether Create() returns a raw pointer (1.x) or a scoped_refptr (newer).
  instance_->apm =
      rtc::scoped_refptr<webrtc::AudioProcessing>(webrtc::AudioProcessingBuilder().Create());
  if (instance_->apm == nullptr) return;
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  // Mobile mode would select the lighter AECM instead of AEC3.
  config.echo_canceller.mobile_mode = false;
  instance_->apm->ApplyConfig(config);
}

bool NativeEchoProcessor::ProcessHalf(const std::int16_t* far, const std::int16_t* near,
                                      std::int16_t* out) {
  webrtc::AudioProcessing* apm = instance_->apm.get();
  if (apm == nullptr) return false;
  // The module works in place on these copies, so the caller's inputs stay untouched and out may
  // overlap them.
  std::array<std::int16_t, kEchoHalfSamples> farBuffer;
  std::array<std::int16_t, kEchoHalfSamples> nearBuffer;
  std::memcpy(farBuffer.data(), far, sizeof farBuffer);
  std::memcpy(nearBuffer.data(), near, sizeof nearBuffer);
  // WebRTC processes 10 ms at a time, 160 samples at 16000 Hz, so kEchoHalfSamples must match
  // that.
  const webrtc::StreamConfig stream(16000, 1);
  // The far end goes first, so the canceller knows the reference before it sees the microphone
  // audio that may hold its echo.
  if (apm->ProcessReverseStream(farBuffer.data(), stream, stream, farBuffer.data()) != 0) {
    return false;
  }
  if (apm->set_stream_delay_ms(0) != 0) return false;
  if (apm->ProcessStream(nearBuffer.data(), stream, stream, nearBuffer.data()) != 0) return false;
  // Reached only when every step succeeded; on failure out is left unwritten.
  std::memcpy(out, nearBuffer.data(), sizeof nearBuffer);
  return true;
}

std::unique_ptr<SpeechClassifier> CreateNativeSpeechClassifier(std::uint32_t warmupFrames) {
  auto echo = std::make_unique<NativeEchoProcessor>();
  // Each signal gets its own detector, because a detector adapts to the audio it hears.
  auto microphoneDetector = std::make_unique<NativeVoiceDetector>();
  auto systemDetector = std::make_unique<NativeVoiceDetector>();
  if (!echo->ready() || !microphoneDetector->ready() || !systemDetector->ready()) return nullptr;
  return std::make_unique<SpeechClassifier>(std::move(echo), std::move(microphoneDetector),
                                            std::move(systemDetector), warmupFrames);
}

}  // namespace corvena::activity
