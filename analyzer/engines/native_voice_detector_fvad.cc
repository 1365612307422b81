// libfvad, reached only here (built when pkg-config finds libfvad).
#include <fvad.h>

#include "analyzer/engines/native_engines.h"

namespace corvena::activity {

const char* voiceEnginePackage() {
  return CORVENA_VOICE_ENGINE_PACKAGE;
}

struct NativeVoiceDetector::Instance {
  Fvad* handle;
};

NativeVoiceDetector::NativeVoiceDetector() {
  silenceEngineLogging();
  // If allocation fails, instance_ stays null, and Reset then leaves ready_ false.
  if (Fvad* handle = fvad_new()) instance_ = new Instance{handle};
  ready_ = false;
  Reset();
}

NativeVoiceDetector::~NativeVoiceDetector() {
  if (instance_ != nullptr) fvad_free(instance_->handle);
  delete instance_;
}

void NativeVoiceDetector::Reset() {
  ready_ = false;
  if (instance_ == nullptr) return;
  // fvad_reset also restores the default mode and sample rate, so both must be set again after it.
  fvad_reset(instance_->handle);
  ready_ = fvad_set_sample_rate(instance_->handle, 16000) == 0 &&
           fvad_set_mode(instance_->handle, 2) == 0;
}

int NativeVoiceDetector::Process(const std::int16_t* samples) {
  if (!ready_) return -1;
  // Yields 1 for speech, 0 for none and -1 on error, the same value as when not ready. libfvad
  // accepts only frames of 10, 20 or 30 ms.
  return fvad_process(instance_->handle, samples, kAnalysisFrameSamples);
}

}  // namespace corvena::activity
