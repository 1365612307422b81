#include "recorder/system-audio/mix_latency_forecast.h"

#include <algorithm>

namespace corvena::recorder {

namespace {
constexpr uint64_t kNanosPerFrame = 1'000'000'000 / 16'000;
}  // namespace

void MixLatencyForecast::restart(uint64_t nowNanos) {
  *this = {};
  originNanos_ = nowNanos;
}

int64_t MixLatencyForecast::clockFrames(uint64_t nowNanos) const {
  return nowNanos > *originNanos_
             ? static_cast<int64_t>((nowNanos - *originNanos_) / kNanosPerFrame)
             : 0;
}

void MixLatencyForecast::noteDelivery(uint64_t nowNanos, size_t frames) {
  if (!originNanos_) return;
  // The first delivery since the restart is where the count begins: what it brings is the
  // time before it, often a stream's first fill of more than one buffer, so it says nothing of
  // how far behind the tap runs.
  if (deliveredFrames_ > 0) {
    const int64_t behind = clockFrames(nowNanos) - deliveredFrames_;
    tapBehindMost_ = std::max(tapBehindMost_.value_or(behind), behind);
  }
  deliveredFrames_ += static_cast<int64_t>(frames);
}

void MixLatencyForecast::noteBlock(uint64_t nowNanos, size_t frames) {
  if (!originNanos_) return;
  consumedFrames_ += static_cast<int64_t>(frames);
  timelineAheadLast_ = consumedFrames_ - clockFrames(nowNanos);
  timelineAheadMost_ =
      std::max(timelineAheadMost_.value_or(timelineAheadLast_), timelineAheadLast_);
}

void MixLatencyForecast::forgetBlocks() {
  timelineAheadMost_.reset();
}

size_t MixLatencyForecast::headroomFrames(uint64_t nowNanos) const {
  if (!originNanos_ || !tapBehindMost_ || !timelineAheadMost_) return 0;
  const int64_t tapBehindNow = clockFrames(nowNanos) - deliveredFrames_;
  const int64_t headroom =
      (*timelineAheadMost_ - timelineAheadLast_) + (*tapBehindMost_ - tapBehindNow);
  return static_cast<size_t>(std::max<int64_t>(headroom, 0));
}

}  // namespace corvena::recorder
