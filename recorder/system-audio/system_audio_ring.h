#pragma once
// A fixed ring of 16 kHz mono system-audio samples waiting to be mixed into microphone blocks.
// Full, it keeps the newest samples. Storage is allocated once; appends and mixes never
// allocate.

#include <cstddef>
#include <span>
#include <vector>

namespace corvena::recorder {

// Not thread-safe: used only under its mix gate's lock.
class SystemAudioRing {
 public:
  explicit SystemAudioRing(size_t capacity);

  size_t availableFrames() const { return count_; }
  bool lastMixHadSignal() const { return lastMixHadSignal_; }

  // Forgets the buffered samples.
  void clear();
  // Both return how many of the oldest samples a full ring dropped to make room.
  size_t append(std::span<const float> samples);
  size_t appendSilence(size_t count);
  // Adds the oldest min(buffered, block) samples to the block's first positions, clamped to
  // [-1, 1]; when `contribution` is given (as long as the block) it receives them, zeros
  // after. Returns how many were mixed.
  size_t mix(std::span<float> samples, std::span<float> contribution = {});
  // As mix, but places the samples at the end of the block.
  size_t mixRecentIntoTail(std::span<float> samples);
  // Forgets the oldest min(count, buffered) samples.
  void discardOldest(size_t count);

 private:
  float take();
  // Makes room for one more sample; whether the oldest was dropped for it.
  bool makeRoom();

  std::vector<float> storage_;
  size_t readIndex_ = 0;
  size_t writeIndex_ = 0;
  size_t count_ = 0;
  bool lastMixHadSignal_ = false;
};

// m + s, clamped to [-1, 1]; NaN propagates.
float mixSample(float microphone, float system);

}  // namespace corvena::recorder
