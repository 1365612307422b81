#pragma once
// The recorder's system-audio state: the attach coordinator and mix gate it owns for its whole
// life, and the session's attach, recovery and repair fields with their constants. Everything
// but the coordinator's and the gate's own locked state is read and written on the control
// queue only.

#include "platform/runtime/runtime.h"
#include "recorder/system-audio/system_attach_coordinator.h"
#include "recorder/system-audio/system_attach_token.h"
#include "recorder/system-audio/system_audio_data_health.h"
#include "recorder/system-audio/system_audio_mix_gate.h"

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

// Control queue, except that `mixGate` and `coordinator` are thread-safe themselves.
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

  explicit SystemAudioState(runtime::Runtime& runtime)
      : coordinator(std::make_unique<SystemAttachCoordinator>(runtime)),
        mixGate(std::make_shared<SystemAudioMixGate>(runtime)) {}

  std::unique_ptr<SystemAttachCoordinator> coordinator;
  std::shared_ptr<SystemAudioMixGate> mixGate;  // the tap callbacks hold it weakly

  // Attach (first attach and rebuilds).
  uint64_t attachGeneration = 0;
  std::optional<SystemAttachToken> pendingSystemAttach;
  std::shared_ptr<SystemAttachCancellation> pendingSystemAttachCancellation;
  std::optional<ActiveSystemTap> activeSystemTap;
  bool systemAudioRebuilding = false;
  uint64_t systemAudioRecoveryWaitGeneration = 0;
  std::optional<uint64_t> systemAudioRecoveryOutputGeneration;
  std::optional<uint64_t> systemAudioRecoveryStartedAt;  // monotonic ns; set while the monitor runs
  uint64_t systemAudioMonitorGeneration = 0;
  std::optional<uint64_t> systemAudioAttachedAt;
  std::optional<uint64_t> systemAudioAttachStartedAt;
  int64_t failedSystemAttachBuilds = 0;  // in a row, in the current recovery
  // The recovery rebuilds a tap for an output the sound moved to: the mix gate bridges the gap,
  // so the new tap is built as soon as the route can be read rather than once it has settled.
  bool outputHandover = false;
  // The system source's health was reset for the current recovery (once, not per attempt).
  bool systemSourceHealthResetForRecovery = false;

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
