#pragma once
// What a capture's tap received, for tests of the audio worlds: safe to fill from the audio
// thread while the test reads it.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/capture_engine.h"

namespace corvena::audio {

// Everything a tap received: buffer sizes and formats, and the first channel's samples (of
// float buffers).
class TapLog {
 public:
  CaptureEngine::TapCallback callback() {
    return [this](const AudioBuffer& buffer) {
      std::lock_guard held(lock_);
      frames_.push_back(buffer.frameLength);
      formats_.push_back(buffer.format);
      if (buffer.format.sampleKind != SampleKind::float32) return;
      const auto samples = buffer.floatPlane(0);
      const size_t step = buffer.format.interleaved ? buffer.format.channels : 1;
      for (size_t i = 0; i < samples.size(); i += step) firstChannel_.push_back(samples[i]);
    };
  }
  size_t buffers() const {
    std::lock_guard held(lock_);
    return frames_.size();
  }
  std::vector<uint32_t> frames() const {
    std::lock_guard held(lock_);
    return frames_;
  }
  std::vector<AudioFormat> formats() const {
    std::lock_guard held(lock_);
    return formats_;
  }
  std::vector<float> firstChannel() const {
    std::lock_guard held(lock_);
    return firstChannel_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> frames_;
  std::vector<AudioFormat> formats_;
  std::vector<float> firstChannel_;
};

}  // namespace corvena::audio
