/*
 * Serialises chunk and finish messages to bytes and parses them back, keeping no state between
 * calls. Both encoders write the same fixed header through Header, and a chunk then appends its
 * two sample blocks. FrameMessageByteLength checks the fields and derives the message's full
 * length from them. DecodeFrameMessage runs that check first and only then reads at fixed offsets,
 * so a new field or flag has to be changed on the writing and the checking side together.
 */
#include "analyzer/frame_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace corvena::activity {
namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'S', 'A'};

// Shifting fixes the byte order whatever the host's own order is: 0x01020304 goes out as 04 03 02
// 01.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutSamples(std::vector<std::uint8_t>& out, const std::vector<std::int16_t>& samples) {
  for (const std::int16_t sample : samples) {
    // Going through the unsigned type keeps the bit pattern, so the shift below brings in no sign
    // bits: -2 is 0xFFFE and goes out as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
}

std::uint32_t Get32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  // Starts at the most significant byte, the last one in the stream, so each shift makes room for
  // the next lower byte.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t Get64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::vector<std::int16_t> GetSamples(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples[i] = static_cast<std::int16_t>(bits);
  }
  return samples;
}

// Field offsets are magic 0, version 4, kind 8, flags 12, wide 16, count 24 and last 28. The
// decoder reads by these numbers and the analyzer benchmark overwrites the start frame at 16 in
// place, so the order of the calls is part of the format.
void Header(std::vector<std::uint8_t>& out, std::uint32_t kind, std::uint32_t flags,
            std::uint64_t wide, std::uint32_t count, std::uint32_t last) {
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  Put32(out, kFrameFormatVersion);
  Put32(out, kind);
  Put32(out, flags);
  Put64(out, wide);
  Put32(out, count);
  Put32(out, last);
}

}  // namespace

std::vector<std::uint8_t> EncodeChunk(const SourceChunk& chunk) {
  const std::size_t count = chunk.microphone.size();
  // The smallest chunk message has 36 bytes, so an empty result cannot be mistaken for a message.
  // The upper bound also keeps the narrowing of count below lossless.
  if (count == 0 || count > kMaxChunkSamples || count != chunk.system.size()) return {};
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + 4 * count);
  const std::uint32_t flags = (chunk.microphoneAvailable ? kFlagMicrophoneAvailable : 0u) |
                              (chunk.systemAvailable ? kFlagSystemAvailable : 0u) |
                              (chunk.systemSourceChanged ? kFlagSystemSourceChanged : 0u);
  Header(out, kChunkKind, flags, chunk.startFrame, static_cast<std::uint32_t>(count), 0);
  PutSamples(out, chunk.microphone);
  PutSamples(out, chunk.system);
  return out;
}

std::vector<std::uint8_t> EncodeFinish(std::uint64_t durationFrames, std::uint32_t droppedFrames) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes);
  Header(out, kFinishKind, 0, durationFrames, 0, droppedFrames);
  return out;
}

// The caller must provide 32 readable bytes, as only null is checked here. On failure `*length`
// keeps its old value.
bool FrameMessageByteLength(const std::uint8_t* header, std::size_t* length) {
  if (header == nullptr || length == nullptr) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  if (Get32(header + 4) != kFrameFormatVersion) return false;
  const std::uint32_t kind = Get32(header + 8);
  const std::uint32_t flags = Get32(header + 12);
  const std::uint32_t count = Get32(header + 24);
  if (kind == kFinishKind) {
    if (count != 0 || flags != 0) return false;
    *length = kFrameHeaderBytes;
    return true;
  }
  // The last field carries dropped frames in a finish message but must be zero in a chunk. Unknown
  // kinds are also refused here.
  if (Get32(header + 28) != 0 || kind != kChunkKind) return false;
  // Bounding count caps a message at 32 + 4 * 32000 = 128032 bytes.
  if (count < 1 || count > kMaxChunkSamples) return false;
  if ((flags & ~(kFlagMicrophoneAvailable | kFlagSystemAvailable | kFlagSystemSourceChanged)) != 0)
    return false;
  *length = kFrameHeaderBytes + 4 * static_cast<std::size_t>(count);
  return true;
}

bool DecodeFrameMessage(const std::vector<std::uint8_t>& bytes, FrameMessage* out) {
  if (out == nullptr || bytes.size() < kFrameHeaderBytes) return false;
  std::size_t length = 0;
  // The exact size match refuses trailing bytes and guarantees that both sample blocks read below
  // lie inside the vector.
  if (!FrameMessageByteLength(bytes.data(), &length) || bytes.size() != length) return false;
  const std::uint8_t* header = bytes.data();
  FrameMessage message;
  if (Get32(header + 8) == kFinishKind) {
    message.finish = true;
    message.durationFrames = Get64(header + 16);
    message.droppedFrames = Get32(header + 28);
  } else {
    const std::size_t count = Get32(header + 24);
    const std::uint32_t flags = Get32(header + 12);
    message.chunk.startFrame = Get64(header + 16);
    message.chunk.microphone = GetSamples(header + kFrameHeaderBytes, count);
    // The system block follows the microphone's 2 * count bytes: with 1600 samples it starts at
    // byte 3232.
    message.chunk.system = GetSamples(header + kFrameHeaderBytes + 2 * count, count);
    message.chunk.microphoneAvailable = (flags & kFlagMicrophoneAvailable) != 0;
    message.chunk.systemAvailable = (flags & kFlagSystemAvailable) != 0;
    message.chunk.systemSourceChanged = (flags & kFlagSystemSourceChanged) != 0;
  }
  *out = std::move(message);
  return true;
}

std::int16_t sampleFromFloat(float value) {
  // Infinities also end here, so they become silence instead of full scale.
  if (!std::isfinite(value)) return 0;
  if (value >= 1.0f) return 32767;
  // The lower clamp gives -32767, so -32768 is never produced; 0.5 becomes 16383.
  return static_cast<std::int16_t>(std::max(value, -1.0f) * 32767.0f);
}

}  // namespace corvena::activity
