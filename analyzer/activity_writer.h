// Publishes the timeline: one JSON line per confirmed segment (to the lines file beside the
// final file, or to standard output) and, at the end, the summary document (through a
// temporary file, fsync and a rename in file mode). Byte formats are fixed and written by
// hand. Single-threaded: used only by the driver's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "analyzer/activity_timeline.h"

namespace corvena::activity {

// {"startFrame":S,"endFrame":E,"activity":"A"[,"reason":"R"]} without a newline.
std::string segmentJson(const ActivitySegment& segment);

// The document's "ratio": U / D printed with "%.17g", 0 when D is 0.
std::string unknownRatioText(std::uint64_t unknownFrames, std::uint64_t durationFrames);

class ActivityWriter {
 public:
  using MonotonicNanos = std::function<std::uint64_t()>;

  // An empty path selects standard-output mode, where lines and the document go to
  // `standardOutput`. The clock decides when the lines file is flushed.
  explicit ActivityWriter(std::string finalPath, std::FILE* standardOutput = stdout,
                          MonotonicNanos clock = {});
  ~ActivityWriter();
  ActivityWriter(const ActivityWriter&) = delete;
  ActivityWriter& operator=(const ActivityWriter&) = delete;

  bool AppendConfirmed(const ActivitySegment& segment);
  bool Finalize(std::uint64_t durationFrames, const std::vector<ActivitySegment>& segments,
                bool partial, std::uint64_t droppedFrames);

  const std::string& linesPath() const { return linesPath_; }
  std::string temporaryPath() const { return finalPath_ + ".tmp"; }

 private:
  static constexpr std::uint64_t kFlushIntervalNanos = 1'000'000'000;

  bool fileMode() const { return !finalPath_.empty(); }

  std::string finalPath_;
  std::string linesPath_;
  std::FILE* standardOutput_;
  MonotonicNanos clock_;
  std::FILE* output_ = nullptr;
  std::uint64_t lastFlushNanos_ = 0;
  bool failed_ = false;
};

}  // namespace corvena::activity
