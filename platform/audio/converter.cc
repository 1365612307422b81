/*
 * Turns captured buffers into mono at the recording rate in two steps: a buffer is averaged into a
 * queue of mono samples, then the resampler draws from that queue until the output is full or it
 * makes no more progress. Samples not yet taken stay queued behind an offset, and the next call
 * appends after them, so buffers have to arrive in capture order.
 */
#include "platform/audio/converter.h"

#include <soxr.h>

#include <cmath>
#include <limits>

namespace corvena::audio {

namespace {

// Needs hasAllPlanes to have passed: a missing plane yields an empty span, and indexing that is
// undefined. int16 maps to -1 up to just under 1, for example 16384 to 0.5.
float sampleAt(const AudioBuffer& buffer, size_t plane, size_t index) {
  if (buffer.format.sampleKind == SampleKind::float32) return buffer.floatPlane(plane)[index];
  return static_cast<float>(buffer.int16Plane(plane)[index]) / 32768.0f;
}

bool hasAllPlanes(const AudioBuffer& buffer) {
  if (buffer.frameLength == 0) return true;
  if (buffer.planes.size() < buffer.format.planeCount()) return false;
  for (uint32_t plane = 0; plane < buffer.format.planeCount(); ++plane) {
    if (buffer.planes[plane] == nullptr) return false;
  }
  return true;
}

// soxr takes a null input pointer as the end of the stream; an empty input is not.
const float kNoInput = 0.0f;

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& input) {
  if (!input.isValid() || !std::isfinite(input.sampleRate)) return nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no threads of its own
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(input.sampleRate, kRecordingFormat.sampleRate, 1, &error, &io,
                                 &quality, &runtime);
  if (error != nullptr || resampler == nullptr) {
    soxr_delete(resampler);
    return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(input, resampler));
}

std::optional<uint32_t> AudioConverter::outputCapacity(const AudioFormat& input,
                                                       uint32_t inputFrames) {
  // 320 frames at 32000 Hz give 160 + 1024 = 1184. At 0 Hz the ratio is infinite and the product
  // infinite or, for 0 frames, NaN; the check below catches both before the cast, which would be
  // undefined for them.
  const double frames = std::trunc(inputFrames * (kRecordingFormat.sampleRate / input.sampleRate));
  const double capacity = frames + kOutputHeadroomFrames;
  if (!std::isfinite(capacity) || capacity < 0 || capacity > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(capacity);
}

AudioConverter::AudioConverter(const AudioFormat& input, soxr* resampler)
    : input_(input), resampler_(resampler) {}

AudioConverter::~AudioConverter() {
  soxr_delete(resampler_);
}

double AudioConverter::heldBackFrames() const {
  // Queued input counts too, scaled to output frames: 320 samples waiting at 32000 Hz add 160.
  const size_t pendingInput = pending_.size() - pendingOffset_;
  return soxr_delay(resampler_) +
         static_cast<double>(pendingInput) * kRecordingFormat.sampleRate / input_.sampleRate;
}

ConversionResult AudioConverter::convert(const AudioBuffer& input, std::span<float> output) {
  if (!downmixInto(input)) return {};
  return drain(output);
}

bool AudioConverter::downmixInto(const AudioBuffer& input) {
  // Checked before the queue is touched, so a refused buffer leaves earlier samples intact.
  if (input.format != input_ || !hasAllPlanes(input)) return false;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pendingOffset_));
  pendingOffset_ = 0;
  const uint32_t channels = input_.channels;
  const float scale = 1.0f / static_cast<float>(channels);
  pending_.reserve(pending_.size() + input.frameLength);
  for (size_t frame = 0; frame < input.frameLength; ++frame) {
    float sum = 0;
    for (uint32_t channel = 0; channel < channels; ++channel) {
      sum += input_.interleaved ? sampleAt(input, 0, frame * channels + channel)
                                : sampleAt(input, channel, frame);
    }
    pending_.push_back(sum * scale);
  }
  return true;
}

ConversionResult AudioConverter::drain(std::span<float> output) {
  size_t written = 0;
  while (written < output.size()) {
    const size_t remaining = pending_.size() - pendingOffset_;
    const float* in = remaining > 0 ? pending_.data() + pendingOffset_ : &kNoInput;
    size_t consumed = 0;
    size_t produced = 0;
    if (soxr_process(resampler_, in, remaining, &consumed, output.data() + written,
                     output.size() - written, &produced) != nullptr) {
      return {ConversionStatus::error, 0, std::nullopt};
    }
    pendingOffset_ += consumed;
    written += produced;
    // Nothing taken and nothing produced means the filter needs more input; without this exit the
    // loop would spin.
    if (consumed == 0 && produced == 0) break;
  }
  // A full output reports haveData even when nothing is left waiting; so does a zero-length one,
  // for which the resampler is not called.
  const auto status =
      written == output.size() ? ConversionStatus::haveData : ConversionStatus::inputRanDry;
  return {status, static_cast<uint32_t>(written), std::nullopt};
}

}  // namespace corvena::audio
