/*
 * Gives typed access to the planes of audio buffers and manages the memory behind owned ones. An
 * owning buffer keeps its bytes in one vector per plane, with a parallel list of pointers to them.
 * Views borrow that list, so it has to be rebuilt whenever the storage changes hands.
 */
#include "platform/audio/audio_format.h"

#include <utility>

namespace corvena::audio {

namespace {

template <class Sample>
std::span<const Sample> planeOf(const AudioBuffer& buffer, size_t plane, SampleKind kind) {
  if (buffer.format.sampleKind != kind || plane >= buffer.planes.size() ||
      buffer.planes[plane] == nullptr) {
    return {};
  }
  return {static_cast<const Sample*>(buffer.planes[plane]), buffer.samplesPerPlane()};
}

}  // namespace

std::span<const float> AudioBuffer::floatPlane(size_t plane) const {
  return planeOf<float>(*this, plane, SampleKind::float32);
}

std::span<const int16_t> AudioBuffer::int16Plane(size_t plane) const {
  return planeOf<int16_t>(*this, plane, SampleKind::int16);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameLength)
    : format_(format), frameLength_(frameLength) {
  // 480 frames of interleaved stereo int16 make one plane of 480 * 2 * 2 = 1920 bytes;
  // non-interleaved, two planes of 960.
  const size_t bytes = size_t{format.samplesPerPlane(frameLength)} * format.bytesPerSample();
  storage_.assign(format.planeCount(), std::vector<std::byte>(bytes));
  pointPlanes();
}

PcmBuffer::PcmBuffer(PcmBuffer&& other) noexcept {
  *this = std::move(other);
}

PcmBuffer& PcmBuffer::operator=(PcmBuffer&& other) noexcept {
  format_ = other.format_;
  frameLength_ = other.frameLength_;
  storage_ = std::move(other.storage_);
  // The pointers must follow the storage now owned here. The source is left with no frames and no
  // planes, so its length and storage still agree; a view taken from it before the move refers to
  // its old pointer list and must be taken again.
  pointPlanes();
  other.frameLength_ = 0;
  other.storage_.clear();
  other.pointers_.clear();
  return *this;
}

void PcmBuffer::pointPlanes() {
  pointers_.clear();
  for (const auto& plane : storage_) pointers_.push_back(plane.data());
}

std::span<float> PcmBuffer::floatPlane(size_t plane) {
  if (format_.sampleKind != SampleKind::float32 || plane >= storage_.size()) return {};
  return {reinterpret_cast<float*>(storage_[plane].data()), format_.samplesPerPlane(frameLength_)};
}

std::span<int16_t> PcmBuffer::int16Plane(size_t plane) {
  if (format_.sampleKind != SampleKind::int16 || plane >= storage_.size()) return {};
  return {reinterpret_cast<int16_t*>(storage_[plane].data()),
          format_.samplesPerPlane(frameLength_)};
}

AudioBuffer PcmBuffer::view() const {
  return AudioBuffer{format_, frameLength_, pointers_};
}

}  // namespace corvena::audio
