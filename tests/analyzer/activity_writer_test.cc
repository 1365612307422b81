/*
 * Checks the exact bytes an ActivityWriter produces and the files it leaves behind. With a path,
 * confirmed segments go as lines to a temporary file beside the target, and a successful Finalize
 * puts the complete document at the path and removes the lines file. With an empty path, the lines
 * and then a document with an empty segment list go to the given stream. The failure cases check
 * that the lines file outlives a failed Finalize and that an existing document is not lost.
 */
#include "analyzer/activity_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "tests/support/file_contents.h"
#include "tests/support/scratch_directory.h"

namespace corvena::activity {
namespace {

using A = Activity;
using corvena::testing::entryNames;
using corvena::testing::readFile;
using corvena::testing::ScratchDirectory;
using Names = std::set<std::string>;

ActivitySegment seg(std::uint64_t start, std::uint64_t end, Activity activity,
                    std::string reason = "") {
  return ActivitySegment{start, end, activity, std::move(reason)};
}

// Compared byte for byte, so key order, spacing and the final newline are all part of the format.
// With no duration the ratio is written as 0 and byReason stays an empty object.
constexpr const char* kEmptyDocument =
    "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":0,"
    "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
    "\"partial\":false,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":0,\"ratio\":0,"
    "\"byReason\":{}}},\"segments\":[]}\n";

// Covers 0 to 64000 without a hole, as Finalize demands. Unknown time is 32000 + 16000 = 48000,
// which gives the ratio 0.75 in kThreeHead.
const std::vector<ActivitySegment> kThree = {seg(0, 32000, A::unknown, "aec_warmup"),
                                             seg(32000, 48000, A::microphone),
                                             seg(48000, 64000, A::unknown, "frame_gap")};

// Stops right after the opening bracket of the segment list, so that one text serves both modes:
// file mode continues with kThreeSegments, standard-output mode closes the list at once.
constexpr const char* kThreeHead =
    "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":64000,"
    "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
    "\"partial\":true,\"droppedFrames\":7,\"unknownSummary\":{\"totalFrames\":48000,"
    "\"ratio\":0.75,\"byReason\":{\"aec_warmup\":{\"frames\":32000,\"segmentCount\":1},"
    "\"frame_gap\":{\"frames\":16000,\"segmentCount\":1}}}},\"segments\":[";

// Only the unknown segments have a reason key; for the others it is left out, not written as an
// empty string.
constexpr const char* kThreeSegments =
    "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"},"
    "{\"startFrame\":32000,\"endFrame\":48000,\"activity\":\"microphone\"},"
    "{\"startFrame\":48000,\"endFrame\":64000,\"activity\":\"unknown\",\"reason\":\"frame_gap\"}";

// A stream standing in for standard output. text() reads what reached the file behind it and
// leaves the stream's own buffer alone, so output the writer did not flush is not seen.
class CapturedStdout {
 public:
  // The tests declare this object before the writer, so the writer is destroyed first and never
  // holds a closed stream.
  CapturedStdout() : file_(std::tmpfile()) {}
  ~CapturedStdout() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // pread takes its offset from the length read so far and does not move the file position,
    // which the writer's stream shares. text() can therefore be called between two appends without
    // disturbing the output.
    while ((got = ::pread(fileno(file_), buffer, sizeof buffer, static_cast<off_t>(text.size()))) >
           0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  std::FILE* file_;
};

TEST(ActivityWriterFormat, Lines) {
  EXPECT_EQ(
      segmentJson(seg(0, 32000, A::unknown, "aec_warmup")),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}");
  EXPECT_EQ(segmentJson(seg(32000, 48000, A::microphone)),
            "{\"startFrame\":32000,\"endFrame\":48000,\"activity\":\"microphone\"}");
  EXPECT_EQ(segmentJson(seg(1, 2, A::system_audio)),
            "{\"startFrame\":1,\"endFrame\":2,\"activity\":\"system_audio\"}");
  // The largest 64-bit values must come out digit for digit; a detour through double would round
  // them.
  EXPECT_EQ(segmentJson(seg(18446744073709551614ull, 18446744073709551615ull, A::both)),
            "{\"startFrame\":18446744073709551614,\"endFrame\":18446744073709551615,"
            "\"activity\":\"both\"}");
}

// The arguments are unknown frames and total frames. A total of zero gives "0" instead of a
// division by zero, even when the first number is not zero. The other texts carry up to 17
// significant digits, enough to read back the same double, hence 0.10000000000000001 for 1/10.
TEST(ActivityWriterFormat, Ratio) {
  EXPECT_EQ(unknownRatioText(0, 0), "0");
  EXPECT_EQ(unknownRatioText(5, 0), "0");
  EXPECT_EQ(unknownRatioText(0, 10), "0");
  EXPECT_EQ(unknownRatioText(1, 3), "0.33333333333333331");
  EXPECT_EQ(unknownRatioText(48000, 64000), "0.75");
  EXPECT_EQ(unknownRatioText(16000, 16000), "1");
  EXPECT_EQ(unknownRatioText(1, 10), "0.10000000000000001");
  EXPECT_EQ(unknownRatioText(1, 100000000000ull), "9.9999999999999994e-12");
}

TEST(ActivityWriter, FileModeEmptyDocument) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  ActivityWriter writer(path);
  // The name of the lines file is the target path with "l.tmp" appended.
  EXPECT_EQ(writer.linesPath(), (dir.path() / "rec.activity.jsonl.tmp").string());
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.jsonl.tmp"}))
      << "lines file opened at creation";
  ASSERT_TRUE(writer.Finalize(0, {}, false, 0));
  EXPECT_EQ(readFile(path), kEmptyDocument);
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.json"}));
}

TEST(ActivityWriter, FileModeDocumentWithSegmentsAndLines) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  std::uint64_t now = 0;
  // The injected clock counts nanoseconds and is read through a reference to now, so the test sets
  // the time itself. The stream argument is there only to reach the clock parameter.
  ActivityWriter writer(path, stdout, [&] { return now; });
  ASSERT_TRUE(writer.AppendConfirmed(kThree[0]));
  ASSERT_TRUE(writer.AppendConfirmed(kThree[1]));
  EXPECT_EQ(readFile(writer.linesPath()), "") << "no flush before a second has passed";
  // One nanosecond short of a second: the append succeeds, but its line stays in the buffer and
  // the file still reads as empty.
  now = 999'999'999;
  ASSERT_TRUE(writer.AppendConfirmed(kThree[2]));
  EXPECT_EQ(readFile(writer.linesPath()), "");
  now = 1'000'000'000;
  // At exactly one second the append flushes, and the three lines held back until now reach the
  // file along with its own.
  ASSERT_TRUE(writer.AppendConfirmed(seg(64000, 64320, A::silence)));
  EXPECT_EQ(
      readFile(writer.linesPath()),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}\n"
      "{\"startFrame\":32000,\"endFrame\":48000,\"activity\":\"microphone\"}\n"
      "{\"startFrame\":48000,\"endFrame\":64000,\"activity\":\"unknown\",\"reason\":\"frame_gap\"}"
      "\n"
      "{\"startFrame\":64000,\"endFrame\":64320,\"activity\":\"silence\"}\n");
  // The document is built from the list passed here, not from the appended lines, so the segment
  // from 64000 to 64320 does not show up in it.
  ASSERT_TRUE(writer.Finalize(64000, kThree, true, 7));
  EXPECT_EQ(readFile(path), std::string(kThreeHead) + kThreeSegments + "]}\n");
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.json"}));
}

// vad_failed occurs twice, 10 + 5 = 15 frames in 2 segments. With aec_failed at 5 and partial_tail
// at 10 the total is 30 of 40, a ratio of 0.75. The reasons come out sorted by name, although
// vad_failed is first in the input.
TEST(ActivityWriter, ByReasonCountsSegmentsAndSortsByBytes) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "a.activity.json").string();
  ActivityWriter writer(path);
  const std::vector<ActivitySegment> segments = {
      seg(0, 10, A::unknown, "vad_failed"),    seg(10, 20, A::silence),
      seg(20, 25, A::unknown, "vad_failed"),   seg(25, 30, A::unknown, "aec_failed"),
      seg(30, 40, A::unknown, "partial_tail"),
  };
  ASSERT_TRUE(writer.Finalize(40, segments, true, 0));
  const std::string document = readFile(path);
  EXPECT_NE(document.find("\"unknownSummary\":{\"totalFrames\":30,\"ratio\":0.75,\"byReason\":{"
                          "\"aec_failed\":{\"frames\":5,\"segmentCount\":1},"
                          "\"partial_tail\":{\"frames\":10,\"segmentCount\":1},"
                          "\"vad_failed\":{\"frames\":15,\"segmentCount\":2}}}}"),
            std::string::npos)
      << document;
}

TEST(ActivityWriter, StdoutModeLinesThenDocumentWithoutSegments) {
  CapturedStdout out;
  ActivityWriter writer("", out.file());
  // An empty path plus the suffix still yields a name, but no such file may be created in this
  // mode; the last check of the test looks for it.
  EXPECT_EQ(writer.linesPath(), "l.tmp");
  ASSERT_TRUE(writer.AppendConfirmed(kThree[0]));
  // Flushed at once in standard-output mode.
  EXPECT_EQ(
      out.text(),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}\n");
  ASSERT_TRUE(writer.AppendConfirmed(kThree[1]));
  ASSERT_TRUE(writer.AppendConfirmed(kThree[2]));
  // The document's own segment list stays empty here because the segments have already gone out as
  // lines.
  ASSERT_TRUE(writer.Finalize(64000, kThree, true, 7));
  EXPECT_EQ(
      out.text(),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}\n"
      "{\"startFrame\":32000,\"endFrame\":48000,\"activity\":\"microphone\"}\n"
      "{\"startFrame\":48000,\"endFrame\":64000,\"activity\":\"unknown\",\"reason\":\"frame_gap\"}"
      "\n" +
          std::string(kThreeHead) + "]}\n");
  EXPECT_FALSE(std::filesystem::exists("l.tmp"));
}

// Refused are empty and reversed ranges, a reason on a known activity, and an unknown segment
// whose reason is empty or not one of the fixed set. None of them may leave even part of a line in
// the output.
TEST(ActivityWriter, AppendRefusesBadSegments) {
  CapturedStdout out;
  ActivityWriter writer("", out.file());
  EXPECT_FALSE(writer.AppendConfirmed(seg(10, 10, A::silence)));
  EXPECT_FALSE(writer.AppendConfirmed(seg(10, 5, A::silence)));
  EXPECT_FALSE(writer.AppendConfirmed(seg(0, 5, A::silence, "frame_gap")));
  EXPECT_FALSE(writer.AppendConfirmed(seg(0, 5, A::unknown, "")));
  EXPECT_FALSE(writer.AppendConfirmed(seg(0, 5, A::unknown, "later")));
  EXPECT_EQ(out.text(), "");
  // A refused segment is not a failure of the writer.
  EXPECT_TRUE(writer.AppendConfirmed(seg(0, 5, A::unknown, "analyzer_interrupted")));
}

TEST(ActivityWriter, FinalizeRefusesHolesAndShortLists) {
  // D in the notes below is the duration of 300 passed to Finalize. A valid list starts at 0, ends
  // at D, and has each segment begin where the one before it ended.
  const std::vector<std::vector<ActivitySegment>> bad = {
      {seg(0, 100, A::silence), seg(200, 300, A::silence)},  // hole
      {seg(0, 100, A::silence), seg(50, 300, A::silence)},   // overlap
      {seg(0, 200, A::silence)},                             // ends before D
      {seg(0, 400, A::silence)},                             // ends after D
      {seg(10, 300, A::silence)},                            // does not start at 0
      {seg(0, 300, A::unknown, "")},                         // reason does not fit
      {seg(0, 300, A::both, "aec_warmup")},
      {},  // empty for D > 0
  };
  for (const auto& segments : bad) {
    ScratchDirectory dir;
    const std::string path = (dir.path() / "rec.activity.json").string();
    ActivityWriter writer(path);
    EXPECT_FALSE(writer.Finalize(300, segments, false, 0));
    // The list is checked before a document is begun, so the directory holds just the lines file
    // that was opened at creation.
    EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.jsonl.tmp"})) << "no temporary document";
  }
}

// The constructor cannot report that the directory is missing, so the failure shows in the calls
// after it. Finalize fails even with zero duration and no segments, which is valid input
// otherwise, and the missing directory is not created.
TEST(ActivityWriter, UnopenableLinesFileFailsAtFirstSegmentAndFinalize) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "missing/rec.activity.json").string();
  ActivityWriter writer(path);
  EXPECT_FALSE(writer.AppendConfirmed(seg(0, 320, A::silence)));
  EXPECT_FALSE(writer.Finalize(0, {}, false, 0));
  EXPECT_TRUE(entryNames(dir.path()).empty());
}

TEST(ActivityWriter, FailedRenameKeepsTheLinesFileAndRemovesTheTemporary) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  std::filesystem::create_directory(path);  // the rename onto a directory fails
  // An entry inside keeps the directory from being empty, so it could not simply be removed to
  // make room for the document.
  std::filesystem::create_directory(path + "/keep");
  ActivityWriter writer(path);
  ASSERT_TRUE(writer.AppendConfirmed(seg(0, 320, A::silence)));
  EXPECT_FALSE(writer.Finalize(320, {seg(0, 320, A::silence)}, false, 0));
  // The lines file stays because it is now the only copy of the segments. The temporary document
  // must be gone.
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.json", "rec.activity.jsonl.tmp"}));
  EXPECT_EQ(readFile(writer.linesPath()),
            "{\"startFrame\":0,\"endFrame\":320,\"activity\":\"silence\"}\n");
}

// An empty list for a duration of 10 is refused, and the old content has to survive that. The
// inner scope ends the failing writer before the second one opens the same lines file.
TEST(ActivityWriter, ExistingFinalFileIsReplacedOnlyOnSuccess) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  { std::ofstream(path) << "old"; }
  {
    ActivityWriter failing(path);
    EXPECT_FALSE(failing.Finalize(10, {}, false, 0));
    EXPECT_EQ(readFile(path), "old");
  }
  ActivityWriter writer(path);
  ASSERT_TRUE(writer.Finalize(0, {}, false, 0));
  EXPECT_EQ(readFile(path), kEmptyDocument);
}

TEST(ActivityWriter, WriteFailureInStdoutModeStaysFailed) {
  // On Linux, writes to /dev/full fail with "no space left on device". Opening it works, so the
  // error appears only when buffered output is flushed.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  {
    ActivityWriter writer("", full);
    EXPECT_FALSE(writer.AppendConfirmed(seg(0, 320, A::silence)));
    // Once a write has failed, the writer refuses further segments, unlike after a segment refused
    // for its content.
    EXPECT_FALSE(writer.AppendConfirmed(seg(320, 640, A::silence)));
    EXPECT_FALSE(writer.Finalize(0, {}, false, 0));
  }
  {
    // A new writer without an earlier failure, so here it is the output of the document itself
    // that has to report the error.
    ActivityWriter writer("", full);
    EXPECT_FALSE(writer.Finalize(0, {}, false, 0)) << "the document's flush fails";
  }
  std::fclose(full);
}

// Without a Finalize no document appears, but the appended segment must be on disk once the writer
// is gone, even though no flush was due yet. An interrupted recording thus keeps its lines.
TEST(ActivityWriter, DestructorKeepsTheLinesFile) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  {
    ActivityWriter writer(path);
    ASSERT_TRUE(writer.AppendConfirmed(seg(0, 320, A::both)));
  }
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.jsonl.tmp"}));
  EXPECT_EQ(readFile((dir.path() / "rec.activity.jsonl.tmp").string()),
            "{\"startFrame\":0,\"endFrame\":320,\"activity\":\"both\"}\n");
}

}  // namespace
}  // namespace corvena::activity
#include "tests/support/file_contents.h"
#include "tests/support/scratch_directory.h"
