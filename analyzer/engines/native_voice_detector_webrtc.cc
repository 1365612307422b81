// WebRTC's own voice activity detector (the code libfvad is extracted from), from the same
// package as the echo canceller; reached only here. Used when libfvad is not installed.
// It has no sample-rate setting: the rate (16000) goes with every frame, and is checked
// once at reset with WebRtcVad_ValidRateAndFrameLength.
#include "analyzer/engines/native_engines.h"

#if __has_include("common_audio/vad/include/webrtc_vad.h")
#include "common_audio/vad/include/webrtc_vad.h"
#else
extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
}
#endif

namespace corvena::activity {
namespace {
constexpr int kSampleRate = 16000;
constexpr int kMode = 2;
}  // namespace

const char* voiceEnginePackage() {
  return CORVENA_VOICE_ENGINE_PACKAGE;
}

struct NativeVoiceDetector::Instance {
  VadInst* handle;
};

NativeVoiceDetector::NativeVoiceDetector() {
  silenceEngineLogging();
  if (VadInst* handle = WebRtcVad_Create()) instance_ = new Instance{handle};
  ready_ = false;
  Reset();
}

NativeVoiceDetector::~NativeVoiceDetector() {
  if (instance_ != nullptr) WebRtcVad_Free(instance_->handle);
  delete instance_;
}

void NativeVoiceDetector::Reset() {
  ready_ = false;
  if (instance_ == nullptr) return;
  ready_ = WebRtcVad_Init(instance_->handle) == 0 &&
           WebRtcVad_ValidRateAndFrameLength(kSampleRate, kAnalysisFrameSamples) == 0 &&
           WebRtcVad_set_mode(instance_->handle, kMode) == 0;
}

int NativeVoiceDetector::Process(const std::int16_t* samples) {
  if (!ready_) return -1;
  return WebRtcVad_Process(instance_->handle, kSampleRate, samples, kAnalysisFrameSamples);
}

}  // namespace corvena::activity
