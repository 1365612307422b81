#pragma once
// A capture of what other applications play, built one stage at a time so that its caller can
// stop between stages and report which stage failed with the platform's status. Every stage
// that ran is undone by destroy, whatever stage the build reached.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/hardware.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio {

// The build stages in the order they run.
enum class SystemTapStage {
  tapCreate,
  tapUid,
  aggregateCreate,
  formatListener,
  streamFormat,
  converterCreate,  // ours: the tap's format must be convertible to the recording format
  ioprocCreate,
  deviceStart,
};
const char* systemTapStageName(SystemTapStage stage);

// The status of an unusable tap format.
inline constexpr int32_t kUnusableTapFormatStatus = -50;

// Stages are called in order, each at most once, on one queue (the caller's worker); a stage
// returns 0 or the platform's non-zero status. The input callback runs on an audio thread of
// the platform, the format listener on the queue it was given; both only copy and post. After
// destroy returns neither runs any more: destroy waits for a call already running, so its
// caller must not hold a lock the callbacks take. Called from inside a callback, destroy does
// not wait for it, and no further call follows the one running.
class SystemTap {
 public:
  using InputCallback = std::function<void(const AudioBuffer& buffer)>;

  virtual ~SystemTap() = default;

  // Picks what to capture (everything the output device plays) and creates the capture.
  virtual int32_t createTap() = 0;
  virtual int32_t readTapUID() = 0;
  // The private device that carries the capture; `uid` names it uniquely.
  virtual int32_t createAggregate(const std::string& name, const std::string& uid) = 0;
  // `onChange` runs on `queue` whenever the captured stream's format changes, or what is
  // captured is no longer what the user hears (the output device moved elsewhere).
  virtual int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                                    std::function<void()> onChange) = 0;
  virtual HardwareResult<AudioFormat> streamFormat() = 0;
  virtual int32_t createInputCallback(InputCallback callback) = 0;
  virtual int32_t start() = 0;

  // False once the captured device is gone or the capture failed.
  virtual bool isAlive() = 0;
  // Idempotent.
  virtual void destroy() = 0;
};

}  // namespace corvena::audio
