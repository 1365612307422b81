#pragma once
// The session's side of the speaker-activity analysis as the recorder sees it: blocks go in as
// they are committed, and the end of the session yields the keys that "done" carries. The
// analyzer process behind it belongs to the real runtime; scenario tests in virtual time put a
// fake in its place.

#include "common/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvena::recorder {

// submit: the commit path's thread, under the WAV writer's lock; it never waits for the
// analyzer. finish and discard: the control queue, which they may block for a few seconds.
class ActivityFeed {
 public:
  virtual ~ActivityFeed() = default;
  // One committed block at the frame where it landed; `systemAudio` is absent when the session
  // has no system audio for it, and `systemAvailable` says whether it covered the whole block;
  // `systemSourceChanged`: from this block on it comes from a new capture (the output moved).
  virtual void submit(uint64_t startFrame, std::span<const float> microphone,
                      std::optional<std::span<const float>> systemAudio, bool systemAvailable,
                      bool systemSourceChanged) = 0;
  // Ends the analysis of a session of `durationFrames`; the keys to merge into "done", if any.
  virtual std::optional<Event> finish(uint64_t durationFrames) = 0;
  // Ends the analysis of a cancelled or failed session and removes what it wrote.
  virtual void discard() = 0;
};

// Starts the analysis for the recording at `audioPath`: the activity file is written beside it
// ("debug"), or the timeline is published as events (the preview modes). Nothing when the
// analysis cannot start; the session then records without it.
using ActivityFeedFactory =
    std::function<std::shared_ptr<ActivityFeed>(const std::string& audioPath, bool previewOnly)>;

}  // namespace corvena::recorder
