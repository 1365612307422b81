#pragma once
// What the recorder makes of an analysis that did not finish cleanly, so the host always gets
// a timeline covering the whole recording: the part never analysed is one unknown segment with
// the reason "analyzer_interrupted". Preview runs close the collected segments and publish
// them in batches; file runs rebuild the activity file from the analyzer's lines file.

#include "common/event.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

inline constexpr size_t kPreviewBatchSegments = 128;

// The segment from `startFrame` to the end of the session.
Event interruptedTail(uint64_t startFrame, uint64_t durationFrames);

// The value of `key` in `object` when it is an unsigned integer.
std::optional<uint64_t> unsignedField(const Event& object, const char* key);

// A preview run as the bridge saw it once the analyzer's output had ended.
struct PreviewRun {
  std::vector<Event> segments;
  std::optional<Event> summary;  // the final document line
  bool streamFailed = false;     // the output broke a rule; nothing of it is used
  bool writeFailed = false;      // the bridge stopped feeding the analyzer
  bool exitedCleanly = false;    // the analyzer has ended with status 0
};

// What a preview run publishes.
struct PreviewCompletion {
  std::vector<Event> segments;  // closed with the interrupted tail where needed
  Event result;                 // "activityPreview" and "activityComplete" for "done"
};

// Nothing when the output cannot be trusted: it broke a rule, or it runs past the session.
std::optional<PreviewCompletion> completePreview(PreviewRun run, uint64_t durationFrames,
                                                 uint64_t droppedFrames);

// The "activityPreviewBatch" events carrying `segments`, 128 to an event, in order.
std::vector<Event> previewBatchEvents(const std::string& audioPath,
                                      const std::vector<Event>& segments);

// The analyzer's line file and temporary document for a final activity file.
std::string activityLinesPath(const std::string& activityPath);
std::string activityTempDocumentPath(const std::string& activityPath);

// Rebuilds the activity document at `activityPath` from the longest valid prefix of the
// analyzer's lines file, closed with the interrupted tail, writes it atomically and removes the
// lines file. Nothing when the document could not be written; the lines file then stays.
std::optional<Event> recoverActivityDocument(const std::string& activityPath,
                                             uint64_t durationFrames, uint64_t droppedFrames);

}  // namespace corvena::recorder
