// Turns chunks of any length into 20 ms analysis frames of both sources, reports the spans
// that cannot be analysed (gaps, the unanalysed tail) and refuses chunks out of order.
// Single-threaded: used only by the driver's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/frame_format.h"

namespace corvena::activity {

inline constexpr std::uint32_t kAnalysisFrameSamples = 320;

struct AnalysisFrame {
  std::uint64_t startFrame = 0;
  std::array<std::int16_t, kAnalysisFrameSamples> microphone{};
  std::array<std::int16_t, kAnalysisFrameSamples> system{};
  // The echo canceller's far end for this frame: the system audio of the same span as the
  // reblocker builds it, later system audio once the driver's look-ahead has set it.
  std::array<std::int16_t, kAnalysisFrameSamples> echoReference{};
  bool microphoneAvailable = false;
  bool systemAvailable = false;
  bool afterGap = false;
  bool systemSourceChanged = false;  // the system audio's capture changed within the frame
};

struct UnknownRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string reason;

  bool operator==(const UnknownRange&) const = default;
};

struct FrameBatch {
  std::vector<AnalysisFrame> frames;
  std::vector<UnknownRange> unknown;
  bool ok = true;
};

class FrameReblocker {
 public:
  FrameBatch Push(const SourceChunk& chunk);
  FrameBatch Finish(std::uint64_t durationFrames);

 private:
  static void AddUnknown(FrameBatch& batch, std::uint64_t start, std::uint64_t end,
                         const char* reason);
  void FlushPartial(FrameBatch& batch, const char* reason);

  std::uint64_t nextFrame_ = 0;
  std::uint64_t pendingStart_ = 0;
  std::uint32_t pendingCount_ = 0;
  std::array<std::int16_t, kAnalysisFrameSamples> pendingMicrophone_{};
  std::array<std::int16_t, kAnalysisFrameSamples> pendingSystem_{};
  bool pendingMicrophoneAvailable_ = true;
  bool pendingSystemAvailable_ = true;
  bool pendingSystemSourceChanged_ = false;
  bool gap_ = false;
  bool finished_ = false;
};

}  // namespace corvena::activity
