/*
 * Writes segments twice: as JSON lines while the analysis runs, then as one checked summary
 * document. AppendConfirmed feeds the lines stream and Finalize ends it, so all appends must come
 * first. A failed open, write or flush sets failed_, after which neither method publishes anything
 * more. In file mode the document appears under its final name only once complete, and the lines
 * file is removed only after that, so a failed run leaves the lines behind.
 */
#include "analyzer/activity_writer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

namespace corvena::activity {
namespace {

std::uint64_t steadyNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct ReasonStats {
  std::uint64_t frames = 0;
  std::uint64_t segmentCount = 0;
};

// Writes pieces until the first failure; later pieces are skipped.
class DocumentSink {
 public:
  explicit DocumentSink(std::FILE* file) : file_(file) {}
  void write(std::string_view text) {
    if (!ok_) return;
    // A short write counts as failure, so ok() at the end answers for every piece.
    ok_ = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* file_;
  bool ok_ = true;
};

}  // namespace

std::string segmentJson(const ActivitySegment& segment) {
  std::string json = "{\"startFrame\":" + std::to_string(segment.startFrame) +
                     ",\"endFrame\":" + std::to_string(segment.endFrame) + ",\"activity\":\"" +
                     ActivityName(segment.activity) + "\"";
  // The reason goes in unescaped; AppendConfirmed and Finalize first check it against the fixed
  // list of plain words.
  if (segment.activity == Activity::unknown) json += ",\"reason\":\"" + segment.reason + "\"";
  json += '}';
  return json;
}

std::string unknownRatioText(std::uint64_t unknownFrames, std::uint64_t durationFrames) {
  // Zero over zero would print as a NaN, which is not valid JSON.
  if (durationFrames == 0) return "0";
  char text[64];
  // 17 significant digits let a reader recover the exact double; 320 of 1280 frames prints as
  // 0.25.
  std::snprintf(text, sizeof text, "%.17g",
                static_cast<double>(unknownFrames) / static_cast<double>(durationFrames));
  return text;
}

// A final path of "x.activity.json" gives the lines file "x.activity.jsonl.tmp". A failed open is
// not reported here: it sets failed_, and the first append or Finalize returns false.
ActivityWriter::ActivityWriter(std::string finalPath, std::FILE* standardOutput,
                               MonotonicNanos clock)
    : finalPath_(std::move(finalPath)),
      linesPath_(finalPath_ + "l.tmp"),
      standardOutput_(standardOutput),
      clock_(clock ? std::move(clock) : MonotonicNanos(steadyNanos)) {
  output_ = fileMode() ? std::fopen(linesPath_.c_str(), "wb") : standardOutput_;
  lastFlushNanos_ = clock_();
  failed_ = output_ == nullptr;
}

ActivityWriter::~ActivityWriter() {
  // Standard output belongs to the caller and is not closed. Finalize nulls output_, so the lines
  // file is not closed twice.
  if (fileMode() && output_ != nullptr) std::fclose(output_);
}

bool ActivityWriter::AppendConfirmed(const ActivitySegment& segment) {
  if (failed_ || output_ == nullptr) return false;
  // A rejected segment writes nothing and leaves failed_ unset, so later segments can still be
  // appended.
  if (segment.startFrame >= segment.endFrame) return false;
  if (!reasonFitsActivity(segment.activity, segment.reason)) return false;
  std::string line = segmentJson(segment);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), output_) != line.size()) {
    failed_ = true;
    return false;
  }
  const std::uint64_t now = clock_();
  // Standard output is flushed after each line, the lines file at most once a second. The interval
  // is checked only on an append, so a line can stay buffered through a long quiet stretch.
  if (!fileMode() || now - lastFlushNanos_ >= kFlushIntervalNanos) {
    if (std::fflush(output_) != 0) {
      failed_ = true;
      return false;
    }
    lastFlushNanos_ = now;
  }
  return true;
}

bool ActivityWriter::Finalize(std::uint64_t durationFrames,
                              const std::vector<ActivitySegment>& segments, bool partial,
                              std::uint64_t droppedFrames) {
  if (fileMode() && output_ != nullptr) {
    // Closing writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(output_) != 0) failed_ = true;
  }
  output_ = nullptr;
  if (failed_) return false;

  std::uint64_t unknownFrames = 0;
  std::map<std::string, ReasonStats> byReason;  // ascending byte order of the reason
  std::uint64_t cursor = 0;
  for (const ActivitySegment& segment : segments) {
    // Segments must start at 0 and join without gaps or overlaps; with the check after the loop
    // they cover exactly durationFrames. An empty list passes only for a duration of 0.
    if (segment.startFrame != cursor || segment.endFrame <= segment.startFrame) return false;
    if (!reasonFitsActivity(segment.activity, segment.reason)) return false;
    if (segment.activity == Activity::unknown) {
      const std::uint64_t length = segment.endFrame - segment.startFrame;
      unknownFrames += length;
      ReasonStats& stats = byReason[segment.reason];
      stats.frames += length;
      stats.segmentCount += 1;
    }
    cursor = segment.endFrame;
  }
  if (cursor != durationFrames) return false;

  const std::string temporary = temporaryPath();
  std::FILE* document = fileMode() ? std::fopen(temporary.c_str(), "wb") : standardOutput_;
  if (document == nullptr) return false;

  DocumentSink sink(document);
  sink.write("{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":" +
             std::to_string(durationFrames) +
             ",\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
             "\"partial\":" +
             (partial ? "true" : "false") + ",\"droppedFrames\":" + std::to_string(droppedFrames) +
             ",\"unknownSummary\":{\"totalFrames\":" + std::to_string(unknownFrames) +
             ",\"ratio\":" + unknownRatioText(unknownFrames, durationFrames) + ",\"byReason\":{");
  bool first = true;
  for (const auto& [reason, stats] : byReason) {
    sink.write((first ? "\"" : ",\"") + reason + "\":{\"frames\":" + std::to_string(stats.frames) +
               ",\"segmentCount\":" + std::to_string(stats.segmentCount) + "}");
    first = false;
  }
  // Closes byReason, unknownSummary and analysis.
  sink.write("}}},\"segments\":[");
  // In standard-output mode the segments have already gone out as lines, so the array stays empty.
  if (fileMode()) {
    first = true;
    for (const ActivitySegment& segment : segments) {
      if (!first) sink.write(",");
      sink.write(segmentJson(segment));
      first = false;
    }
  }
  sink.write("]}\n");
  bool ok = sink.ok() && std::fflush(document) == 0;
  if (!fileMode()) return ok;

  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete document. fsync sees only what fflush has already handed to the kernel.
  if (ok) ok = ::fsync(::fileno(document)) == 0;
  if (std::fclose(document) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), finalPath_.c_str()) == 0) {
    std::remove(linesPath_.c_str());
    return true;
  }
  std::remove(temporary.c_str());
  return false;
}

}  // namespace corvena::activity
