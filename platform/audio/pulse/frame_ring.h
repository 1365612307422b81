#pragma once
// Collects interleaved samples in whatever pieces the sound server hands them over (from a few
// bytes to a fragment) and cuts them into buffers of a fixed number of frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvena::audio::pulse {

// Not thread-safe: its owner guards it.
class FrameRing {
 public:
  // Holds at most `capacityFrames`; what arrives beyond that is dropped and counted.
  FrameRing(uint32_t channels, uint32_t bufferFrames, uint32_t capacityFrames);

  void append(std::span<const float> samples);
  void appendSilence(size_t samples);
  // The oldest whole buffer (bufferFrames × channels samples), if one is complete.
  std::optional<std::vector<float>> takeBuffer();
  // The same into caller-owned space of at least one buffer, without allocating; false when
  // no whole buffer is held.
  bool takeBuffer(std::span<float> into);
  void clear();

  uint32_t channels() const { return channels_; }
  uint32_t bufferFrames() const { return bufferFrames_; }
  uint64_t droppedSamples() const { return dropped_; }

 private:
  size_t held() const { return samples_.size() - readAt_; }
  size_t room() const;

  uint32_t channels_;
  uint32_t bufferFrames_;
  size_t capacitySamples_;
  std::vector<float> samples_;
  size_t readAt_ = 0;  // samples before this were taken already
  uint64_t dropped_ = 0;
};

}  // namespace corvena::audio::pulse
