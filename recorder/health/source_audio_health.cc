/*
 * Measures how loud the streams were over a window and turns that into one event. The commit path
 * feeds blocks through observe, and a periodic take either returns nothing or closes the window.
 * Both compare the generation pair first, so samples of two pairs never share a window.
 */
#include "recorder/health/source_audio_health.h"

#include <algorithm>
#include <cmath>

namespace corvena::recorder {

void Energy::add(std::span<const float> samples) {
  for (const float x : samples) {
    int32_t v = 0;
    // Casting NaN to an integer is undefined, so non-finite samples count as zero but still as
    // frames.
    if (!std::isfinite(x)) {
      v = 0;
    } else if (x >= 1.0f) {
      v = 32767;
    } else {
      // The cast truncates toward zero: 0.5 gives 16383.5, stored as 16383. Anything below -1
      // becomes -32767.
      v = static_cast<int32_t>(std::max(static_cast<double>(x), -1.0) * 32767.0);
    }
    const double c = static_cast<double>(v) / 32767.0;
    squares += c * c;
    peak = std::max(peak, std::fabs(c));
  }
  frames += static_cast<int64_t>(samples.size());
}

double Energy::rms() const {
  if (frames <= 0) return 0;
  // Rounding in the sum could lift the root slightly above the peak, which no true RMS exceeds,
  // hence the cap.
  return std::min(std::sqrt(squares / static_cast<double>(frames)), peak);
}

void SourceAudioHealth::observe(std::span<const float> micInput, std::span<const float> microphone,
                                std::span<const float> systemAudio, std::span<const float> mix,
                                uint64_t sourceGeneration, uint64_t sessionGeneration,
                                bool microphoneEnabled, bool systemEnabled, int64_t nowMs) {
  // An empty mix neither starts nor resets a window.
  if (mix.empty()) return;
  if (sourceGeneration != source || sessionGeneration != session) {
    input = mic = system = mixed = Energy{};
    source = sourceGeneration;
    session = sessionGeneration;
    startedMs = nowMs;
  } else if (!startedMs) {
    startedMs = nowMs;
  }
  micEnabled = microphoneEnabled;
  sysEnabled = systemEnabled;
  input.add(micInput);
  mic.add(microphone);
  system.add(systemAudio);
  mixed.add(mix);
}

std::optional<Event> SourceAudioHealth::take(uint64_t sourceGeneration, uint64_t sessionGeneration,
                                             int64_t nowMs) {
  if (sourceGeneration != source || sessionGeneration != session) {
    *this = SourceAudioHealth{};
    return std::nullopt;
  }
  // A window that is too short keeps accumulating: at 4999 ms nothing is returned or cleared, at
  // 5000 ms it is reported.
  if (!startedMs || nowMs - *startedMs < minimumWindowMs || mixed.frames <= 0) return std::nullopt;
  Event summary = makeEvent("sourceAudioHealth");
  summary["sourceGeneration"] = source;
  summary["sessionGeneration"] = session;
  summary["windowMs"] = nowMs - *startedMs;
  summary["microphoneEnabled"] = micEnabled;
  summary["systemEnabled"] = sysEnabled;
  const std::pair<const char*, const Energy*> streams[] = {
      {"micInput", &input}, {"mic", &mic}, {"system", &system}, {"mixed", &mixed}};
  for (const auto& [prefix, energy] : streams) {
    const std::string name(prefix);
    summary[name + "Frames"] = energy->frames;
    summary[name + "Rms"] = energy->rms();
    summary[name + "Peak"] = energy->peak;
  }
  *this = SourceAudioHealth{};
  return summary;
}

}  // namespace corvena::recorder
