#include "platform/audio/pulse/lost_time_bridge.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvena::audio::pulse {

LostTimeBridge::LostTimeBridge(double sampleRate, Settings settings)
    : sampleRate_(sampleRate), settings_(settings) {}

bool LostTimeBridge::isQuiet(std::span<const float> samples) {
  constexpr float kQuietPeak = 0.003f;
  return std::all_of(samples.begin(), samples.end(),
                     [](float sample) { return std::fabs(sample) < kQuietPeak; });
}

size_t LostTimeBridge::delivered(double nowSeconds, size_t frames, bool quiet) {
  if (sampleRate_ <= 0) return 0;
  if (!origin_) {
    origin_ = nowSeconds;
    windowStart_ = nowSeconds;
    return 0;
  }
  size_t lost = 0;
  if (nowSeconds - windowStart_ >= settings_.windowSeconds) {
    if (windowEarliest_) lost = closeWindow(*windowEarliest_);
    windowStart_ = nowSeconds;
    windowEarliest_.reset();
  }
  if (lost > 0 && owedFrames_ == 0) owedSince_ = nowSeconds;
  owedFrames_ += lost;
  // How much later than its samples' own time this delivery's end arrived, up to a constant.
  // Frames found lost count as delivered from then on, filled or still owed.
  framesSinceOrigin_ += static_cast<double>(frames + lost);
  const double lag = (nowSeconds - *origin_) - framesSinceOrigin_ / sampleRate_;
  windowEarliest_ = windowEarliest_ ? std::min(*windowEarliest_, lag) : lag;
  return releaseOwed(nowSeconds, frames, quiet);
}

size_t LostTimeBridge::releaseOwed(double nowSeconds, size_t frames, bool quiet) {
  quietFrames_ = quiet ? quietFrames_ + static_cast<double>(frames) : 0;
  if (owedFrames_ == 0) return 0;
  if (quietFrames_ < settings_.quietRunSeconds * sampleRate_ &&
      nowSeconds - owedSince_ < settings_.longestDeferSeconds) {
    return 0;
  }
  return std::exchange(owedFrames_, 0);
}

size_t LostTimeBridge::closeWindow(double earliestLag) {
  const double step = baseline_ ? earliestLag - *baseline_ : 0;
  if (!baseline_ || step < settings_.stepThresholdSeconds ||
      step > settings_.longestBridgedSeconds) {
    baseline_ = earliestLag;  // normal, a drift, or a stall that is not ours to fill
    steppedWindows_ = 0;
    return 0;
  }
  smallestStep_ = steppedWindows_ == 0 ? step : std::min(smallestStep_, step);
  if (++steppedWindows_ < settings_.confirmWindows) return 0;
  steppedWindows_ = 0;
  // The baseline stays: once the silence is in, deliveries arrive on time again.
  return static_cast<size_t>(std::lround(smallestStep_ * sampleRate_));
}

}  // namespace corvena::audio::pulse
