#pragma once
// The decisions of a microphone rebuild that need nothing but numbers: when the input route has
// settled enough to try, how many attempts fit into a cycle's 10 s budget with the 500, 1000
// and 2000 ms backoff, how many cycles one stable route gets before recovery is declared
// failed, and whether a microphone repair may start now or must back off.

#include "recorder/common/source_health_kind.h"
#include "recorder/microphone/device_route_state.h"
#include "recorder/system-audio/system_audio_data_health.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

inline constexpr int64_t micRebuildBudgetMs = 10'000;
inline constexpr int64_t micRebuildReadinessTimeoutMs = 1'000;
inline constexpr std::array<int64_t, 3> micRebuildBackoffMs{500, 1'000, 2'000};
inline constexpr int maximumMicRebuildCyclesPerStableRoute = 2;
inline constexpr int64_t micRecoveryFailedRetryMs = 5'000;
inline constexpr int64_t micRouteStabilityPollMs = 250;
inline constexpr int64_t micRebuildNextCycleDelayMs = 250;

// A rebuild attempt is only worth making on a default input route that could be read whole, has
// settled and names a device.
bool micInputRouteIsStable(const RecorderDeviceRouteState::Snapshot& snapshot);

// What follows a failed attempt.
struct MicRebuildRetry {
  enum class Kind { retryAfterBackoff, endOfCycle };
  Kind kind = Kind::endOfCycle;
  int64_t backoffMs = 0;  // for retryAfterBackoff
};

// What follows a cycle whose budget is used up.
enum class MicRebuildCycleEnd { nextCycle, recoveryFailed };

// Value type; the recorder keeps it on the control queue. Times are monotonic nanoseconds.
struct MicRebuildState {
  std::optional<uint64_t> micRebuildDeadline;
  int micRebuildAttempt = 0;
  int micRebuildCycle = 0;
  std::optional<uint64_t> micRecoveryStableInputGeneration;
  std::optional<uint64_t> micRebuildInputRouteGeneration;
  // The "mic_rebuild_failed" warning was sent for this recovery.
  bool micRecoveryFailureWarned = false;
  // A rebuild step fell due while paused; resuming begins the attempts.
  bool micRebuildDeferredUntilResume = false;

  // Entering recovery, or a route, retry or resume that starts the count of cycles afresh.
  void resetCycles();
  // Before the route wait of a cycle.
  void beginAttempts();
  // The route is stable at `inputGeneration`: a cycle starts, counted against that generation,
  // with a fresh 10 s budget.
  void beginCycle(uint64_t inputGeneration, uint64_t nowNanos);
  // At least 1 ms of the budget is left for an attempt.
  bool hasAttemptBudget(uint64_t nowNanos) const;
  // How long an attempt's first frames may take: the budget left in whole ms, at most 1000.
  int64_t readinessTimeoutMs(uint64_t nowNanos) const;
  // The attempts run on the route they were started on.
  bool isOnRoute(uint64_t currentInputGeneration) const;
  // After a failed attempt: the next backoff when it ends before the budget does.
  MicRebuildRetry retryAfterFailure(uint64_t nowNanos);
  // The budget is used up: a second cycle on the same route ends the recovery.
  MicRebuildCycleEnd endCycle();
  // Recovery failed: no attempt runs until the next retry begins cycles afresh.
  void enterRecoveryFailed();
  // The rebuilt microphone is ready.
  void clear();
};

// One report of the microphone repair bookkeeping, for the source-health channel.
struct MicRepairReport {
  SourceHealthKind kind = SourceHealthKind::healthDecision;
  std::string reason;
  std::optional<std::string> outcome;
  bool operator==(const MicRepairReport&) const = default;
};

struct MicRepairAdmission {
  bool admitted = false;
  std::vector<MicRepairReport> reports;  // in the order they are to be sent
};

// Value type; the recorder keeps it on the control queue. Times are uptime seconds.
struct MicRepairState {
  static constexpr double retryAfterNowSeconds = 30;
  static constexpr double retryAfterOldestSeconds = 60;

  bool micDataRepair = false;
  std::optional<uint64_t> micDataRepairInputGeneration;
  std::string micRepairReason = "callback_stalled";
  SystemAudioRepairBudget micRepairBudget;
  int micRepairAttempt = 0;
  bool micRepairInFlight = false;
  std::optional<double> micRepairRetryAt;

  // The user asked for a repair on the route at `inputGeneration`.
  MicRepairReport requestManualRepair(uint64_t inputGeneration);
  // The gate in front of every engine start while a repair is pending.
  MicRepairAdmission admit(double now);
  // A pending repair asked for on another route than the stable one found now is dropped.
  std::optional<MicRepairReport> dropForRouteChange(uint64_t stableInputGeneration);
  // The rebuilt microphone committed its first frames.
  std::optional<MicRepairReport> finishOnFirstCommit();
  // Microphone recording was switched off.
  std::optional<MicRepairReport> cancelForDisabledSource();
};

}  // namespace corvena::recorder
