#pragma once
// Which streams of the sound server are a process really using audio: the one place that
// decides. A record stream counts as microphone use only when it runs, records from a device
// that is not a monitor, is not a level meter, belongs to a client, is not ours and is not a
// screen recorder capturing what is played.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/audio/pulse/stream_list.h"

namespace corvena::audio::pulse {

enum class StreamVerdict {
  counts,
  corked,           // paused, or (pipewire-pulse) its node does not run
  monitor,          // records what a sink plays, not a microphone
  levelMeter,       // a volume control's peak meter
  noClient,         // a module's stream: loopbacks and filter chains
  ours,             // the recorder's own stream
  notConversation,  // screen recorders, test and event sounds, filters
};

std::string_view describe(StreamVerdict verdict);

// Who we are to the server: our client index on a connection, and our process id.
struct OwnStreams {
  std::optional<uint32_t> client;
  int64_t pid = 0;
};

// `deviceIsMonitor`: the stream's source is the monitor of a sink (capture only).
StreamVerdict classifyStream(const StreamDescription& stream, bool deviceIsMonitor,
                             const OwnStreams& own);

}  // namespace corvena::audio::pulse
