#include "platform/audio/pulse/drop_bridge.h"

#include <algorithm>

namespace corvena::audio::pulse {

DropBridge::DropBridge(uint32_t sampleRate, uint32_t channels, Settings settings)
    : rate_(sampleRate * channels), channels_(channels), settings_(settings) {}

void DropBridge::reset() {
  startNanos_.reset();
  delivered_ = 0;
  windowLowest_.reset();
  baseline_.reset();
  pendingLoss_.reset();
  pendingGain_.reset();
  credit_ = 0;
  toInsert_ = 0;
  toSkip_ = 0;
}

int64_t DropBridge::samplesIn(uint64_t nanos) const {
  return static_cast<int64_t>(static_cast<unsigned __int128>(nanos) * rate_ / 1'000'000'000);
}

int64_t DropBridge::onChunk(uint64_t nowNanos, uint64_t samples) {
  if (!startNanos_) {
    startNanos_ = nowNanos;
    windowStartNanos_ = nowNanos;
  }
  // What the wall clock says had been captured by now, less what has arrived with this chunk.
  const int64_t shortfall =
      samplesIn(nowNanos - *startNanos_) - static_cast<int64_t>(delivered_ + samples);
  windowLowest_ = std::min(windowLowest_.value_or(shortfall), shortfall);
  uint64_t silence = 0;
  if (nowNanos - windowStartNanos_ >= settings_.windowNanos) {
    const int64_t lowest = *windowLowest_;
    const int64_t least = samplesIn(settings_.minBridgedNanos);
    if (!baseline_) {
      baseline_ = lowest;
    } else if (lowest < *baseline_) {
      pendingLoss_.reset();
      const int64_t gain = *baseline_ - lowest;
      if (credit_ == 0 || gain < least) {
        baseline_ = std::min(*baseline_, lowest);  // the server runs ahead of our clock
        pendingGain_.reset();
      } else if (!pendingGain_) {
        pendingGain_ = gain;
      } else {
        // On time again after a stretch bridged as lost: take that silence back.
        const auto back = std::min<uint64_t>(static_cast<uint64_t>(std::min(gain, *pendingGain_)),
                                             credit_ - toSkip_);
        toSkip_ += back - back % channels_;
        pendingGain_.reset();
      }
    } else {
      pendingGain_.reset();
      const int64_t lost = lowest - *baseline_;
      if (lost > samplesIn(settings_.maxBridgedNanos)) {
        baseline_ = lowest;  // a stall: not ours to fill
        pendingLoss_.reset();
      } else if (lost < least) {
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
  toInsert_ += silence - silence % channels_;
  if (delivered_ % channels_ != 0) {  // mid-frame: adjust at the next frame's start
    delivered_ += samples;
    return 0;
  }
  if (toInsert_ > 0) {
    const uint64_t inserted = toInsert_;
    toInsert_ = 0;
    delivered_ += samples + inserted;
    credit_ += inserted;
    return static_cast<int64_t>(inserted);
  }
  const uint64_t skip = std::min(toSkip_, samples - samples % channels_);
  toSkip_ -= skip;
  credit_ -= skip;
  delivered_ += samples - skip;
  return -static_cast<int64_t>(skip);
}

}  // namespace corvena::audio::pulse
