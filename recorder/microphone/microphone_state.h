#pragma once
// The microphone's state: the capture engine and its configuration observer, the capture device
// state, the rebuild and repair bookkeeping, and the constants of the startup sequence and the
// tap.

#include "common/event.h"
#include "platform/audio/capture_engine.h"
#include "platform/runtime/runtime.h"
#include "recorder/microphone/mic_rebuild_schedule.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvena::recorder {

enum class CaptureDeviceState { active, recoveringDevice, recoveryFailed };
const char* captureDeviceStateText(CaptureDeviceState state);

// The microphone's own state on the control queue (its owner guards the whole with that queue);
// the generation, the callback times and the write clock, which capture threads reach, are the
// owner's fields beside it.
struct MicrophoneState {
  // The startup sequence: attempts, the wait between them, and the budget they share.
  static constexpr int maximumMicStartupAttempts = 2;
  static constexpr int64_t micStartupRetryBackoffMs = 500;
  static constexpr int64_t micStartupBudgetMs = 6000;
  static constexpr int64_t firstFrameTimeoutMs = 2000;
  // The input format must read the same this many times in a row, within so many reads.
  static constexpr int maximumFormatReads = 15;
  static constexpr int stableFormatReads = 3;
  static constexpr std::chrono::milliseconds formatPollInterval{100};
  static constexpr uint32_t tapBufferFrames = 4096;
  // A replaced engine is stopped this long after it was retired.
  static constexpr std::chrono::milliseconds engineRetirementDelay{750};

  std::shared_ptr<audio::CaptureEngine> micEngine;
  bool configurationObserverRegistered = false;  // micCfgObs
  std::optional<Event> lastMicStartFailure;
  CaptureDeviceState captureDeviceState = CaptureDeviceState::active;
  // The host supplies the session's microphone audio ("external" start).
  bool externalMicSource = false;

  // Rebuild and repair bookkeeping.
  MicRebuildState rebuild;
  MicRepairState repair;
  // The pending poll for a stable input route, and the pending retry after a failed recovery;
  // cancelling one retires that step.
  runtime::DelayedWork micRouteWait;
  runtime::DelayedWork micRecoveryFailedRetry;
  // The rebuild attempt whose format reads are pending; a later attempt retires them.
  uint64_t rebuildFormatReadsAttempt = 0;
};

// The engine's input format, read until it reads the same `stableFormatReads` times in a row,
// at most `maximumFormatReads` times: a device that is still being set up reports changing or
// invalid formats for a moment.
struct MicFormatReads {
  audio::AudioFormat kept;  // meaningful while agreeing > 0
  audio::AudioFormat last;
  int agreeing = 0;
  int reads = 0;

  // Takes one read; whether the format has settled.
  bool take(const audio::AudioFormat& read);
  bool settled() const { return agreeing >= MicrophoneState::stableFormatReads; }
  bool exhausted() const { return reads >= MicrophoneState::maximumFormatReads; }
};

}  // namespace corvena::recorder
