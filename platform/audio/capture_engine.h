#pragma once
// One capture engine: reads the input device's format, delivers its buffers to a tap on an
// audio thread, and reports when its configuration changed underneath it (device lost,
// default input moved, format changed). An engine is used for one capture and then replaced,
// never restarted after it was abandoned.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/hardware.h"

namespace corvena::audio {

// The platform's own description of a failure, reported to the host as it is.
struct NativeError {
  std::string domain;
  int64_t code = 0;
  std::string message;

  bool operator==(const NativeError&) const = default;
};

// All methods are safe to call from any thread. The configuration-change handler runs on a
// platform thread and should only copy and post.
//
// The tap callback is where the recording is made, not only where audio is captured: it runs
// on the engine's audio thread, one buffer at a time and in order, and the recorder does the
// block's whole work in it: it converts the buffer to the recording format, mixes the system
// audio in, writes the block to the file and hands it to the per-source tracks and the
// analysis, taking the recorder's commit locks on the way. An engine therefore calls the tap
// with none of its own locks held and never on the sound server's own thread (where a blocked
// write would stall every stream of the server), and a buffer the tap has not returned from
// yet delays the next one. A call that is already running may still finish after the tap was
// replaced.
class CaptureEngine {
 public:
  using TapCallback = std::function<void(const AudioBuffer& buffer)>;

  virtual ~CaptureEngine() = default;

  // The format the input currently delivers; 0 Hz or 0 channels while the device is not ready.
  virtual AudioFormat inputFormat() = 0;
  // Asks for buffers of about `bufferFrames` frames in the input's own format; the platform may
  // deliver other sizes, and the format may change between buffers. Replaces an earlier tap.
  virtual void installTap(uint32_t bufferFrames, TapCallback callback) = 0;
  virtual void removeTap() = 0;

  virtual std::optional<NativeError> prepare() = 0;
  virtual std::optional<NativeError> start() = 0;
  // Ends delivery; the engine is not started again.
  virtual void stop() = 0;

  // Runs after every configuration change of the engine until replaced; an empty function
  // removes the handler.
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;

  // The device the engine captures from; nothing when it is not bound or the query failed.
  virtual std::optional<DeviceId> boundDeviceId() = 0;
};

}  // namespace corvena::audio
