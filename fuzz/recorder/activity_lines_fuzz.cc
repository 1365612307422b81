// Arbitrary bytes as the lines file an interrupted analyzer leaves behind, rebuilt into the
// activity document. The first eight input bytes give the session's duration and dropped
// frames (little-endian 32-bit each), the rest is the file. For every input the rebuilt
// document is written, covers the whole session with valid segments, counts its unknown
// frames, is what the activity file holds, and the lines file is gone.

#include "analyzer/activity_timeline.h"
#include "fuzz/scratch_directory.h"
#include "recorder/activity-bridge/partial_recovery.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using namespace corvena;
namespace fs = std::filesystem;

uint32_t littleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// Segments from 0 to the duration, each a known activity, a reason exactly on unknown ones;
// returns the unknown frames.
uint64_t checkSegments(const Event& segments, uint64_t durationFrames) {
  static const std::set<std::string> activities = {"silence", "microphone", "system_audio", "both",
                                                   "unknown"};
  require(segments.is_array());
  uint64_t cursor = 0;
  uint64_t unknownFrames = 0;
  for (const auto& segment : segments) {
    const auto start = recorder::unsignedField(segment, "startFrame");
    const auto end = recorder::unsignedField(segment, "endFrame");
    require(start && end && *start == cursor && *end > *start);
    const auto activity = segment.find("activity");
    require(activity != segment.end() && activity->is_string() &&
            activities.count(activity->get<std::string>()) != 0);
    const auto reason = segment.find("reason");
    if (*activity == "unknown") {
      require(reason != segment.end() && reason->is_string() &&
              activity::IsUnknownReason(reason->get<std::string>()));
      unknownFrames += *end - *start;
    } else {
      require(reason == segment.end());
    }
    cursor = *end;
  }
  require(cursor == durationFrames);
  return unknownFrames;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint64_t durationFrames = littleEndian32(data);
  const uint64_t droppedFrames = littleEndian32(data + 4);
  const std::string activityPath =
      (fuzzing::scratchDirectory("activity-lines-fuzz") / "session.activity.json").string();
  const std::string linesPath = recorder::activityLinesPath(activityPath);
  std::ofstream(linesPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(data + 8), static_cast<std::streamsize>(size - 8));

  const auto document =
      recorder::recoverActivityDocument(activityPath, durationFrames, droppedFrames);
  require(document.has_value());
  require(!fs::exists(linesPath));
  require(recorder::unsignedField(*document, "durationFrames") == durationFrames);
  const Event analysis = document->value("analysis", Event::object());
  require(analysis.value("partial", false) &&
          analysis.value("reason", "") == "analyzer_interrupted" &&
          recorder::unsignedField(analysis, "droppedFrames") == droppedFrames);
  const uint64_t unknownFrames =
      checkSegments(document->value("segments", Event()), durationFrames);
  require(recorder::unsignedField(analysis.value("unknownSummary", Event::object()),
                                  "totalFrames") == unknownFrames);
  // The activity file holds the same timeline.
  const Event written = Event::parse(readFile(activityPath), nullptr, false);
  require(written.is_object() &&
          recorder::unsignedField(written, "durationFrames") == durationFrames);
  require(checkSegments(written.value("segments", Event()), durationFrames) == unknownFrames);
  fs::remove(activityPath);
  return 0;
}
