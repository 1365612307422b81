// Closing an interrupted analysis: the preview completion and batches, and the activity file
// rebuilt from crafted lines files.

#include "recorder/activity-bridge/partial_recovery.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvena::recorder {
namespace {

namespace fs = std::filesystem;

// The reason key is left out when no reason is given, rather than stored as an empty string.
// Expected values are compared for equality with segments that carry no such key, so an empty one
// would make them differ.
Event segment(uint64_t start, uint64_t end, const std::string& activity,
              const std::string& reason = "") {
  Event s{{"startFrame", start}, {"endFrame", end}, {"activity", activity}};
  if (!reason.empty()) s["reason"] = reason;
  return s;
}

// The closing segment expected wherever analysis stops before the session does: it runs from the
// last kept frame to the session's end.
Event tail(uint64_t start, uint64_t end) {
  return segment(start, end, "unknown", "analyzer_interrupted");
}

// Carries just enough of a final document for the checks here: a duration to hold against the
// session's, and the partial flag nested under analysis.
Event summaryLine(uint64_t durationFrames, bool partial) {
  return {{"schemaVersion", 1},
          {"durationFrames", durationFrames},
          {"analysis", {{"partial", partial}}}};
}

// A run with nothing wrong with it. It leaves writeFailed and streamFailed at their defaults, so a
// test spoils a single aspect by changing the field it is about.
PreviewRun cleanRun(std::vector<Event> segments, uint64_t durationFrames) {
  PreviewRun run;
  run.segments = std::move(segments);
  run.summary = summaryLine(durationFrames, false);
  run.exitedCleanly = true;
  return run;
}

// The segments meet at 32000 and end at 48000, which is both the document's duration and the
// session's, and no frames were dropped. With all of these in agreement nothing is appended and
// the result is marked complete.
TEST(CompletePreview, ACleanRunPublishesWhatItReceived) {
  const std::vector<Event> segments{segment(0, 32'000, "unknown", "aec_warmup"),
                                    segment(32'000, 48'000, "microphone")};
  const auto done = completePreview(cleanRun(segments, 48'000), 48'000, 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->segments, segments);
  EXPECT_EQ(done->result, Event::parse(R"({"activityPreview":{"schemaVersion":1,"sampleRate":16000,
      "durationFrames":48000,"segmentCount":2},"activityComplete":true})"));
}

// Two outcomes are told apart. Where the segments already reach 48000, they are published
// unchanged and only activityComplete turns false. Where they stop at 16000, a tail from 16000 to
// 48000 is added as well, and it counts towards segmentCount.
TEST(CompletePreview, RunsThatFallShortAreClosedOrMarkedIncomplete) {
  const std::vector<Event> full{segment(0, 16'000, "silence"), segment(16'000, 48'000, "both")};
  const std::vector<Event> short_{segment(0, 16'000, "silence")};
  const struct {
    const char* name;
    std::function<void(PreviewRun&)> change;
    uint64_t dropped;
    std::vector<Event> published;
    bool complete;
  } cases[] = {
      {"frames dropped", [](PreviewRun&) {}, 5, full, false},
      {"partial analysis", [](PreviewRun& r) { r.summary = summaryLine(48'000, true); }, 0, full,
       false},
      {"document for another duration",
       [](PreviewRun& r) { r.summary = summaryLine(47'000, false); }, 0, full, false},
      {"no final document", [](PreviewRun& r) { r.summary.reset(); }, 0, full, false},
      {"document without analysis",
       [](PreviewRun& r) {
         // The duration matches the session, so the missing analysis object is the only
         // difference: an absent partial flag must not be read as a complete analysis.
         r.summary = Event{{"durationFrames", 48'000}};
       },
       0, full, false},
      {"segments that stop short of the end, all else clean",
       [&](PreviewRun& r) { r.segments = short_; },
       0,
       {short_[0], tail(16'000, 48'000)},
       false},
      {"killed analyzer",
       [&](PreviewRun& r) {
         r.segments = short_;
         r.summary.reset();
         r.exitedCleanly = false;
       },
       0,
       {short_[0], tail(16'000, 48'000)},
       false},
      {"failed writes",
       [&](PreviewRun& r) {
         r.segments = short_;
         r.writeFailed = true;
       },
       0,
       {short_[0], tail(16'000, 48'000)},
       false},
      {"nothing written at all",
       [](PreviewRun& r) {
         // With no segment to continue from, the tail starts at frame 0 and covers the whole
         // session.
         r.segments.clear();
         r.summary.reset();
         r.exitedCleanly = false;
       },
       0,
       {tail(0, 48'000)},
       false},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, so one case's change cannot leak into the next.
    PreviewRun run = cleanRun(full, 48'000);
    c.change(run);
    const auto done = completePreview(run, 48'000, c.dropped);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->segments, c.published) << c.name;
    EXPECT_EQ(done->result["activityComplete"], c.complete) << c.name;
    EXPECT_EQ(done->result["activityPreview"]["segmentCount"], c.published.size()) << c.name;
  }
}

// Here no result comes back at all, unlike the shortfalls above, which still publish what was
// received. In the second check the run's own document agrees with its segment at 640 frames; it
// is the session's 320 that rules it out.
TEST(CompletePreview, UntrustworthyOutputPublishesNothing) {
  PreviewRun broken = cleanRun({segment(0, 320, "silence")}, 320);
  broken.streamFailed = true;
  EXPECT_FALSE(completePreview(broken, 320, 0));
  // Segments past the end of the session.
  EXPECT_FALSE(completePreview(cleanRun({segment(0, 640, "silence")}, 640), 320, 0));
}

// A session of zero frames needs no tail, since that would be an empty segment from 0 to 0. A
// result is still returned with a count of 0, but there are no batches to send.
TEST(CompletePreview, AnEmptySessionPublishesNoSegment) {
  PreviewRun run;
  const auto done = completePreview(run, 0, 0);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->segments.empty());
  EXPECT_EQ(done->result["activityPreview"]["segmentCount"], 0);
  EXPECT_TRUE(previewBatchEvents("/r/a.wav", done->segments).empty());
}

TEST(PreviewBatches, SegmentsGoOutInBatchesOf128) {
  std::vector<Event> segments;
  // Contiguous segments of 320 frames, the last ending at 96000.
  for (uint64_t i = 0; i < 300; ++i) segments.push_back(segment(320 * i, 320 * (i + 1), "silence"));
  PreviewRun run;
  run.segments = segments;
  // The session is one segment longer than what was received, 96320 frames, so a tail becomes the
  // 301st segment. That gives batches of 128, 128 and 45.
  const auto done = completePreview(run, 320 * 301, 0);  // the analyzer was killed
  ASSERT_TRUE(done);
  const auto batches = previewBatchEvents("/r/a.wav", done->segments);
  ASSERT_EQ(batches.size(), 3u);
  const size_t sizes[] = {128, 128, 45};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(batches[k]["event"], "activityPreviewBatch");
    EXPECT_EQ(batches[k]["path"], "/r/a.wav");
    EXPECT_EQ(batches[k]["batchIndex"], k);
    EXPECT_EQ(batches[k]["segments"].size(), sizes[k]);
  }
  // The first entry of the second batch is segment 128 overall, so nothing is lost or repeated at
  // the boundary.
  EXPECT_EQ(batches[1]["segments"][0], segments[128]);
  EXPECT_EQ(batches[2]["segments"].back(), tail(320 * 300, 320 * 301));
  EXPECT_EQ(done->result["activityPreview"]["segmentCount"], 301);
}

class RecoverActivityDocument : public ::testing::Test {
 protected:
  RecoverActivityDocument() { activityPath_ = (dir_ / "rec.activity.json").string(); }

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // recovery reads it. Opening it also discards any earlier content.
  void writeLines(const std::string& text) {
    std::ofstream(activityLinesPath(activityPath_), std::ios::binary) << text;
  }
  // Reads back what is on disk, so that tests can check it against the document the call returned.
  Event fileDocument() const {
    std::ifstream in(activityPath_);
    return Event::parse(std::string{std::istreambuf_iterator<char>(in), {}});
  }

  // Must stay declared before dir_, which is initialised from it; members are initialised in
  // declaration order.
  testing::ScratchDirectory scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  std::string activityPath_;
};

// A missing lines file is not a failure: the document is written with one tail over all 32000
// frames, hence a ratio of 1.0, and the dropped count of 7 is passed through.
TEST_F(RecoverActivityDocument, WithoutALinesFileTheWholeSessionIsInterrupted) {
  const auto document = recoverActivityDocument(activityPath_, 32'000, 7);
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, Event::parse(R"({"schemaVersion":1,"sampleRate":16000,"frameSamples":320,
      "durationFrames":32000,"analysis":{"aec":"webrtc_aec3","vad":"libfvad","realtime":true,
      "partial":true,"droppedFrames":7,"reason":"analyzer_interrupted","unknownSummary":{
      "totalFrames":32000,"ratio":1.0,"byReason":{"analyzer_interrupted":{"frames":32000,
      "segmentCount":1}}}},"segments":[{"startFrame":0,"endFrame":32000,"activity":"unknown",
      "reason":"analyzer_interrupted"}]})"));
  EXPECT_EQ(fileDocument(), *document);
}

// Reading stops at the first line that breaks a rule, and valid lines after it are not picked up
// again. In the first case the gap between 20000 and 21000 ends the prefix, so the tail runs from
// 20000 to 32000 and swallows two well-formed segments. Bytes that are not UTF-8 are stricter:
// they discard the whole file, even the good line before them.
TEST_F(RecoverActivityDocument, KeepsTheLongestValidPrefixAndClosesIt) {
  const std::string mic = R"({"startFrame":0,"endFrame":16000,"activity":"microphone"})";
  const std::string both = R"({"startFrame":16000,"endFrame":20000,"activity":"both"})";
  const struct {
    const char* name;
    std::string lines;
    uint64_t durationFrames;
    // The full expected list, tail included. It has no tail when the kept lines reach the
    // session's end exactly, and is empty for a session without frames.
    std::vector<Event> segments;
  } cases[] = {
      {"a hole ends the reading",
       mic + "\n" + both + "\n" + R"({"startFrame":21000,"endFrame":24000,"activity":"silence"})" +
           "\n" + R"({"startFrame":24000,"endFrame":25000,"activity":"silence"})" + "\n",
       32'000,
       {segment(0, 16'000, "microphone"), segment(16'000, 20'000, "both"), tail(20'000, 32'000)}},
      {"a reason on a non-unknown segment",
       R"({"startFrame":0,"endFrame":320,"activity":"silence","reason":"frame_gap"})"
       "\n" +
           mic + "\n",
       16'000,
       {tail(0, 16'000)}},
      {"a reason that is not one of the eight",
       mic + "\n" +
           R"({"startFrame":16000,"endFrame":17000,"activity":"unknown","reason":"timeout"})" +
           "\n",
       32'000,
       {segment(0, 16'000, "microphone"), tail(16'000, 32'000)}},
      {"an unknown segment without a reason",
       R"({"startFrame":0,"endFrame":320,"activity":"unknown"})"
       "\n",
       320,
       {tail(0, 320)}},
      {"an activity that does not exist",
       R"({"startFrame":0,"endFrame":320,"activity":"music"})"
       "\n",
       320,
       {tail(0, 320)}},
      {"a last line cut in the middle",
       mic + "\n" + R"({"startFrame":16000,"endFr)",
       32'000,
       {segment(0, 16'000, "microphone"), tail(16'000, 32'000)}},
      {"blank lines are skipped",
       "\n" + mic + "\n\n\n" + both + "\n",
       20'000,
       {segment(0, 16'000, "microphone"), segment(16'000, 20'000, "both")}},
      {"a segment past the session", mic + "\n", 8'000, {tail(0, 8'000)}},
      {"frames that are not unsigned integers",
       R"({"startFrame":0,"endFrame":16000.0,"activity":"microphone"})"
       "\n",
       16'000,
       {tail(0, 16'000)}},
      {"an empty segment",
       R"({"startFrame":0,"endFrame":0,"activity":"silence"})"
       "\n" +
           mic + "\n",
       16'000,
       {tail(0, 16'000)}},
      {"a line that is not an object", "[1,2]\n" + mic + "\n", 16'000, {tail(0, 16'000)}},
      {"a file that is not UTF-8", mic + "\n\xff\xfe\n", 32'000, {tail(0, 32'000)}},
      {"no frame in the session", mic + "\n", 0, {}},
  };
  for (const auto& c : cases) {
    writeLines(c.lines);
    const auto document = recoverActivityDocument(activityPath_, c.durationFrames, 0);
    ASSERT_TRUE(document) << c.name;
    // Converting the vector yields a JSON array even when it is empty, so the last case expects an
    // empty list rather than null.
    EXPECT_EQ((*document)["segments"], Event(c.segments)) << c.name;
    EXPECT_EQ(fileDocument(), *document) << c.name;
    // Once the document is in place the lines file is gone. The cases share one directory, so each
    // writes its own lines file anew.
    EXPECT_FALSE(fs::exists(activityLinesPath(activityPath_))) << c.name;
  }
}

// Segments are carried over whole, not rebuilt from the known keys. The value 0.5 is exact in
// binary, so plain equality holds.
TEST_F(RecoverActivityDocument, KeptSegmentsKeepAllTheirKeys) {
  writeLines(R"({"startFrame":0,"endFrame":320,"activity":"silence","confidence":0.5})"
             "\n");
  const auto document = recoverActivityDocument(activityPath_, 320, 0);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["segments"][0]["confidence"], 0.5);
}

// Both kinds of unknown count: 16000 warm-up frames from the file plus the 48000 of the added tail
// make 64000, the whole session.
TEST_F(RecoverActivityDocument, TheSummaryCountsEveryUnknownReason) {
  writeLines(R"({"startFrame":0,"endFrame":16000,"activity":"unknown","reason":"aec_warmup"})"
             "\n");
  const auto document = recoverActivityDocument(activityPath_, 64'000, 0);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["analysis"]["unknownSummary"], Event::parse(R"({"totalFrames":64000,
      "ratio":1.0,"byReason":{"aec_warmup":{"frames":16000,"segmentCount":1},
      "analyzer_interrupted":{"frames":48000,"segmentCount":1}}})"));

  // Now the first 16000 frames are known, leaving 48000 of 64000 unknown, a ratio of 0.75.
  writeLines(R"({"startFrame":0,"endFrame":16000,"activity":"both"})"
             "\n");
  const auto quarter = recoverActivityDocument(activityPath_, 64'000, 0);
  EXPECT_EQ((*quarter)["analysis"]["unknownSummary"]["ratio"], 0.75);

  // No frames means nothing to divide by, so the ratio is expected to be 0.0 and no reason is
  // listed.
  const auto empty = recoverActivityDocument(activityPath_, 0, 0);
  EXPECT_EQ((*empty)["analysis"]["unknownSummary"], Event::parse(R"({"totalFrames":0,"ratio":0.0,
      "byReason":{}})"));
}

TEST_F(RecoverActivityDocument, LeavesTheAnalyzersTemporaryDocumentAlone) {
  writeLines(R"({"startFrame":0,"endFrame":320,"activity":"silence"})"
             "\n");
  std::ofstream(activityTempDocumentPath(activityPath_)) << "half a docu";
  ASSERT_TRUE(recoverActivityDocument(activityPath_, 320, 0));
  EXPECT_TRUE(fs::exists(activityTempDocumentPath(activityPath_)));
  // The two entries are the recovered document and the analyzer's temporary one, so recovery has
  // removed the lines file and left no working file of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(RecoverActivityDocument, AFailedWriteKeepsTheLinesFile) {
  writeLines(R"({"startFrame":0,"endFrame":320,"activity":"silence"})"
             "\n");
  fs::create_directories(activityPath_);  // the final name is taken by a directory
  // The child keeps the directory from being empty, so it can be neither replaced by a file nor
  // cleared away by a plain remove.
  fs::create_directories(fs::path(activityPath_) / "occupied");
  EXPECT_FALSE(recoverActivityDocument(activityPath_, 320, 0));
  // With no document written, the lines file is still the only record of the segments, so it has
  // to outlive the failure.
  EXPECT_TRUE(fs::exists(activityLinesPath(activityPath_)));
}

}  // namespace
}  // namespace corvena::recorder
