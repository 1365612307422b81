#pragma once
// The analyzer's standard output in the preview modes: JSON lines, one per confirmed segment,
// then one final document. The segments must tile the timeline from frame 0; a single line
// that breaks a rule makes the whole stream untrustworthy, and the rest is only drained.

#include "common/event.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvena::recorder {

// Not thread-safe: the bridge's output reader feeds it under the bridge's output lock.
class PreviewStream {
 public:
  static constexpr size_t maximumLineBytes = 8'192;
  static constexpr size_t maximumSegments = 100'000;

  // Bytes as read from the pipe; complete lines are handled at once.
  void append(std::string_view bytes);
  // The output ended; a last line without its line feed breaks the rules.
  void end();
  // Reading the output failed.
  void fail() { failed_ = true; }

  bool failed() const { return failed_; }
  const std::vector<Event>& segments() const { return segments_; }
  const std::optional<Event>& summary() const { return summary_; }

 private:
  void handleLine(std::string_view line);
  bool acceptsSegment(const Event& segment) const;

  std::string buffer_;  // bytes after the last line feed
  std::vector<Event> segments_;
  std::optional<Event> summary_;
  bool failed_ = false;
};

}  // namespace corvena::recorder
