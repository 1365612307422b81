#include "platform/audio/pulse/lost_time_bridge.h"

#include <algorithm>
#include <cmath>

namespace corvena::audio::pulse {

LostTimeBridge::LostTimeBridge(double sampleRate, Settings settings)
    : sampleRate_(sampleRate), settings_(settings) {}

size_t LostTimeBridge::delivered(double nowSeconds, size_t frames) {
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
  framesSinceOrigin_ += static_cast<double>(frames + lost);
  // How much later than its samples' own time this delivery's end arrived, up to a constant.
  // The lost frames count as delivered here: they are appended after this delivery.
  const double lag = (nowSeconds - *origin_) - framesSinceOrigin_ / sampleRate_;
  windowEarliest_ = windowEarliest_ ? std::min(*windowEarliest_, lag) : lag;
  return lost;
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
