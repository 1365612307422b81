/*
 * Turns what an analyzer run left behind into segments that follow one another from frame 0 to the
 * end of the session. Preview runs pass segments already collected in memory through
 * completePreview, and previewBatchEvents then splits the result into events. File runs go through
 * recoverActivityDocument, which reads the lines file back, keeps its valid prefix and writes a
 * new document. Both paths close a short timeline with interruptedTail, and nothing is remembered
 * between calls.
 */
#include "recorder/activity-bridge/partial_recovery.h"

#include "analyzer/activity_timeline.h"
#include "recorder/output/session_files.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace corvena::recorder {

namespace {

constexpr const char* kInterruptedReason = "analyzer_interrupted";

// Compares against the names ActivityName gives, so spelling is decided in one place. An activity
// missing from this list is refused, and recovery then stops at the first line that uses it.
bool isActivityName(const std::string& name) {
  using activity::Activity;
  for (const auto a : {Activity::silence, Activity::microphone, Activity::system_audio,
                       Activity::both, Activity::unknown}) {
    if (name == activity::ActivityName(a)) return true;
  }
  return false;
}

// Counts on the segments being in time order, since only the last is read. The 0 for an empty list
// makes a tail started here cover the whole session.
uint64_t lastEndFrame(const std::vector<Event>& segments) {
  if (segments.empty()) return 0;
  return unsignedField(segments.back(), "endFrame").value_or(0);
}

// The whole file as text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> readUtf8File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  try {
    // Strict serialisation refuses a string that is not valid UTF-8.
    [[maybe_unused]] const auto checked =
        Event(text).dump(-1, ' ', false, Event::error_handler_t::strict);
  } catch (const Event::exception&) {
    // One bad byte drops the whole text, not just its line; recoverActivityDocument then goes on
    // as if the file were empty.
    return std::nullopt;
  }
  return text;
}

// A line the analyzer wrote in full that continues the timeline at `cursor` within the session.
std::optional<Event> continuingSegment(const std::string& line, uint64_t cursor,
                                       uint64_t durationFrames) {
  // With exceptions off, a malformed or cut-off line parses to a discarded value, which is not an
  // object and so fails the next check.
  const Event segment = Event::parse(line, nullptr, false);
  if (!segment.is_object()) return std::nullopt;
  const auto start = unsignedField(segment, "startFrame");
  const auto end = unsignedField(segment, "endFrame");
  const auto activity = segment.find("activity");
  if (!start || !end || activity == segment.end() || !activity->is_string()) return std::nullopt;
  // With cursor 320 and a session of 960 frames, 320 to 640 is accepted; 640 to 960 leaves a gap,
  // 320 to 320 is empty and 320 to 1280 runs past the end.
  if (*start != cursor || *end <= *start || *end > durationFrames) return std::nullopt;
  const auto& name = activity->get_ref<const std::string&>();
  if (!isActivityName(name)) return std::nullopt;
  const auto reason = segment.find("reason");
  // A reason is required on unknown segments and refused on others. unknownSummary relies on this
  // and reads the reason without checking it.
  if (name == "unknown") {
    if (reason == segment.end() || !reason->is_string() ||
        !activity::IsUnknownReason(reason->get_ref<const std::string&>())) {
      return std::nullopt;
    }
  } else if (reason != segment.end()) {
    return std::nullopt;
  }
  return segment;
}

// The kept prefix of the lines file: reading ends at the first line that does not continue.
std::vector<Event> keptSegments(const std::string& text, uint64_t durationFrames) {
  std::vector<Event> segments;
  uint64_t cursor = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto segment = continuingSegment(line, cursor, durationFrames);
    if (!segment) break;
    // Must be read before the move below takes the segment's contents. continuingSegment has
    // already established that the field is present.
    cursor = *unsignedField(*segment, "endFrame");
    segments.push_back(std::move(*segment));
  }
  return segments;
}

// Expects the tail to be in the list already, so that unanalysed frames are counted. Two segments
// of 320 frames with the same reason in a session of 1280 give totalFrames 640, ratio 0.5 and one
// byReason entry with segmentCount 2.
Event unknownSummary(const std::vector<Event>& segments, uint64_t durationFrames) {
  struct ReasonTotal {
    uint64_t frames = 0;
    uint64_t segmentCount = 0;
  };
  std::map<std::string, ReasonTotal> byReason;
  uint64_t total = 0;
  for (const auto& segment : segments) {
    if (segment["activity"] != "unknown") continue;
    const uint64_t length =
        *unsignedField(segment, "endFrame") - *unsignedField(segment, "startFrame");
    auto& reason = byReason[segment["reason"].get<std::string>()];
    reason.frames += length;
    reason.segmentCount += 1;
    total += length;
  }
  Event reasons = Event::object();
  for (const auto& [name, t] : byReason) {
    reasons[name] = {{"frames", t.frames}, {"segmentCount", t.segmentCount}};
  }
  // An empty session would otherwise divide 0 by 0, and JSON has no way to write the resulting
  // NaN.
  const double ratio =
      durationFrames == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(durationFrames);
  return {{"totalFrames", total}, {"ratio", ratio}, {"byReason", std::move(reasons)}};
}

Event recoveredDocument(std::vector<Event> segments, uint64_t durationFrames,
                        uint64_t droppedFrames) {
  // Built before the return statement, because the summary reads the segments that are moved away
  // there. The document is marked partial even when the kept lines reach the end of the session.
  Event analysis{{"aec", "webrtc_aec3"},
                 {"vad", "libfvad"},
                 {"realtime", true},
                 {"partial", true},
                 {"droppedFrames", droppedFrames},
                 {"reason", kInterruptedReason},
                 {"unknownSummary", unknownSummary(segments, durationFrames)}};
  return {{"schemaVersion", 1},
          {"sampleRate", 16'000},
          {"frameSamples", 320},
          {"durationFrames", durationFrames},
          {"analysis", std::move(analysis)},
          {"segments", std::move(segments)}};
}

// A missing or wrongly typed durationFrames yields an empty optional, which never equals the
// expected number.
bool isCleanFinalDocument(const std::optional<Event>& summary, uint64_t durationFrames) {
  return summary && summary->is_object() && !summary->empty() &&
         unsignedField(*summary, "durationFrames") == durationFrames;
}

// Needs an explicit false: a missing or non-boolean "partial" counts as not reported, and the
// preview is then not complete.
bool reportsNotPartial(const std::optional<Event>& summary) {
  if (!summary) return false;
  const auto analysis = summary->find("analysis");
  if (analysis == summary->end() || !analysis->is_object()) return false;
  const auto partial = analysis->find("partial");
  return partial != analysis->end() && partial->is_boolean() && !partial->get<bool>();
}

}  // namespace

// Callers check that startFrame is below durationFrames first; otherwise the segment would be
// empty or reversed.
Event interruptedTail(uint64_t startFrame, uint64_t durationFrames) {
  return {{"startFrame", startFrame},
          {"endFrame", durationFrames},
          {"activity", "unknown"},
          {"reason", kInterruptedReason}};
}

// A parsed -1 or 640.0 gives nothing, as does a missing key or an object that is not one.
std::optional<uint64_t> unsignedField(const Event& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto value = object.find(key);
  if (value == object.end() || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

std::optional<PreviewCompletion> completePreview(PreviewRun run, uint64_t durationFrames,
                                                 uint64_t droppedFrames) {
  if (run.streamFailed) return std::nullopt;
  // Only the final end is examined here; that the segments join without gaps is checked as they
  // arrive, in PreviewStream::acceptsSegment.
  const uint64_t lastEnd = lastEndFrame(run.segments);
  if (lastEnd > durationFrames) return std::nullopt;

  const bool candidate = !run.writeFailed && run.exitedCleanly &&
                         isCleanFinalDocument(run.summary, durationFrames) &&
                         lastEnd == durationFrames;
  // Segments ending at 640 in a session of 960 gain an unknown one from 640 to 960. If they
  // already reach the end, none is added, even after an unclean exit.
  if (!candidate && lastEnd < durationFrames) {
    run.segments.push_back(interruptedTail(lastEnd, durationFrames));
  }
  Event preview{{"schemaVersion", 1},
                {"sampleRate", 16'000},
                {"durationFrames", durationFrames},
                {"segmentCount", run.segments.size()}};
  // Dropped frames make the result incomplete even when the analyzer itself ended well.
  Event result{
      {"activityPreview", std::move(preview)},
      {"activityComplete", candidate && droppedFrames == 0 && reportsNotPartial(run.summary)}};
  return PreviewCompletion{std::move(run.segments), std::move(result)};
}

// 300 segments become three events with batchIndex 0, 1 and 2, holding 128, 128 and 44 segments.
// An empty list gives no events.
std::vector<Event> previewBatchEvents(const std::string& audioPath,
                                      const std::vector<Event>& segments) {
  std::vector<Event> batches;
  for (size_t first = 0; first < segments.size(); first += kPreviewBatchSegments) {
    const size_t last = std::min(first + kPreviewBatchSegments, segments.size());
    Event batch = makeEvent("activityPreviewBatch");
    batch["path"] = audioPath;
    batch["batchIndex"] = batches.size();
    batch["segments"] = std::vector<Event>(segments.begin() + static_cast<std::ptrdiff_t>(first),
                                           segments.begin() + static_cast<std::ptrdiff_t>(last));
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The suffix joins the extension: "a.activity.json" becomes "a.activity.jsonl.tmp".
std::string activityLinesPath(const std::string& activityPath) {
  return activityPath + "l.tmp";
}

std::string activityTempDocumentPath(const std::string& activityPath) {
  return activityPath + ".tmp";
}

std::optional<Event> recoverActivityDocument(const std::string& activityPath,
                                             uint64_t durationFrames, uint64_t droppedFrames) {
  const std::string linesPath = activityLinesPath(activityPath);
  const auto text = readUtf8File(linesPath);
  // A missing or unreadable lines file is not a failure: the document then holds a single unknown
  // segment, or none for a session of zero frames.
  auto segments = text ? keptSegments(*text, durationFrames) : std::vector<Event>{};
  const uint64_t cursor = lastEndFrame(segments);
  if (cursor < durationFrames) segments.push_back(interruptedTail(cursor, durationFrames));

  Event document = recoveredDocument(std::move(segments), durationFrames, droppedFrames);
  std::string bytes;
  try {
    bytes = document.dump(-1, ' ', false, Event::error_handler_t::strict) + "\n";
  } catch (const Event::exception&) {
    return std::nullopt;
  }
  // The lines file is the only source for the rebuild, so it is removed only once the document has
  // been written.
  if (!writeFileAtomically(activityPath, bytes)) return std::nullopt;
  removeFileQuietly(linesPath);
  return document;
}

}  // namespace corvena::recorder
