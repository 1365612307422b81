#pragma once
// Everything the recorder asks of the machine's audio system, behind one object that the
// recorder is given at construction: the real backend in the program, the simulated world in
// tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/capture_engine.h"
#include "platform/audio/hardware.h"
#include "platform/audio/keep_awake.h"
#include "platform/audio/system_audio_permission.h"
#include "platform/audio/system_tap.h"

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
  // Bytes this user may still write on the volume holding `directory`; nothing when the volume
  // cannot be asked. The machine's own answer unless a backend scripts it.
  virtual std::optional<uint64_t> freeStorageBytes(const std::string& directory);
};

}  // namespace corvena::audio
