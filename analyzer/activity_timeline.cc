/*
 * Turns a forward-only stream of per-frame activities into segments, with hysteresis so that a
 * short flicker does not split a run. Push and PushUnknownRange advance nextFrame_; known activity
 * stays in an open run from runStart_ until a confirmed change, unknown audio or Finish moves it
 * into segments_ through Append. CloseAt followed by ResetAt ends a run and starts the next one in
 * silence. DrainConfirmed can be called between pushes, since only the last segment can still
 * grow.
 */
#include "analyzer/activity_timeline.h"

#include <array>
#include <limits>

namespace corvena::activity {
namespace {

constexpr std::array<std::string_view, 8> kUnknownReasons = {
    "system_unavailable", "microphone_unavailable",
    "frame_gap",          "aec_warmup",
    "aec_failed",         "vad_failed",
    "partial_tail",       "analyzer_interrupted",
};

constexpr std::uint64_t kFrameLength = kAnalysisFrameSamples;

}  // namespace

bool IsUnknownReason(std::string_view reason) {
  for (const std::string_view known : kUnknownReasons) {
    if (reason == known) return true;
  }
  return false;
}

bool reasonFitsActivity(Activity activity, std::string_view reason) {
  return activity == Activity::unknown ? IsUnknownReason(reason) : reason.empty();
}

void ActivityTimeline::Append(std::uint64_t start, std::uint64_t end, Activity activity,
                              std::string_view reason) {
  // Callers rely on empty ranges being dropped, for example when a run closes at the frame where
  // it began.
  if (start >= end) return;
  if (!segments_.empty()) {
    ActivitySegment& last = segments_.back();
    if (last.endFrame == start && last.activity == activity && last.reason == reason) {
      last.endFrame = end;
      return;
    }
  }
  segments_.push_back(ActivitySegment{start, end, activity, std::string(reason)});
}

void ActivityTimeline::CloseAt(std::uint64_t frame) {
  // Frames of an unconfirmed candidate close under current_: two speech frames before a gap in
  // silence stay silence.
  Append(runStart_, frame, current_, {});
  candidateCount_ = 0;
}

void ActivityTimeline::ResetAt(std::uint64_t frame) {
  runStart_ = frame;
  current_ = Activity::silence;
  candidate_ = Activity::silence;
  candidateCount_ = 0;
  needsReset_ = false;
}

bool ActivityTimeline::Push(std::uint64_t f, Activity activity, std::string_view reason) {
  if (finished_ || f < nextFrame_) return false;
  // Keeps f + kFrameLength from wrapping, which would move nextFrame_ backwards.
  if (f > std::numeric_limits<std::uint64_t>::max() - kFrameLength) return false;
  if (!reasonFitsActivity(activity, reason)) return false;
  if (needsReset_ || f != nextFrame_) {
    CloseAt(nextFrame_);
    if (nextFrame_ < f) Append(nextFrame_, f, Activity::unknown, "frame_gap");
    ResetAt(f);
  }
  nextFrame_ = f + kFrameLength;
  if (activity == Activity::unknown) {
    CloseAt(f);
    Append(f, f + kFrameLength, Activity::unknown, reason);
    ResetAt(f + kFrameLength);
    return true;
  }
  if (activity == current_) {
    candidateCount_ = 0;
    return true;
  }
  // A zero count means candidateStart_ is left over from an earlier candidate, so it is taken anew
  // even if the activity matches.
  if (activity != candidate_ || candidateCount_ == 0) {
    candidate_ = activity;
    candidateStart_ = f;
    candidateCount_ = 1;
  } else {
    ++candidateCount_;
  }
  const std::uint32_t threshold =
      candidate_ == Activity::silence ? kSilenceThreshold : kSpeechThreshold;
  if (candidateCount_ >= threshold) {
    // The change is dated back to the candidate's first frame. With 320-sample frames, silence
    // from 0 and speech at 640, 960 and 1280 gives silence [0, 640) and a speech run starting at
    // 640.
    Append(runStart_, candidateStart_, current_, {});
    current_ = candidate_;
    runStart_ = candidateStart_;
    candidateCount_ = 0;
  }
  return true;
}

bool ActivityTimeline::PushUnknownRange(std::uint64_t start, std::uint64_t end,
                                        std::string_view reason) {
  if (finished_ || start < nextFrame_ || start >= end || !IsUnknownReason(reason)) return false;
  CloseAt(nextFrame_);
  if (nextFrame_ < start) Append(nextFrame_, start, Activity::unknown, "frame_gap");
  Append(start, end, Activity::unknown, reason);
  nextFrame_ = end;
  ResetAt(end);
  return true;
}

std::vector<ActivitySegment> ActivityTimeline::DrainConfirmed(bool final) {
  const std::uint64_t count = segments_.size();
  // The last segment is held back until the final call because Append may still extend it.
  const std::uint64_t limit = final ? count : (count == 0 ? 0 : count - 1);
  if (drainedCount_ >= limit) return {};
  std::vector<ActivitySegment> drained(
      segments_.begin() + static_cast<std::ptrdiff_t>(drainedCount_),
      segments_.begin() + static_cast<std::ptrdiff_t>(limit));
  drainedCount_ = limit;
  return drained;
}

std::vector<ActivitySegment> ActivityTimeline::Finish(std::uint64_t durationFrames) {
  // An empty result means refusal, or a timeline of zero length.
  if (finished_ || durationFrames < nextFrame_) return {};
  CloseAt(nextFrame_);
  if (nextFrame_ < durationFrames) {
    Append(nextFrame_, durationFrames, Activity::unknown, "partial_tail");
  }
  finished_ = true;
  return segments_;
}

}  // namespace corvena::activity
