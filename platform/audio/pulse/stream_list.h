#pragma once
// What the sound server says about the streams of its clients: record streams (source
// outputs: audio input of a process) and playback streams (sink inputs: audio output), with the
// clients that own them. Plain values; no libpulse type.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvena::audio::pulse {

using Properties = std::map<std::string, std::string>;

enum class StreamDirection { capture, playback };

struct StreamDescription {
  StreamDirection direction = StreamDirection::capture;
  uint32_t index = 0;
  // The client that opened it; nothing for a stream a server module made (loopbacks, filters).
  std::optional<uint32_t> client;
  // The source it records from, or the sink it plays to.
  uint32_t device = 0;
  bool corked = false;
  bool float32 = false;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  Properties properties;
};

struct ClientDescription {
  uint32_t index = 0;
  Properties properties;
};

}  // namespace corvena::audio::pulse
