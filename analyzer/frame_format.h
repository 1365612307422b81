// The analyzer's input stream: 32-byte little-endian headers, each chunk followed by the
// microphone block and the system-audio block of int16 PCM. The encoder here defines the
// canonical bytes; the validation is what the driver applies to every header it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvena::activity {

inline constexpr std::size_t kFrameHeaderBytes = 32;
inline constexpr std::uint32_t kFrameFormatVersion = 1;
inline constexpr std::uint32_t kChunkKind = 1;
inline constexpr std::uint32_t kFinishKind = 2;
inline constexpr std::uint32_t kMaxChunkSamples = 32000;
inline constexpr std::uint32_t kFlagMicrophoneAvailable = 1u << 0;
inline constexpr std::uint32_t kFlagSystemAvailable = 1u << 1;
// The system audio comes from a new capture from this chunk on (the output it captured moved):
// what the microphone hears of it took another path, so the echo canceller starts over.
inline constexpr std::uint32_t kFlagSystemSourceChanged = 1u << 2;

struct SourceChunk {
  std::uint64_t startFrame = 0;
  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> system;
  bool microphoneAvailable = false;
  bool systemAvailable = false;
  bool systemSourceChanged = false;
};

struct FrameMessage {
  bool finish = false;
  SourceChunk chunk;                 // kind 1 only
  std::uint64_t durationFrames = 0;  // kind 2 only
  std::uint32_t droppedFrames = 0;   // kind 2 only
};

// Empty when the microphone block is empty, longer than 32000 samples or differs in length
// from the system block.
std::vector<std::uint8_t> EncodeChunk(const SourceChunk& chunk);
std::vector<std::uint8_t> EncodeFinish(std::uint64_t durationFrames, std::uint32_t droppedFrames);

// True for a valid header; `length` then holds the whole message's length, header included.
bool FrameMessageByteLength(const std::uint8_t* header, std::size_t* length);

// True when `bytes` is exactly one valid message; `*out` is only written on success.
bool DecodeFrameMessage(const std::vector<std::uint8_t>& bytes, FrameMessage* out);

// The writers' float to int16 conversion: non-finite gives 0, 1.0 and above 32767, anything
// else max(v, -1) * 32767 truncated toward zero.
std::int16_t sampleFromFloat(float value);

}  // namespace corvena::activity
