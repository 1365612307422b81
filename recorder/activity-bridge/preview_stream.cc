/*
 * Cuts the analyzer's output into lines and collects the segments and the one summary document
 * that closes them. Pieces of any size go to append, and end follows the last one. A broken rule
 * sets failed_, after which further lines are skipped unparsed.
 */
#include "recorder/activity-bridge/preview_stream.h"

#include "recorder/activity-bridge/partial_recovery.h"

namespace corvena::recorder {

void PreviewStream::append(std::string_view bytes) {
  buffer_.append(bytes);
  size_t lineStart = 0;
  for (size_t feed; (feed = buffer_.find('\n', lineStart)) != std::string::npos;
       lineStart = feed + 1) {
    if (!failed_) handleLine(std::string_view(buffer_).substr(lineStart, feed - lineStart));
  }
  buffer_.erase(0, lineStart);
  // What remains is an unfinished line; the limit keeps output without line feeds from growing the
  // buffer endlessly.
  if (buffer_.size() > maximumLineBytes) {
    failed_ = true;
    buffer_.clear();
  }
}

void PreviewStream::end() {
  // Leftover bytes mean the last line was cut off.
  if (!buffer_.empty()) failed_ = true;
  buffer_.clear();
}

void PreviewStream::handleLine(std::string_view line) {
  if (line.size() > maximumLineBytes) {
    failed_ = true;
    return;
  }
  Event object = Event::parse(line, nullptr, false);
  if (!object.is_object()) {
    failed_ = true;
  } else if (object.contains("schemaVersion")) {
    if (summary_) {
      failed_ = true;
    } else {
      summary_ = std::move(object);
    }
  } else if (acceptsSegment(object)) {
    segments_.push_back(std::move(object));
  } else {
    failed_ = true;
  }
}

// After a segment ending at 640, one starting at 700 is refused, as is any segment after the
// summary.
bool PreviewStream::acceptsSegment(const Event& segment) const {
  const auto start = unsignedField(segment, "startFrame");
  const auto end = unsignedField(segment, "endFrame");
  const uint64_t lastEnd =
      segments_.empty() ? 0 : unsignedField(segments_.back(), "endFrame").value_or(0);
  return !summary_ && segments_.size() < maximumSegments && start && end && *start == lastEnd &&
         *end > *start;
}

}  // namespace corvena::recorder
