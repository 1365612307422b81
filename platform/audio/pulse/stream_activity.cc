#include "platform/audio/pulse/stream_activity.h"

namespace corvena::audio::pulse {

namespace {

// Whether the source is a monitor is left out: it needs a read of the source, and a monitor
// capture taken for a start only costs one early look at the processes, which filters it.
bool runs(const StreamDescription& stream, const OwnStreams& own) {
  return classifyStream(stream, false, own) == StreamVerdict::counts;
}

std::map<uint32_t, bool> runningOf(const std::vector<StreamDescription>& streams,
                                   const OwnStreams& own) {
  std::map<uint32_t, bool> running;
  for (const StreamDescription& stream : streams) running[stream.index] = runs(stream, own);
  return running;
}

}  // namespace

std::optional<ProcessAudioChange> StreamActivityTracker::update(
    const std::vector<StreamDescription>& streams, const OwnStreams& own) {
  std::map<uint32_t, bool> now = runningOf(streams, own);
  std::optional<ProcessAudioChange> change;
  for (const StreamDescription& stream : streams) {
    const bool runsNow = now[stream.index];
    const auto before = running_.find(stream.index);
    const bool ranBefore = before != running_.end() && before->second;
    if (runsNow == ranBefore) continue;
    if (runsNow && stream.direction == StreamDirection::capture) {
      change = ProcessAudioChange::captureStarted;
    } else if (!change) {
      change = ProcessAudioChange::other;
    }
  }
  for (const auto& [index, ran] : running_) {
    if (ran && !now.contains(index) && !change) change = ProcessAudioChange::other;
  }
  running_ = std::move(now);
  return change;
}

void StreamActivityTracker::prime(const std::vector<StreamDescription>& streams,
                                  const OwnStreams& own) {
  running_ = runningOf(streams, own);
}

}  // namespace corvena::audio::pulse
