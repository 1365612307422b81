/*
 * Turns a stream of committed blocks into a few health reports for one source. The commit path
 * classifies each block with the two sample scans and feeds the result to observe, which only
 * records counts and times. The monitor's poll later compares those times with the thresholds,
 * moves the state and returns what arose. Both sides change the same fields, so callers hold the
 * source commit lock around them.
 */
#include "recorder/health/source_signal_health.h"

#include <algorithm>
#include <cmath>

namespace corvena::recorder {

namespace {

// A poll scheduled exactly on a threshold reaches it, although the clock's seconds round.
constexpr double kClockRounding = 1e-6;
bool reached(double elapsed, double threshold) {
  return elapsed >= threshold - kClockRounding;
}

}  // namespace

// Epoch and episode are saved first because the assignment wipes every field; riskEligible returns
// to true, so a new epoch can report a startup silence.
void SourceSignalHealth::reset(double now) {
  const int64_t keptEpisode = episode;
  const int64_t nextEpoch = epoch + 1;
  *this = SourceSignalHealth{};
  episode = keptEpisode;
  epoch = nextEpoch;
  started = now;
}

void SourceSignalHealth::observe(int64_t frameCount, bool nonzero, double now) {
  if (frameCount <= 0) return;
  frames += frameCount;
  firstCommit = true;
  lastFrame = now;
  if (nonzero) {
    nonzeroFrames += frameCount;
    hadSignal = true;
    lastSignal = now;
    zeroSince.reset();
    if (!stableSince) stableSince = now;
    return;
  }
  // One zero block breaks the stable run, so the 5 s must be unbroken signal.
  stableSince.reset();
  // Zeros in the first seconds after a reset are the source settling, not silence.
  if (!zeroSince) zeroSince = std::max(now, started + armAfterSeconds);
}

std::vector<SourceHealthKind> SourceSignalHealth::poll(double now, bool allowEmptyStartup) {
  std::vector<SourceHealthKind> kinds;
  if (firstCommit && !reportedCommit) {
    reportedCommit = true;
    kinds.emplace_back(SourceHealthKind::firstCommitted);
  }
  const double age = now - started;
  if (!reached(age, armAfterSeconds)) return kinds;
  if (!armed) {
    armed = true;
    kinds.emplace_back(SourceHealthKind::healthArmed);
  }
  // Zeros within 1 s of the last signal are not yet judged as silence.
  if (lastSignal && now - *lastSignal <= recentSignalSeconds) {
    if (candidate) {
      candidate = false;
      kinds.emplace_back(SourceHealthKind::silenceCandidateCleared);
    }
    if (signalState != SignalState::signalDetected) {
      signalState = SignalState::signalDetected;
      kinds.emplace_back(SourceHealthKind::signalRestored);
    }
    if (stableSince && reached(now - *stableSince, stableSignalSeconds)) riskEligible = true;
    return kinds;
  }
  const bool mayBeEmpty = allowEmptyStartup && !hadSignal;
  // Without frames in the last 2 s nothing is known about silence, except for a source allowed to
  // start empty.
  if (!mayBeEmpty && (!lastFrame || now - *lastFrame > framesFlowingSeconds)) return kinds;

  SilenceReason silence = SilenceReason::startupNoSignal;
  if (zeroSince) {
    const double zeros = now - *zeroSince;
    if (reached(zeros, candidateAfterSeconds) && !candidate) {
      candidate = true;
      kinds.emplace_back(SourceHealthKind::silenceCandidate);
    }
    if (hadSignal) {
      // After a risk, riskEligible stays false until signal has held 5 s or a reset, so a short
      // blip between silences raises no second report.
      if (!reached(zeros, sustainedZeroSeconds) || !riskEligible) return kinds;
      silence = SilenceReason::sustainedZero;
    } else {
      if (!reached(age, startupNoSignalSeconds) || !riskEligible) return kinds;
      silence = SilenceReason::startupNoSignal;
    }
  } else {
    // Reached without a signal only when no frames came at all.
    if (hadSignal || !reached(age, startupNoSignalSeconds) || !riskEligible) return kinds;
    silence = SilenceReason::startupNoSignal;
  }
  if (signalState == SignalState::suspectedSilence) return kinds;
  reason = silence;
  signalState = SignalState::suspectedSilence;
  ++episode;
  riskEligible = false;
  kinds.emplace_back(SourceHealthKind::signalRisk);
  return kinds;
}

// With a reset at 100 s, startup silence counts from 103 s, so a risk at 163 s gives 60000 ms.
int64_t SourceSignalHealth::silenceDurationMs(double now) const {
  const double start = reason == SilenceReason::startupNoSignal ? started + armAfterSeconds
                                                                : zeroSince.value_or(now);
  return static_cast<int64_t>(std::max(now - start, 0.0) * 1000);
}

bool blockHasSignal(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::fabs(samples[i]) >= SourceSignalHealth::signalThreshold) return true;
  }
  return false;
}

// An empty block passes as finite. Callers test this before blockHasSignal, where an infinite
// sample would count as signal.
bool blockIsFinite(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

}  // namespace corvena::recorder
