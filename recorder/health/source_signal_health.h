#pragma once
// One source's signal health: what the committed blocks of the microphone or the system audio
// looked like since the last reset, and the small state machine that turns it into reports:
// armed 3 s after the reset, signal detected, a silence candidate after 5 s of zeros, and a
// suspected silence when no signal came 63 s after the reset or 30 s of zeros followed a signal
// that had held for 5 s. Times are seconds of system uptime.

#include "recorder/common/signal_state.h"
#include "recorder/common/source_health_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

// Why a source's silence is suspected: no signal since its start, or zeros after a signal. The
// words are the "reason" of its "sourceHealth" events.
enum class SilenceReason { startupNoSignal, sustainedZero };

inline const char* silenceReasonText(SilenceReason reason) {
  switch (reason) {
    case SilenceReason::startupNoSignal: return "startup_no_signal";
    case SilenceReason::sustainedZero: return "sustained_zero";
  }
  return "startup_no_signal";
}

// Value type; the recorder's copies are guarded by its source commit lock.
struct SourceSignalHealth {
  static constexpr double armAfterSeconds = 3;
  static constexpr double recentSignalSeconds = 1;
  static constexpr double stableSignalSeconds = 5;
  static constexpr double framesFlowingSeconds = 2;
  static constexpr double candidateAfterSeconds = 5;
  static constexpr double sustainedZeroSeconds = 30;
  static constexpr double startupNoSignalSeconds = 63;
  // The smallest magnitude a 16-bit file can hold that is not zero.
  static constexpr float signalThreshold = 3.0518509e-5f;

  SignalState signalState = SignalState::unknown;
  SilenceReason reason = SilenceReason::startupNoSignal;
  int64_t episode = 0;
  int64_t epoch = 0;
  int64_t frames = 0;
  int64_t nonzeroFrames = 0;
  double started = 0;
  std::optional<double> lastFrame;
  std::optional<double> lastSignal;
  std::optional<double> zeroSince;
  std::optional<double> stableSince;
  bool hadSignal = false;
  bool candidate = false;
  bool armed = false;
  bool riskEligible = true;
  bool firstCommit = false;
  bool reportedCommit = false;

  // A new epoch starting at `now`; the episode count is kept.
  void reset(double now);
  void observe(int64_t frameCount, bool nonzero, double now);
  // The report kinds that arose, in order.
  std::vector<SourceHealthKind> poll(double now, bool allowEmptyStartup);
  int64_t silenceDurationMs(double now) const;
};

// Whether a block carries signal: any finite sample of magnitude at least `signalThreshold`.
bool blockHasSignal(const float* samples, size_t count);
bool blockIsFinite(const float* samples, size_t count);

}  // namespace corvena::recorder
