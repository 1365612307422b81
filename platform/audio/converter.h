#pragma once
// Converts captured audio of any format to the recording format (16 kHz mono float): the
// channels are averaged, then the mono signal is resampled by libsoxr. The resampler is a
// stream: its state carries over from one buffer to the next, so consecutive buffers convert
// without clicks or gaps, and the filter's delay holds back a few output frames at any time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/audio_format.h"

struct soxr;

namespace corvena::audio {

enum class ConversionStatus {
  haveData,     // the output is full; more converted frames are waiting for the next call
  inputRanDry,  // all input given so far is converted as far as the filter allows
  error,
};

struct ConversionResult {
  ConversionStatus status = ConversionStatus::error;
  uint32_t frames = 0;               // frames written to the output
  std::optional<int64_t> errorCode;  // with an error, when the failure has a code
};

// Not thread-safe: one converter serves one capture and is used on its thread only.
class AudioConverter {
 public:
  // Extra output room beyond the rate ratio, for frames the filter held back earlier.
  static constexpr uint32_t kOutputHeadroomFrames = 1024;

  // Nothing when the format cannot be converted (not valid, a rate that is not finite) or the
  // resampler cannot be built.
  static std::unique_ptr<AudioConverter> create(const AudioFormat& input);
  // Output frames to provide for one input buffer: the frames at the output rate, truncated,
  // plus the headroom; nothing when that is not a finite unsigned 32-bit count (0 Hz input).
  static std::optional<uint32_t> outputCapacity(const AudioFormat& input, uint32_t inputFrames);

  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& inputFormat() const { return input_; }
  // Output frames the filter holds back now; they come out as more input arrives.
  double heldBackFrames() const;

  // Hands `input` over to the converter, once: it is consumed entirely, and what does not fit
  // into `output` now is converted by the next call. A buffer in another format than the
  // converter's is an error.
  ConversionResult convert(const AudioBuffer& input, std::span<float> output);

 private:
  AudioConverter(const AudioFormat& input, soxr* resampler);
  bool downmixInto(const AudioBuffer& input);
  ConversionResult drain(std::span<float> output);

  AudioFormat input_;
  soxr* resampler_;
  std::vector<float> pending_;  // mono input not yet taken by the resampler
  size_t pendingOffset_ = 0;
};

}  // namespace corvena::audio
