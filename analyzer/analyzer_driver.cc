/*
 * Runs the whole analysis as one blocking loop: read a header, learn the message length from it,
 * read the rest, decode. Chunks go through the reblocker, the look-ahead, the classifier and the
 * timeline, and confirmed segments reach the writer after each batch. The finish message drains
 * these stages in the same order and then publishes the document. Any failure ends the run with
 * its own status and without Finalize being tried again, so an input that stops early yields no
 * document.
 */
#include "analyzer/analyzer_driver.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "analyzer/activity_timeline.h"
#include "analyzer/activity_writer.h"
#include "analyzer/echo_reference_lookahead.h"
#include "analyzer/frame_format.h"
#include "analyzer/frame_reblocker.h"

namespace corvena::activity {
namespace {

constexpr const char* kUsageLine =
    "usage: corvena-activity-analyzer (--activity-path ABSOLUTE.activity.json | "
    "--activity-stdout)\n";
constexpr std::string_view kActivitySuffix = ".activity.json";

int Fail(const AnalyzerIo& io, int status, const char* line) {
  if (line != nullptr) {
    std::fputs(line, io.err);
    std::fflush(io.err);
  }
  return status;
}

// The reader may deliver fewer bytes than asked, as pipes do, so this loops until the buffer is
// full. False means the input ended or failed first, even if some bytes arrived.
bool ReadExact(const AnalyzerIo& io, std::uint8_t* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t got = io.read(buffer + done, length - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

// DrainConfirmed marks the segments as handed out before they are written, so a failed write
// cannot be retried; callers end the run.
bool AppendConfirmed(ActivityTimeline& timeline, ActivityWriter& writer, bool final) {
  for (const ActivitySegment& segment : timeline.DrainConfirmed(final)) {
    if (!writer.AppendConfirmed(segment)) return false;
  }
  return true;
}

// The classifier, the timeline and the unknown-frame count, fed frames in time order.
struct Analysis {
  SpeechClassifier& classifier;
  ActivityTimeline& timeline;
  ActivityWriter& writer;
  EchoReferenceLookahead lookahead;
  std::uint64_t unknownFrames = 0;

  bool decide(const std::vector<AnalysisFrame>& frames) {
    for (const AnalysisFrame& frame : frames) {
      const SpeechDecision decision = classifier.Process(frame);
      if (decision.activity == Activity::unknown) unknownFrames += kAnalysisFrameSamples;
      // Push refuses a frame that starts before the timeline's next frame, so frames must arrive
      // here in time order.
      if (!timeline.Push(decision.startFrame, decision.activity, decision.reason)) return false;
    }
    return true;
  }
};

bool ProcessBatch(const FrameBatch& batch, Analysis& analysis) {
  if (!batch.ok) return false;
  // The unknown ranges lie behind every frame the look-ahead holds: those go first.
  if (!batch.unknown.empty() && !analysis.decide(analysis.lookahead.Flush())) return false;
  for (const UnknownRange& range : batch.unknown) {
    if (!analysis.timeline.PushUnknownRange(range.start, range.end, range.reason)) return false;
    // Ranges bypass the classifier, so their length is counted here rather than in decide.
    analysis.unknownFrames += range.end - range.start;
  }
  for (const AnalysisFrame& frame : batch.frames) {
    if (!analysis.decide(analysis.lookahead.Push(frame))) return false;
  }
  // Not final: the newest segment stays in the timeline, since the next batch may extend it.
  return AppendConfirmed(analysis.timeline, analysis.writer, false);
}

}  // namespace

std::function<std::size_t(std::uint8_t*, std::size_t)> fdReader(int fd) {
  return [fd](std::uint8_t* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t got = ::read(fd, buffer, size);
      if (got > 0) return static_cast<std::size_t>(got);
      // A signal can interrupt read before any data arrives; returning 0 here would look like the
      // end of input.
      if (got < 0 && errno == EINTR) continue;
      return 0;
    }
  };
}

bool HasActivitySuffix(const std::string& path) {
  // The strict comparison rejects a path that is nothing but the suffix, and keeps the subtraction
  // from wrapping on shorter paths.
  return path.size() > kActivitySuffix.size() &&
         std::string_view(path).substr(path.size() - kActivitySuffix.size()) == kActivitySuffix;
}

int runAnalyzer(const std::vector<std::string>& args, const AnalyzerIo& io,
                const ClassifierFactory& createClassifier) {
  std::string finalPath;
  if (args.size() == 1 && args[0] == "--activity-stdout") {
    finalPath.clear();
  } else if (args.size() == 2 && args[0] == "--activity-path" && HasActivitySuffix(args[1])) {
    finalPath = args[1];
  } else {
    return Fail(io, kExitUsage, kUsageLine);
  }

  // Engines come before the writer, whose constructor creates the lines file, so a failed start
  // leaves no file behind.
  std::unique_ptr<SpeechClassifier> classifier = createClassifier(kWarmupFrames);
  if (classifier == nullptr) {
    return Fail(io, kExitEngines, "activity analyzer: AEC3/VAD initialization failed\n");
  }
  FrameReblocker reblocker;
  ActivityTimeline timeline;
  ActivityWriter writer(finalPath, io.out);
  Analysis analysis{*classifier, timeline, writer, EchoReferenceLookahead()};

  std::array<std::uint8_t, kFrameHeaderBytes> header;
  std::vector<std::uint8_t> message;
  message.reserve(kFrameHeaderBytes + 4 * kMaxChunkSamples);
  FrameMessage decoded;
  for (;;) {
    header.fill(0);
    // Input ending between two messages is still an error: only a finish message ends the stream
    // properly.
    if (!ReadExact(io, header.data(), header.size())) {
      return Fail(io, kExitInputEnded, "activity analyzer: input ended before finish\n");
    }
    std::size_t length = 0;
    if (!FrameMessageByteLength(header.data(), &length)) {
      return Fail(io, kExitMalformedHeader, "activity analyzer: malformed frame header\n");
    }
    message.resize(length);
    // The decoder takes the whole message, so the header already read is put back in front; length
    // includes it.
    std::copy(header.begin(), header.end(), message.begin());
    if (!ReadExact(io, message.data() + kFrameHeaderBytes, length - kFrameHeaderBytes)) {
      return Fail(io, kExitTruncatedPayload, "activity analyzer: truncated frame payload\n");
    }
    // From here on the status alone tells what failed; nothing is written to io.err.
    if (!DecodeFrameMessage(message, &decoded)) return kExitUndecodable;

    if (!decoded.finish) {
      const FrameBatch batch = reblocker.Push(decoded.chunk);
      if (!ProcessBatch(batch, analysis)) {
        return kExitChunkFailed;
      }
      continue;
    }

    const std::uint64_t duration = decoded.durationFrames;
    const std::uint32_t dropped = decoded.droppedFrames;
    // The reblocker's last batch must pass through the look-ahead before the flush, which releases
    // the frames still waiting for a later echo reference.
    if (!ProcessBatch(reblocker.Finish(duration), analysis) ||
        !analysis.decide(analysis.lookahead.Flush())) {
      return kExitFinishBatchFailed;
    }
    const std::vector<ActivitySegment> segments = timeline.Finish(duration);
    // Finish returns an empty list when it refuses the duration, but a duration of 0 is validly
    // empty.
    if (duration > 0 && segments.empty()) return kExitTimelineUnfinished;
    // Finish has closed the last run, so the segment held back until now can go out. This must
    // precede Finalize, which ends the lines stream.
    if (!AppendConfirmed(timeline, writer, true)) return kExitLastSegmentsFailed;
    const bool partial = analysis.unknownFrames > 0 || dropped > 0;
    if (!writer.Finalize(duration, segments, partial, dropped)) return kExitFinalizeFailed;
    return kExitOk;
  }
}

}  // namespace corvena::activity
