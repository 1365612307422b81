// Smooths per-frame decisions and unknown ranges into segments that cover the timeline from
// frame 0 without holes; hands out segments once they can no longer change.
// Single-threaded: used only by the driver's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/speech_classifier.h"

namespace corvena::activity {

struct ActivitySegment {
  std::uint64_t startFrame = 0;
  std::uint64_t endFrame = 0;  // exclusive, greater than startFrame
  Activity activity = Activity::silence;
  std::string reason;  // empty unless unknown

  bool operator==(const ActivitySegment&) const = default;
};

// True for exactly the eight unknown reasons of the activity format.
bool IsUnknownReason(std::string_view reason);

// The reason is valid for unknown and empty for every other activity.
bool reasonFitsActivity(Activity activity, std::string_view reason);

class ActivityTimeline {
 public:
  static constexpr std::uint32_t kSpeechThreshold = 3;
  static constexpr std::uint32_t kSilenceThreshold = 10;

  bool Push(std::uint64_t startFrame, Activity activity, std::string_view reason);
  bool PushUnknownRange(std::uint64_t start, std::uint64_t end, std::string_view reason);
  std::vector<ActivitySegment> DrainConfirmed(bool final);
  std::vector<ActivitySegment> Finish(std::uint64_t durationFrames);
  void ResetAnalysisState() { needsReset_ = true; }

 private:
  void Append(std::uint64_t start, std::uint64_t end, Activity activity, std::string_view reason);
  void CloseAt(std::uint64_t frame);
  void ResetAt(std::uint64_t frame);

  std::vector<ActivitySegment> segments_;
  std::uint64_t nextFrame_ = 0;
  std::uint64_t runStart_ = 0;
  Activity current_ = Activity::silence;
  Activity candidate_ = Activity::silence;
  std::uint64_t candidateStart_ = 0;
  std::uint32_t candidateCount_ = 0;
  bool needsReset_ = false;
  bool finished_ = false;
  std::uint64_t drainedCount_ = 0;
};

}  // namespace corvena::activity
