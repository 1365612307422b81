// The native engines behind the classifier's interfaces: AEC3 of the packaged WebRTC audio
// processing module and the packaged voice detector (libfvad, or WebRTC's own VAD that
// libfvad is extracted from). Nothing outside analyzer/engines/ includes a library header.
// Single-threaded: each instance is used by one thread at a time.
#pragma once

#include <memory>

#include "analyzer/speech_classifier.h"

namespace corvena::activity {

// Stops the engine libraries from logging to standard error. Idempotent; the engines'
// constructors call it.
void silenceEngineLogging();

// Names of the engine packages the build found, for reports.
const char* echoEnginePackage();
const char* voiceEnginePackage();

class NativeEchoProcessor final : public EchoProcessor {
 public:
  NativeEchoProcessor();
  ~NativeEchoProcessor() override;
  NativeEchoProcessor(const NativeEchoProcessor&) = delete;
  NativeEchoProcessor& operator=(const NativeEchoProcessor&) = delete;

  bool ProcessHalf(const std::int16_t* far, const std::int16_t* near, std::int16_t* out) override;
  void Reset() override;
  bool ready() const;

 private:
  struct Instance;  // holds the reference-counted webrtc::AudioProcessing
  std::unique_ptr<Instance> instance_;
};

class NativeVoiceDetector final : public VoiceDetector {
 public:
  NativeVoiceDetector();
  ~NativeVoiceDetector() override;
  NativeVoiceDetector(const NativeVoiceDetector&) = delete;
  NativeVoiceDetector& operator=(const NativeVoiceDetector&) = delete;

  int Process(const std::int16_t* samples) override;
  void Reset() override;
  bool ready() const { return ready_; }

 private:
  struct Instance;  // the library's detector handle
  Instance* instance_ = nullptr;
  bool ready_ = false;
};

}  // namespace corvena::activity
