/*
 * Appends go to the end of one vector and takes advance readAt_ from its front, so samples leave
 * in arrival order. When the ring is full, the newest samples are the ones dropped, and what is
 * already held stays untouched.
 */
#include "platform/audio/pulse/frame_ring.h"

#include <algorithm>

namespace corvena::audio::pulse {

// The capacity is raised to at least one buffer; with less, a whole buffer could never gather and
// takeBuffer would always fail.
FrameRing::FrameRing(uint32_t channels, uint32_t bufferFrames, uint32_t capacityFrames)
    : channels_(std::max<uint32_t>(channels, 1)),
      bufferFrames_(std::max<uint32_t>(bufferFrames, 1)),
      capacitySamples_(size_t{std::max(capacityFrames, bufferFrames_)} * channels_) {}

size_t FrameRing::room() const {
  return capacitySamples_ - held();
}

void FrameRing::append(std::span<const float> samples) {
  const size_t taken = std::min(samples.size(), room());
  samples_.insert(samples_.end(), samples.begin(), samples.begin() + static_cast<ptrdiff_t>(taken));
  dropped_ += samples.size() - taken;
}

void FrameRing::appendSilence(size_t samples) {
  const size_t taken = std::min(samples, room());
  samples_.insert(samples_.end(), taken, 0.0f);
  dropped_ += samples - taken;
}

std::optional<std::vector<float>> FrameRing::takeBuffer() {
  const size_t bufferSamples = size_t{bufferFrames_} * channels_;
  if (held() < bufferSamples) return std::nullopt;
  const auto first = samples_.begin() + static_cast<ptrdiff_t>(readAt_);
  std::vector<float> buffer(first, first + static_cast<ptrdiff_t>(bufferSamples));
  readAt_ += bufferSamples;
  // Compact once the taken part outweighs what is held, so appends stay amortised O(1).
  if (readAt_ >= held()) {
    // With buffers of 480 samples and 1200 held, the first take leaves 720 and erases nothing; the
    // second leaves 240 behind a readAt_ of 960, so those 960 go.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(readAt_));
    readAt_ = 0;
  }
  return buffer;
}

bool FrameRing::takeBuffer(std::span<float> into) {
  const size_t bufferSamples = size_t{bufferFrames_} * channels_;
  if (held() < bufferSamples || into.size() < bufferSamples) return false;
  const auto first = samples_.begin() + static_cast<ptrdiff_t>(readAt_);
  std::copy(first, first + static_cast<ptrdiff_t>(bufferSamples), into.begin());
  readAt_ += bufferSamples;
  if (readAt_ >= held()) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(readAt_));
    readAt_ = 0;
  }
  return true;
}

// dropped_ is left alone, so the count of lost samples runs on across a clear.
void FrameRing::clear() {
  samples_.clear();
  readAt_ = 0;
}

}  // namespace corvena::audio::pulse
