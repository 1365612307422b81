#pragma once
// Everything the recorder asks of the machine's audio system, behind one object that the
// recorder is given at construction: the real backend in the program, the simulated world in
// tests.

#include <memory>

#include "platform/audio/capture_engine.h"
#include "platform/audio/hardware.h"
#include "platform/audio/keep_awake.h"
#include "platform/audio/system_tap.h"
#include "platform/audio/system_audio_permission.h"

namespace corvena::audio {

// Safe to call from any thread. Outlives every engine it made.
class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;

  // A new engine bound to the default input; never null.
  virtual std::shared_ptr<CaptureEngine> makeCaptureEngine() = 0;
  virtual Hardware& hardware() = 0;
  // A capture of the default output device as it is when the tap's first stage runs; never null.
  virtual std::shared_ptr<SystemTap> makeSystemTap() = 0;
  virtual SystemAudioPermission& systemAudioPermission() = 0;
  virtual KeepAwake& keepAwake() = 0;
};

}  // namespace corvena::audio
