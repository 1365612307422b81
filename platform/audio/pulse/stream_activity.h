#pragma once
// Which of a server's events change who uses audio. The server says only "stream N changed",
// and most changes are nothing of the kind: a volume dragged, a stream moved, a level meter's
// properties. Reading the list again after an event and comparing it with the last read tells
// the few that matter: a record stream that starts running (new and not corked, or uncorked) is
// a capture start; a stream that stops running, ends, or a playback that starts is another
// change; everything else is nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/audio/process_audio.h"
#include "platform/audio/pulse/stream_filter.h"
#include "platform/audio/pulse/stream_list.h"

namespace corvena::audio::pulse {

// Value type; one per direction of streams, fed every read of that direction's list.
class StreamActivityTracker {
 public:
  // The list as read now; what changed since the last one, nothing when nothing that matters
  // did. Before the first read every running stream is new.
  std::optional<ProcessAudioChange> update(const std::vector<StreamDescription>& streams,
                                           const OwnStreams& own);
  // Takes the list as the starting point without reporting it.
  void prime(const std::vector<StreamDescription>& streams, const OwnStreams& own);

 private:
  // Stream index -> whether it runs: a client's stream, not ours, not corked, not a meter.
  std::map<uint32_t, bool> running_;
};

}  // namespace corvena::audio::pulse
