/*
 * Buffers float samples in a fixed circular store and adds them into audio blocks, oldest first.
 * Appending to a full ring gives up the oldest sample; mixing and discarding move the read index
 * on. The count tells full from empty, since the two indices are equal in both cases.
 */
#include "recorder/system-audio/system_audio_ring.h"

#include <algorithm>
#include <cmath>

namespace corvena::recorder {

float mixSample(float microphone, float system) {
  float v = microphone + system;
  if (v >= 1.0f) v = 1.0f;
  if (v <= -1.0f) v = -1.0f;
  return v;
}

// At least one slot, so the index modulo never divides by zero.
SystemAudioRing::SystemAudioRing(size_t capacity) : storage_(std::max<size_t>(capacity, 1), 0.0f) {}

void SystemAudioRing::clear() {
  readIndex_ = 0;
  writeIndex_ = 0;
  count_ = 0;
}

bool SystemAudioRing::makeRoom() {
  if (count_ < storage_.size()) return false;
  readIndex_ = (readIndex_ + 1) % storage_.size();
  --count_;
  return true;
}

// Returns how many samples were lost: with capacity 4 and 3 buffered, appending 2 drops 1.
size_t SystemAudioRing::append(std::span<const float> samples) {
  size_t dropped = 0;
  for (const float sample : samples) {
    dropped += makeRoom();
    storage_[writeIndex_] = sample;
    writeIndex_ = (writeIndex_ + 1) % storage_.size();
    ++count_;
  }
  return dropped;
}

size_t SystemAudioRing::appendSilence(size_t count) {
  size_t dropped = 0;
  for (size_t i = 0; i < count; ++i) {
    dropped += makeRoom();
    storage_[writeIndex_] = 0.0f;
    writeIndex_ = (writeIndex_ + 1) % storage_.size();
    ++count_;
  }
  return dropped;
}

// Leaves `count_` alone; the mixing loops subtract their whole run afterwards.
float SystemAudioRing::take() {
  const float s = storage_[readIndex_];
  if (std::isfinite(s) && s != 0.0f) lastMixHadSignal_ = true;
  readIndex_ = (readIndex_ + 1) % storage_.size();
  return s;
}

size_t SystemAudioRing::mix(std::span<float> samples, std::span<float> contribution) {
  lastMixHadSignal_ = false;
  const size_t n = std::min(count_, samples.size());
  // Zeroed first, so positions beyond the buffered samples read as silence.
  if (!contribution.empty()) std::fill(contribution.begin(), contribution.end(), 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float s = take();
    if (i < contribution.size()) contribution[i] = s;
    samples[i] = mixSample(samples[i], s);
  }
  count_ -= n;
  return n;
}

size_t SystemAudioRing::mixRecentIntoTail(std::span<float> samples) {
  lastMixHadSignal_ = false;
  const size_t n = std::min(count_, samples.size());
  // Right-aligned: 3 buffered samples in a block of 10 land at indices 7 to 9.
  for (size_t i = samples.size() - n; i < samples.size(); ++i)
    samples[i] = mixSample(samples[i], take());
  count_ -= n;
  return n;
}

void SystemAudioRing::discardOldest(size_t count) {
  // Capped so the read index cannot pass the write index.
  const size_t n = std::min(count, count_);
  readIndex_ = (readIndex_ + n) % storage_.size();
  count_ -= n;
}

}  // namespace corvena::recorder
