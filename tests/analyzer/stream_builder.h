// Builds analyzer input streams from chunks and finishes.
#pragma once

#include <cstdint>
#include <vector>

#include "analyzer/frame_format.h"

namespace corvena::activity::testing {

class StreamBuilder {
 public:
  // A chunk of `count` samples per source; `value(i)` gives microphone and system sample i.
  template <typename MicFn, typename SysFn>
  StreamBuilder& chunk(std::uint64_t start, std::size_t count, MicFn mic, SysFn sys,
                       bool micAvailable = true, bool sysAvailable = true) {
    SourceChunk chunk;
    chunk.startFrame = start;
    chunk.microphoneAvailable = micAvailable;
    chunk.systemAvailable = sysAvailable;
    chunk.microphone.resize(count);
    chunk.system.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      chunk.microphone[i] = mic(start + i);
      chunk.system[i] = sys(start + i);
    }
    return Append(EncodeChunk(chunk));
  }

  StreamBuilder& silent(std::uint64_t start, std::size_t count, bool micAvailable = true,
                        bool sysAvailable = true) {
    auto zero = [](std::uint64_t) -> std::int16_t { return 0; };
    return chunk(start, count, zero, zero, micAvailable, sysAvailable);
  }

  StreamBuilder& Finish(std::uint64_t duration, std::uint32_t dropped = 0) {
    return Append(EncodeFinish(duration, dropped));
  }

  StreamBuilder& Append(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A square wave loud enough for the fake energy detector when `on(frame)` holds.
inline auto loudWhen(bool (*on)(std::uint64_t)) {
  return [on](std::uint64_t frame) -> std::int16_t {
    if (!on(frame)) return 0;
    return (frame / 8) % 2 == 0 ? 3000 : -3000;
  };
}

}  // namespace corvena::activity::testing
