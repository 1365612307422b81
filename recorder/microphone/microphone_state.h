#pragma once
// The recorder's microphone state: the capture engine and its configuration observer, the
// microphone generation with its lock, the capture device state, and the constants of the
// startup sequence and the tap.

#include "common/event.h"
#include "platform/audio/capture_engine.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"
#include "recorder/microphone/mic_rebuild_schedule.h"
#include "recorder/microphone/mic_recovery_write_clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvena::recorder {

enum class CaptureDeviceState { active, recoveringDevice, recoveryFailed };
const char* captureDeviceStateText(CaptureDeviceState state);

// Control queue, except `micGeneration` (guarded by `micGenerationLock`, read on capture
// threads) and the callback times (guarded by the session's source commit lock).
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

  runtime::NamedLock micGenerationLock{"micGenerationLock", lockRank::micGeneration};
  uint64_t micGeneration GUARDED_BY(micGenerationLock) = 0;

  std::shared_ptr<audio::CaptureEngine> micEngine;
  bool configurationObserverRegistered = false;  // micCfgObs
  std::optional<Event> lastMicStartFailure;
  CaptureDeviceState captureDeviceState = CaptureDeviceState::active;
  std::optional<double> micLastCallback;   // guarded by the source commit lock
  std::optional<double> micLastConverted;  // guarded by the source commit lock

  // Rebuild and repair bookkeeping (control queue).
  MicRebuildState rebuild;
  MicRepairState repair;
  // The pending poll for a stable input route, and the pending retry after a failed recovery;
  // cancelling one retires that step.
  runtime::DelayedWork micRouteWait;
  runtime::DelayedWork micRecoveryFailedRetry;
  // The readiness of a rebuilt engine is awaited here, never on the control queue.
  std::shared_ptr<runtime::SerialQueue> rebuildReadinessQueue;
  // Keeps the file's timeline while the microphone is away; one for the recorder's lifetime.
  std::shared_ptr<MicRecoveryWriteClock> recoveryWriteClock;
};

}  // namespace corvena::recorder
