/*
 * Keeps the books for bringing a microphone back: one state measures rebuild attempts and cycles
 * against a deadline, the other admits repairs against a budget. Neither reads a clock, waits or
 * emits; the caller passes in the time and acts on what is returned. A rebuild goes through
 * beginAttempts, beginCycle once the route is stable, retryAfterFailure after a failed attempt,
 * and endCycle when that reports the end. A repair let through by admit stays in flight until it
 * is finished, cancelled or dropped.
 */
#include "recorder/microphone/mic_rebuild_schedule.h"

#include <algorithm>

namespace corvena::recorder {

namespace {

constexpr uint64_t kNanosPerMs = 1'000'000;

}  // namespace

bool micInputRouteIsStable(const RecorderDeviceRouteState::Snapshot& snapshot) {
  return snapshot.complete && snapshot.stable && snapshot.defaultInputUID.has_value();
}

void MicRebuildState::resetCycles() {
  micRebuildCycle = 0;
  micRecoveryStableInputGeneration.reset();
}

// With the deadline cleared, hasAttemptBudget is false and readinessTimeoutMs is 0 until
// beginCycle sets a new one. The cycle count is kept.
void MicRebuildState::beginAttempts() {
  micRebuildAttempt = 0;
  micRebuildDeadline.reset();
  micRebuildInputRouteGeneration.reset();
}

void MicRebuildState::beginCycle(uint64_t inputGeneration, uint64_t nowNanos) {
  // An unset generation also counts as different. After two cycles on generation 7, the first on
  // generation 8 is number 1 again.
  if (micRecoveryStableInputGeneration != inputGeneration) {
    micRecoveryStableInputGeneration = inputGeneration;
    micRebuildCycle = 0;
  }
  ++micRebuildCycle;
  micRebuildInputRouteGeneration = inputGeneration;
  micRebuildDeadline = nowNanos + static_cast<uint64_t>(micRebuildBudgetMs) * kNanosPerMs;
}

bool MicRebuildState::hasAttemptBudget(uint64_t nowNanos) const {
  return micRebuildDeadline && *micRebuildDeadline >= nowNanos + kNanosPerMs;
}

int64_t MicRebuildState::readinessTimeoutMs(uint64_t nowNanos) const {
  // The early return also keeps the unsigned subtraction below from wrapping once the deadline has
  // passed.
  if (!micRebuildDeadline || *micRebuildDeadline <= nowNanos) return 0;
  const auto leftMs = static_cast<int64_t>((*micRebuildDeadline - nowNanos) / kNanosPerMs);
  return std::min(leftMs, micRebuildReadinessTimeoutMs);
}

bool MicRebuildState::isOnRoute(uint64_t currentInputGeneration) const {
  return micRebuildInputRouteGeneration == currentInputGeneration;
}

MicRebuildRetry MicRebuildState::retryAfterFailure(uint64_t nowNanos) {
  const bool backoffLeft =
      micRebuildAttempt >= 0 && static_cast<size_t>(micRebuildAttempt) < micRebuildBackoffMs.size();
  // The budget check also guarantees that the deadline is set and not yet past for the subtraction
  // below.
  if (!backoffLeft || !hasAttemptBudget(nowNanos)) return {};
  const int64_t backoffMs = micRebuildBackoffMs[static_cast<size_t>(micRebuildAttempt)];
  const auto leftMs = static_cast<int64_t>((*micRebuildDeadline - nowNanos) / kNanosPerMs);
  // For the second backoff of 1000 ms, 1000 ms left ends the cycle, while 1001 ms left still
  // allows the retry.
  if (backoffMs >= leftMs) return {};  // the retry would start when the budget has ended
  ++micRebuildAttempt;
  return {MicRebuildRetry::Kind::retryAfterBackoff, backoffMs};
}

MicRebuildCycleEnd MicRebuildState::endCycle() {
  // beginCycle has already counted the cycle that ends here, so the first end sees 1 and goes on,
  // and the second sees 2 and gives up.
  if (micRebuildCycle >= maximumMicRebuildCyclesPerStableRoute)
    return MicRebuildCycleEnd::recoveryFailed;
  beginAttempts();
  return MicRebuildCycleEnd::nextCycle;
}

void MicRebuildState::enterRecoveryFailed() {
  beginAttempts();
}

void MicRebuildState::clear() {
  *this = {};
}

// Only marks the repair as pending; admit starts it, and a retry time already set still holds it
// back.
MicRepairReport MicRepairState::requestManualRepair(uint64_t inputGeneration) {
  micDataRepairInputGeneration = inputGeneration;
  micDataRepair = true;
  micRepairReason = "manual_repair";
  return {SourceHealthKind::healthDecision, "manual_repair", std::nullopt};
}

MicRepairAdmission MicRepairState::admit(double now) {
  MicRepairAdmission admission;
  // A retry or a further cycle of the repair that is already admitted is part of it: the budget
  // counts repairs, not the engine starts inside one, or a microphone that comes back during one
  // repair's retries would find the next repair locked out for a minute.
  if (micRepairInFlight) {
    admission.admitted = true;
    return admission;
  }
  // Refused without a report, so asking repeatedly during a backoff does not announce it again.
  if (micRepairRetryAt && *micRepairRetryAt > now) return admission;
  if (!micRepairBudget.admit(now)) {
    const double oldest = micRepairBudget.attempts.empty() ? now : micRepairBudget.attempts.front();
    // The later of the two times wins: at 100 s with the oldest attempt at 95 s, the retry is due
    // at 155 s; with the oldest at 50 s, at 130 s.
    micRepairRetryAt = std::max(now + retryAfterNowSeconds, oldest + retryAfterOldestSeconds);
    admission.reports.push_back(
        {SourceHealthKind::repairBackoff, "budget_exhausted", std::nullopt});
    return admission;
  }
  micRepairRetryAt.reset();
  ++micRepairAttempt;
  micRepairInFlight = true;
  admission.reports.push_back(
      {SourceHealthKind::repairAttemptStarted, micRepairReason, std::nullopt});
  admission.admitted = true;
  return admission;
}

std::optional<MicRepairReport> MicRepairState::dropForRouteChange(uint64_t stableInputGeneration) {
  // A repair with no recorded generation matches no route and is dropped too. One that was pending
  // but not in flight goes without a report.
  if (!micDataRepair || micDataRepairInputGeneration == stableInputGeneration) return std::nullopt;
  std::optional<MicRepairReport> report;
  if (micRepairInFlight)
    report = MicRepairReport{SourceHealthKind::repairAttemptFinished, "route_changed", "cancelled"};
  micRepairInFlight = false;
  micDataRepair = false;
  micRepairRetryAt.reset();
  micDataRepairInputGeneration.reset();
  return report;
}

std::optional<MicRepairReport> MicRepairState::finishOnFirstCommit() {
  if (!micRepairInFlight) return std::nullopt;
  micRepairInFlight = false;
  micDataRepair = false;
  return MicRepairReport{SourceHealthKind::repairAttemptFinished, "first_commit",
                         "link_restored_signal_unverified"};
}

// Leaves micDataRepair set, unlike finishOnFirstCommit, so the repair stays pending.
std::optional<MicRepairReport> MicRepairState::cancelForDisabledSource() {
  if (!micRepairInFlight) return std::nullopt;
  // Reported once: the next admission must not report the same attempt again as timed out.
  micRepairInFlight = false;
  return MicRepairReport{SourceHealthKind::repairAttemptFinished, "source_disabled", "cancelled"};
}

}  // namespace corvena::recorder
