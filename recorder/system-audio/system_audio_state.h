#pragma once
// The system-audio source's session state: the attach, recovery and repair fields with their
// constants, and the system audio's signal state as the session reports it. Owned by
// `SystemAudioSource`, read and written on the control queue only.

#include "platform/runtime/runtime.h"
#include "recorder/common/signal_state.h"
#include "recorder/system-audio/system_attach_coordinator.h"
#include "recorder/system-audio/system_attach_token.h"
#include "recorder/system-audio/system_audio_data_health.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace corvena::recorder {

struct ActiveSystemTap {
  SystemAttachToken token;
  SystemAttachLease lease;
};

struct SystemAudioState {
  static constexpr int64_t systemAudioRouteStabilityPollMs = 250;
  static constexpr int64_t systemAudioRecoveryRetryMs = 500;
  static constexpr int64_t systemAudioMonitorIntervalMs = 100;
  static constexpr uint64_t systemAudioFirstFrameTimeoutNanos = 2'500'000'000;
  static constexpr uint64_t systemAudioUnavailableNoticeNanos = 5'000'000'000;
  static constexpr uint64_t systemAudioAttachSoftTimeoutNanos = 1'000'000'000;
  // A tap that cannot be built is retried after 0.5 s, then twice as long after each failure
  // of the same recovery, up to this.
  static constexpr int64_t systemAudioMaximumRetryMs = 30'000;

  // Attach (first attach and rebuilds).
  uint64_t attachGeneration = 0;
  std::optional<SystemAttachToken> pendingSystemAttach;
  std::shared_ptr<SystemAttachCancellation> pendingSystemAttachCancellation;
  std::optional<ActiveSystemTap> activeSystemTap;
  bool systemAudioRebuilding = false;
  // The pending poll for a route stable enough to attach to.
  runtime::DelayedWork systemAudioRecoveryWait;
  std::optional<uint64_t> systemAudioRecoveryOutputGeneration;
  std::optional<uint64_t> systemAudioRecoveryStartedAt;  // monotonic ns; set while the monitor runs
  // The attach monitor's pending tick; the chain ends when its recovery does.
  runtime::DelayedWork systemAudioMonitorTick;
  std::optional<uint64_t> systemAudioAttachedAt;
  std::optional<uint64_t> systemAudioAttachStartedAt;
  int64_t failedSystemAttachBuilds = 0;  // in a row, in the current recovery
  // The recovery rebuilds a tap for an output the sound moved to: the mix gate bridges the gap,
  // so the new tap is built as soon as the route can be read rather than once it has settled.
  bool outputHandover = false;
  // The system source's health was reset for the current recovery (once, not per attempt).
  bool systemSourceHealthResetForRecovery = false;

  // The signal as the session reports it, and the episodes of suspected silence so far.
  SignalState systemAudioSignalState = SignalState::unknown;
  int64_t systemAudioSilenceEpisode = 0;

  // Liveness: a probe is on its way; a dead tap was already acted on.
  bool systemLivenessCheckPending = false;
  bool sysDeadWarned = false;

  // Data-health repairs and their budget (seconds of uptime).
  std::optional<SystemAttachToken> systemHealthFaultToken;
  SystemAudioRepairBudget systemHealthBudget;
  int64_t systemHealthAttempt = 0;
  bool systemHealthAttemptActive = false;
  bool dataHealthRecoveryActive = false;
  std::string dataHealthRecoveryReason;
  std::optional<double> dataHealthRetryAt;
  double lastManualSystemRepairAt = -std::numeric_limits<double>::infinity();
};

}  // namespace corvena::recorder
