#include "platform/audio/pulse/drop_bridge.h"

#include <algorithm>

namespace corvena::audio::pulse {

DropBridge::DropBridge(uint32_t sampleRate, Settings settings)
    : rate_(sampleRate), settings_(settings) {}

void DropBridge::reset() {
  startNanos_.reset();
  delivered_ = 0;
  windowLowest_.reset();
  baseline_.reset();
  pendingLoss_.reset();
  bridged_ = 0;
}

int64_t DropBridge::framesIn(uint64_t nanos) const {
  return static_cast<int64_t>(static_cast<unsigned __int128>(nanos) * rate_ / 1'000'000'000);
}

uint64_t DropBridge::onChunk(uint64_t nowNanos, uint64_t frames) {
  if (!startNanos_) {
    startNanos_ = nowNanos;
    windowStartNanos_ = nowNanos;
  }
  // What the wall clock says had been captured by now, less what has arrived with this chunk.
  const int64_t shortfall =
      framesIn(nowNanos - *startNanos_) - static_cast<int64_t>(delivered_ + frames);
  windowLowest_ = std::min(windowLowest_.value_or(shortfall), shortfall);
  uint64_t silence = 0;
  if (nowNanos - windowStartNanos_ >= settings_.windowNanos) {
    const int64_t lowest = *windowLowest_;
    if (!baseline_ || lowest < *baseline_) {
      baseline_ = lowest;  // the first window, or the server runs ahead of our clock
      pendingLoss_.reset();
    } else {
      const int64_t lost = lowest - *baseline_;
      if (lost > framesIn(settings_.maxBridgedNanos)) {
        baseline_ = lowest;  // a stall: not ours to fill
        pendingLoss_.reset();
      } else if (lost < framesIn(settings_.minBridgedNanos)) {
        pendingLoss_.reset();
      } else if (!pendingLoss_) {
        pendingLoss_ = lost;  // a late window on a busy machine looks the same for a while
      } else {
        silence = static_cast<uint64_t>(std::min(lost, *pendingLoss_));
        pendingLoss_.reset();
      }
    }
    windowStartNanos_ = nowNanos;
    windowLowest_.reset();
  }
  delivered_ += frames + silence;
  bridged_ += silence;
  return silence;
}

}  // namespace corvena::audio::pulse
