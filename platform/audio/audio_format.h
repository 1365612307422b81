#pragma once
// Formats and buffers of captured audio. A capture source describes its samples with an
// AudioFormat and hands them over as AudioBuffer views; PcmBuffer owns samples for code that
// has to build buffers itself (re-chunking backends, the simulated world, tests).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvena::audio {

enum class SampleKind { float32, int16 };

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  SampleKind sampleKind = SampleKind::float32;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;

  // A device that is not ready reports 0 Hz or 0 channels.
  bool isValid() const { return sampleRate > 0 && channels != 0; }
  uint32_t bytesPerSample() const { return sampleKind == SampleKind::float32 ? 4 : 2; }
  // Channel buffers of one buffer in this format: one when interleaved, one per channel otherwise.
  uint32_t planeCount() const { return interleaved ? 1 : channels; }
  uint32_t samplesPerPlane(uint32_t frames) const {
    return interleaved ? frames * channels : frames;
  }
};

// Every source is converted to this before it is committed: 32-bit float, 16 kHz, mono.
inline constexpr AudioFormat kRecordingFormat{16000.0, 1, SampleKind::float32, false};

// A view of one buffer of samples; the samples belong to whoever handed the view over and are
// valid only while the call that received it runs.
struct AudioBuffer {
  AudioFormat format;
  uint32_t frameLength = 0;
  // format.planeCount() pointers, each to format.samplesPerPlane(frameLength) samples of
  // format.sampleKind.
  std::span<const void* const> planes;

  uint32_t samplesPerPlane() const { return format.samplesPerPlane(frameLength); }
  // The plane's samples, or an empty span when the samples are of the other kind.
  std::span<const float> floatPlane(size_t plane) const;
  std::span<const int16_t> int16Plane(size_t plane) const;
};

// Owns the samples of one buffer (zero-filled) and hands out views of them.
class PcmBuffer {
 public:
  PcmBuffer(const AudioFormat& format, uint32_t frameLength);
  PcmBuffer(PcmBuffer&& other) noexcept;
  PcmBuffer& operator=(PcmBuffer&& other) noexcept;
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  uint32_t frameLength() const { return frameLength_; }
  // Empty spans when the buffer holds the other sample kind.
  std::span<float> floatPlane(size_t plane);
  std::span<int16_t> int16Plane(size_t plane);
  AudioBuffer view() const;

 private:
  void pointPlanes();

  AudioFormat format_;
  uint32_t frameLength_ = 0;
  std::vector<std::vector<std::byte>> storage_;
  std::vector<const void*> pointers_;
};

}  // namespace corvena::audio
