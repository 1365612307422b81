/*
 * Keeps running counts and time marks of a tap's data path and derives stall verdicts from them.
 * observe records what a callback produced, consume and noteMixRequest what the mixing side did,
 * and decision compares the open marks with the caller's time without changing them. The repair
 * budget is separate: a sliding window of admission times.
 */
#include "recorder/system-audio/system_audio_data_health.h"

#include <algorithm>
#include <cmath>

namespace corvena::recorder {

namespace {

constexpr double kSilentTapSeconds = 2;
constexpr double kStallSeconds = 3;
constexpr double kSuspectedSilenceSeconds = 30;

// A time later than now gives age 0; fractions of a millisecond are cut, not rounded. 12.5 against
// 10.25 gives 2250.
int64_t ageMs(double now, double time) {
  return static_cast<int64_t>(std::trunc(std::max(now - time, 0.0) * 1000));
}

}  // namespace

void SystemAudioDataHealth::observe(double now, std::optional<bool> rawNonzero, int64_t frames,
                                    std::optional<int64_t> error, const char* stage,
                                    bool outputNonzero) {
  ++callbacks;
  lastCallback = now;
  if (!rawNonzero) {
    zeroSince.reset();
  } else if (*rawNonzero) {
    zeroSince.reset();
    hadSignal = true;
    if (frames > 0 && outputNonzero) lastSignal = now;
  } else if (!hadSignal) {
    // Zeros before the first signal open no period, so a tap silent from its start is not reported
    // as suspectedSilence.
    zeroSince.reset();
  } else if (!zeroSince) {
    zeroSince = now;  // a running zero period keeps its start
  }
  if (frames > 0) {
    convertedFrames += frames;
    enqueuedFrames += frames;
    lastConverted = now;
    failureSince.reset();
    if (!pendingSince) pendingSince = now;
    return;
  }
  ++conversionFailures;
  errorCode = error;
  failureStage = stage != nullptr ? stage : "conversion_no_output";
  if (!failureSince) failureSince = now;
}

void SystemAudioDataHealth::consume(int64_t frames, double now, bool nonzero) {
  if (frames <= 0) return;
  consumedFrames += frames;
  lastConsumed = now;
  // Any consumption ends the wait, even one smaller than what is pending; the next observe with
  // frames opens a new one.
  pendingSince.reset();
  if (nonzero) lastConsumedSignal = now;
}

void SystemAudioDataHealth::noteMixRequest(double now) {
  lastMixRequest = now;
}

// Totals, the last error and hadSignal survive, so zeros right after a reset open a new period at
// once. With lastCallback gone, decision gives nothing until the next callback.
void SystemAudioDataHealth::resetWindow() {
  lastCallback.reset();
  lastConverted.reset();
  lastConsumed.reset();
  lastSignal.reset();
  lastConsumedSignal.reset();
  failureSince.reset();
  pendingSince.reset();
  zeroSince.reset();
  lastMixRequest.reset();
}

std::optional<SystemDataDecision> SystemAudioDataHealth::decision(double now) const {
  // A silent tap is the liveness probe's business, not the data path's.
  if (!lastCallback || now - *lastCallback >= kSilentTapSeconds) return std::nullopt;
  if (failureSince && now - *failureSince >= kStallSeconds)
    return SystemDataDecision::conversionStalled;
  // With audio pending since 10 and a mix request at 12, the stall is reported from 13; had the
  // last request come at 9, it would not be.
  if (pendingSince && now - *pendingSince >= kStallSeconds && lastMixRequest &&
      *lastMixRequest > *pendingSince) {
    return SystemDataDecision::mixStalled;
  }
  if (zeroSince && now - *zeroSince >= kSuspectedSilenceSeconds)
    return SystemDataDecision::suspectedSilence;
  return std::nullopt;
}

Event SystemAudioDataHealth::fields(double now) const {
  Event out = Event::object();
  out["callbacks"] = callbacks;
  out["convertedFrames"] = convertedFrames;
  out["enqueuedFrames"] = enqueuedFrames;
  out["consumedFrames"] = consumedFrames;
  out["conversionFailures"] = conversionFailures;
  out["channels"] = channels;
  out["sampleRate"] = sampleRate;
  out["formatID"] = formatID;
  out["formatFlags"] = formatFlags;
  out["bytesPerFrame"] = bytesPerFrame;
  if (errorCode) out["errorCode"] = *errorCode;
  if (failureStage) out["failureStage"] = *failureStage;
  if (lastCallback) out["callbackAgeMs"] = ageMs(now, *lastCallback);
  if (lastConverted) out["convertedAgeMs"] = ageMs(now, *lastConverted);
  if (lastConsumed) out["consumedAgeMs"] = ageMs(now, *lastConsumed);
  if (lastConsumedSignal) out["consumedSignalAgeMs"] = ageMs(now, *lastConsumedSignal);
  if (zeroSince) out["zeroDurationMs"] = ageMs(now, *zeroSince);
  return out;
}

bool SystemAudioRepairBudget::admit(double now) {
  // The same sum as nextRetry's, so the retry it names is admitted (a difference would round).
  std::erase_if(attempts, [now](double at) { return at + windowSeconds <= now; });
  if (attempts.size() >= maximumAdmissions) return false;
  attempts.push_back(now);
  return true;
}

double SystemAudioRepairBudget::nextRetry(double now) const {
  if (attempts.empty()) return now + cooldownSeconds;
  // With admissions at 0 and 10, a call at 15 gives max(45, 60) = 60, when the first leaves the
  // window. If the front entry has already expired, the cooldown is the later time and wins.
  return std::max(now + cooldownSeconds, attempts.front() + windowSeconds);
}

}  // namespace corvena::recorder
