#pragma once
// What the system-audio data path did for the active tap (callbacks, conversions, frames handed
// to the ring and mixed, failures, signal), the decisions drawn from it, and the budget that
// limits automatic repairs. Times are seconds of system uptime.

#include "common/event.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

// What the data health concludes of a tap that still calls back: its conversion or its mix
// stalled, or 30 s of zeros followed its signal. The words are the "reason" of the
// "systemAudioHealth" report and of the repair that follows.
enum class SystemDataDecision { conversionStalled, mixStalled, suspectedSilence };

inline const char* systemDataDecisionText(SystemDataDecision decision) {
  switch (decision) {
    case SystemDataDecision::conversionStalled: return "conversion_stalled";
    case SystemDataDecision::mixStalled: return "mix_stalled";
    case SystemDataDecision::suspectedSilence: return "suspected_silence";
  }
  return "conversion_stalled";
}

// Value type; the mix gate's copy is guarded by the gate's lock.
struct SystemAudioDataHealth {
  int64_t callbacks = 0;
  int64_t convertedFrames = 0;
  int64_t enqueuedFrames = 0;
  int64_t consumedFrames = 0;
  int64_t conversionFailures = 0;
  std::optional<int64_t> errorCode;
  std::optional<std::string> failureStage;
  double sampleRate = 0;
  int64_t channels = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerFrame = 0;
  std::optional<double> lastCallback;
  std::optional<double> lastConverted;
  std::optional<double> lastConsumed;
  std::optional<double> lastSignal;
  std::optional<double> lastConsumedSignal;
  std::optional<double> failureSince;
  std::optional<double> pendingSince;
  std::optional<double> zeroSince;
  // Latest microphone block that asked for system audio, whether or not any was buffered: the
  // timeline was moving then.
  std::optional<double> lastMixRequest;
  bool hadSignal = false;

  // One tap callback; `rawNonzero` is absent when the buffer had no float samples, `stage`
  // (may be null) names what failed when no frames came out.
  void observe(double now, std::optional<bool> rawNonzero, int64_t frames,
               std::optional<int64_t> error, const char* stage, bool outputNonzero);
  void consume(int64_t frames, double now, bool nonzero);
  void noteMixRequest(double now);
  void resetWindow();
  // A decision, or none while the tap is healthy. Audio piled up is a mix stall only when
  // microphone blocks came meanwhile and left it: with no block at all it is the microphone side
  // that stalled, and the tap is healthy.
  std::optional<SystemDataDecision> decision(double now) const;
  Event fields(double now) const;
};

// Value type: admission times, oldest first. At most two admissions in any 60 s window.
struct SystemAudioRepairBudget {
  static constexpr double windowSeconds = 60;
  static constexpr double cooldownSeconds = 30;
  static constexpr size_t maximumAdmissions = 2;

  std::vector<double> attempts;

  bool admit(double now);
  double nextRetry(double now) const;
};

}  // namespace corvena::recorder
