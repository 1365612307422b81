// The driver in-process, on fake engines: the command line, every exit status and the output.
#include "analyzer/analyzer_driver.h"
#include "analyzer/echo_reference_lookahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "tests/analyzer/fake_engines.h"
#include "tests/analyzer/malformed_streams.h"
#include "tests/analyzer/stream_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/scratch_directory.h"

namespace corvena::activity {
namespace {

using corvena::testing::entryNames;
using corvena::testing::readFile;
using corvena::testing::ScratchDirectory;
using testing::StreamBuilder;

constexpr const char* kUsage =
    "usage: corvena-activity-analyzer (--activity-path ABSOLUTE.activity.json | "
    "--activity-stdout)\n";

// Reads back what was written through the same stream. The flush and rewind must come before the
// first fread, since C requires a flush or repositioning between writing and reading, and the
// rewind makes the result start at byte 0.
std::string fileText(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

// What one run left behind. The status starts at -1, a value no test expects, so it cannot pass
// for a real exit status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::size_t consumed = 0;  // input bytes read
};

// Runs the driver once on input held in memory. With outOverride the caller keeps ownership of
// that stream and Outcome::out stays empty; with enginesReady false the factory yields no
// classifier; seen receives a copy of the engine logs after the run.
Outcome runInProcess(const std::vector<std::string>& args, const std::vector<std::uint8_t>& input,
                     bool enginesReady = true, std::FILE* outOverride = nullptr,
                     testing::FakeEngineLogs* seen = nullptr) {
  std::FILE* out = outOverride != nullptr ? outOverride : std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::size_t position = 0;
  AnalyzerIo io;
  // The smallest of the request, the remaining input and 1000 wins: asking for 4096 bytes with
  // 2500 left yields 1000, and with nothing left yields 0, which is how the driver meets the end
  // of its input.
  io.read = [&](std::uint8_t* buffer, std::size_t size) -> std::size_t {
    // Deliver at most 1000 bytes at a time, as a pipe would in pieces.
    const std::size_t n = std::min({size, input.size() - position, std::size_t{1000}});
    // An empty input vector may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n > 0) std::memcpy(buffer, input.data() + position, n);
    position += n;
    return n;
  };
  io.out = out;
  io.err = err;
  // Declared ahead of the run because the factory lambda captures it by reference, and copied to
  // the caller only once the driver has returned.
  testing::FakeEngineLogs logs;
  logs.microphone.energyMode = true;
  logs.system.energyMode = true;
  Outcome outcome;
  outcome.status =
      runAnalyzer(args, io, [&](std::uint32_t warmup) -> std::unique_ptr<SpeechClassifier> {
        // A null classifier stands for engines that failed to start; EnginesNotReady expects
        // status 3 for it.
        if (!enginesReady) return nullptr;
        return testing::makeFakeClassifier(logs, warmup);
      });
  // Only the temporary file is read back and closed here. An override stays open, which lets
  // FailedStandardOutput use one stream for two runs.
  if (outOverride == nullptr) {
    outcome.out = fileText(out);
    std::fclose(out);
  }
  outcome.err = fileText(err);
  std::fclose(err);
  outcome.consumed = position;
  if (seen != nullptr) *seen = logs;
  return outcome;
}

const std::vector<std::string> kStdout = {"--activity-stdout"};

TEST(AnalyzerDriver, CommandLine) {
  // Each row breaks the accepted forms in one way: missing or surplus arguments, an unknown
  // option, the wrong order, both modes at once, or a path whose suffix is wrong or has nothing in
  // front of it.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--activity-stdout", "x"},
      {"--activity-path"},
      {"--activity-path", "x.json"},
      {"--activity-path", ".activity.json"},
      {"--activity-path", "a.activity.json", "extra"},
      {"--activity-file", "a.activity.json"},
      {"a.activity.json", "--activity-path"},
      {"--activity-stdout", "--activity-path", "a.activity.json"},
      {"--help"},
  };
  for (const auto& args : bad) {
    const Outcome outcome = runInProcess(args, StreamBuilder().Finish(0).bytes());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, kUsage);
    EXPECT_EQ(outcome.out, "");
    // The input is a valid stream, so zero bytes consumed shows that arguments are rejected before
    // reading starts.
    EXPECT_EQ(outcome.consumed, 0u);
  }
  EXPECT_TRUE(HasActivitySuffix("a.activity.json"));
  // The suffix by itself is refused: at least one character has to precede it.
  EXPECT_FALSE(HasActivitySuffix(".activity.json"));
  EXPECT_FALSE(HasActivitySuffix("a.activity.jsonl"));
}

TEST(AnalyzerDriver, FifteenCharacterPathIsAccepted) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "a.activity.json").string();
  // The suffix has 14 characters, so this name has just one more than the bare suffix that
  // CommandLine rejects. The argument itself is the full path in the scratch directory.
  ASSERT_EQ(std::string("a.activity.json").size(), 15u);
  const Outcome outcome =
      runInProcess({"--activity-path", path}, StreamBuilder().Finish(0).bytes());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

TEST(AnalyzerDriver, EnginesNotReady) {
  const Outcome outcome = runInProcess(kStdout, StreamBuilder().Finish(0).bytes(), false);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, "activity analyzer: AEC3/VAD initialization failed\n");
  // The classifier is requested before the first read, so a failed start leaves the input
  // untouched.
  EXPECT_EQ(outcome.consumed, 0u);
}

class MalformedStreamTable : public ::testing::TestWithParam<testing::MalformedStream> {};

// Runs each row twice, in standard-output mode and in file mode, and expects the same status and
// the same error line from both.
TEST_P(MalformedStreamTable, EndsWithItsStatusAndLine) {
  const testing::MalformedStream& c = GetParam();
  const Outcome outcome = runInProcess(kStdout, c.bytes);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.err, c.err);
  // A negative count in the row means that the number of bytes read is not checked for it.
  if (c.consumed >= 0) {
    EXPECT_EQ(outcome.consumed, static_cast<std::size_t>(c.consumed));
  }
  // In file mode the same stream ends the same way, with no document: only the lines file,
  // left for recovery.
  ScratchDirectory dir;
  const std::filesystem::path path = dir.path() / "rec.activity.json";
  const Outcome inFile = runInProcess({"--activity-path", path.string()}, c.bytes);
  EXPECT_EQ(inFile.status, c.status);
  EXPECT_EQ(inFile.err, c.err);
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"rec.activity.jsonl.tmp"});
}

// The row's name becomes the end of the test's name, so names must be unique and limited to what
// GoogleTest accepts: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, MalformedStreamTable,
                         ::testing::ValuesIn(testing::malformedStreams()),
                         [](const auto& info) { return info.param.name; });

// With no frames there is no segment line, so the document is the whole output. The ratio is
// written as 0 although the duration it relates to is 0 as well.
TEST(AnalyzerDriver, FinishAloneWithZeroDuration) {
  const Outcome outcome = runInProcess(kStdout, StreamBuilder().Finish(0).bytes());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":0,"
            "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
            "\"partial\":false,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":0,"
            "\"ratio\":0,\"byReason\":{}}},\"segments\":[]}\n");
  EXPECT_EQ(outcome.err, "");
}

// No chunk covers the declared 16000 frames, so all of [0, 16000) becomes one partial_tail segment
// and the ratio is 16000 / 16000 = 1. In file mode the segments stand inside the document.
TEST(AnalyzerDriver, FinishAloneWithDuration) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  const Outcome outcome =
      runInProcess({"--activity-path", path}, StreamBuilder().Finish(16000).bytes());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      readFile(path),
      "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":16000,"
      "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
      "\"partial\":true,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":16000,"
      "\"ratio\":1,\"byReason\":{\"partial_tail\":{\"frames\":16000,\"segmentCount\":1}}}},"
      "\"segments\":[{\"startFrame\":0,\"endFrame\":16000,\"activity\":\"unknown\","
      "\"reason\":\"partial_tail\"}]}\n");
}

TEST(AnalyzerDriver, DroppedFramesMakeThePartialFlag) {
  // The second argument of Finish is the dropped count. The duration is 0, so no unknown segment
  // exists and the count alone sets the flag.
  const Outcome outcome = runInProcess(kStdout, StreamBuilder().Finish(0, 5).bytes());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("\"partial\":true,\"droppedFrames\":5,"), std::string::npos);
}

TEST(AnalyzerDriver, UnknownDecisionsAloneMakeThePartialFlag) {
  // A clean stream: no gap, no tail, nothing dropped; only the warm-up's decisions are unknown.
  StreamBuilder stream;
  // Thirty chunks of 1600 frames end exactly at 48000, the duration given to Finish, so no tail is
  // left over. The ratio is then 32000 / 48000.
  for (std::uint64_t start = 0; start < 48000; start += 1600) stream.silent(start, 1600);
  stream.Finish(48000);
  const Outcome outcome = runInProcess(kStdout, stream.bytes());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(
      outcome.out,
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}\n"
      "{\"startFrame\":32000,\"endFrame\":48000,\"activity\":\"silence\"}\n"
      "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":48000,"
      "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
      "\"partial\":true,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":32000,"
      "\"ratio\":0.66666666666666663,\"byReason\":{"
      "\"aec_warmup\":{\"frames\":32000,\"segmentCount\":1}}}},\"segments\":[]}\n");
}

TEST(AnalyzerDriver, BytesAfterTheFinishAreNeverRead) {
  StreamBuilder stream;
  stream.Finish(0).Append(std::vector<std::uint8_t>(5000, 0xEE));
  const Outcome outcome = runInProcess(kStdout, stream.bytes());
  EXPECT_EQ(outcome.status, 0);
  // One read may return up to 1000 bytes and 5032 are on offer, so a count of 32 means the driver
  // asked for no more than the finish itself.
  EXPECT_EQ(outcome.consumed, 32u);
}

TEST(AnalyzerDriver, TheEchoCancellerHearsTheSystemAudioBeforeTheMicrophone) {
  // Each 10 ms half of the stream is numbered in both sources; a gap at 16000 and an
  // unavailable stretch at 24000 end two runs early.
  auto half = [](std::uint64_t frame) { return static_cast<std::int16_t>(1 + frame / 160); };
  StreamBuilder stream;
  // The two trailing flags of a chunk are the availability of microphone and system. The last
  // chunk ends at 27840, so the finish at 28000 leaves a tail of 160 frames that no engine sees.
  stream.chunk(0, 16000, half, half).chunk(16320, 7680, half, half);
  stream.chunk(24000, 640, half, half, true, false).chunk(24640, 3200, half, half);
  stream.Finish(28000);
  testing::FakeEngineLogs logs;
  const Outcome outcome = runInProcess(kStdout, stream.bytes(), true, nullptr, &logs);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Every analysed half once, in order; its far end the look-ahead later, silence where the
  // run ended before that.
  std::vector<std::pair<std::int16_t, std::int16_t>> expected;
  // Half-open ranges of frames that reach the engines. They give 100 + 48 + 20 = 168 halves; the
  // gap and the unavailable stretch add none.
  const std::pair<int, int> runs[] = {{0, 16000}, {16320, 24000}, {24640, 27840}};
  for (const auto& [first, end] : runs) {
    for (int at = first; at < end; at += 160) {
      const int ahead = at + static_cast<int>(kEchoLookaheadFrames * kAnalysisFrameSamples);
      // The far end comes first in the pair and the near end second. The look-ahead does not cross
      // into the next run, so the last halves of each run are paired with 0.
      expected.emplace_back(ahead < end ? half(ahead) : 0, half(at));
    }
  }
  EXPECT_EQ(logs.echo.firstSamples, expected);
  EXPECT_NE(outcome.out.find("\"durationFrames\":28000"), std::string::npos);
}

// The range is half-open, and both ends are multiples of 1600, so speech starts and stops on the
// edges of the test's chunks.
bool speaks(std::uint64_t frame) {
  return frame >= 40000 && frame < 56000;
}

TEST(AnalyzerDriver, StreamsConfirmedSegmentsThenTheDocument) {
  // 4 s: warm-up to 32000, silence, microphone speech 40000..56000, silence, then a gap
  // 64000..64500 and a chunk with the system side unavailable.
  StreamBuilder stream;
  auto quiet = [](std::uint64_t) -> std::int16_t { return 0; };
  for (std::uint64_t start = 0; start < 64000; start += 1600) {
    stream.chunk(start, 1600, testing::loudWhen(speaks), quiet);
  }
  // Starting at 64500 instead of 64000 makes the 500-frame gap. The chunk ends at 65140, which
  // leaves 66000 - 65140 = 860 frames of tail.
  stream.silent(64500, 640, true, false);
  stream.Finish(66000, 0);
  const Outcome outcome = runInProcess(kStdout, stream.bytes());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The unknown frames add up to 32000 + 500 + 640 + 860 = 34000, and 34000 / 66000 gives the
  // ratio. The lines follow time, while byReason is sorted by name, so partial_tail precedes
  // system_unavailable there.
  EXPECT_EQ(
      outcome.out,
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}\n"
      "{\"startFrame\":32000,\"endFrame\":40000,\"activity\":\"silence\"}\n"
      "{\"startFrame\":40000,\"endFrame\":56000,\"activity\":\"microphone\"}\n"
      "{\"startFrame\":56000,\"endFrame\":64000,\"activity\":\"silence\"}\n"
      "{\"startFrame\":64000,\"endFrame\":64500,\"activity\":\"unknown\",\"reason\":\"frame_gap\"}"
      "\n"
      "{\"startFrame\":64500,\"endFrame\":65140,\"activity\":\"unknown\",\"reason\":\"system_"
      "unavailable\"}\n"
      "{\"startFrame\":65140,\"endFrame\":66000,\"activity\":\"unknown\",\"reason\":\"partial_"
      "tail\"}\n"
      "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":66000,"
      "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
      "\"partial\":true,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":34000,"
      "\"ratio\":0.51515151515151514,\"byReason\":{"
      "\"aec_warmup\":{\"frames\":32000,\"segmentCount\":1},"
      "\"frame_gap\":{\"frames\":500,\"segmentCount\":1},"
      "\"partial_tail\":{\"frames\":860,\"segmentCount\":1},"
      "\"system_unavailable\":{\"frames\":640,\"segmentCount\":1}}}},\"segments\":[]}\n");
}

TEST(AnalyzerDriver, UnwritableLinesFileFailsAtTheFirstSegment) {
  ScratchDirectory dir;
  // The subdirectory "no" is never created, so no file can be opened at this path. The status then
  // tells at which stage the driver first had something to write.
  const std::vector<std::string> args = {"--activity-path",
                                         (dir.path() / "no/rec.activity.json").string()};
  StreamBuilder silence;
  for (std::uint64_t start = 0; start < 40000; start += 4000) silence.silent(start, 4000);
  // A gap while streaming confirms the warm-up and the silence: the chunk fails, status 8.
  StreamBuilder gap = silence;
  gap.silent(41000, 320).Finish(41320);
  EXPECT_EQ(runInProcess(args, gap.bytes()).status, 8);
  // The finish's tail confirms them: the finish batch fails, status 9.
  StreamBuilder tail = silence;
  tail.Finish(40320);
  EXPECT_EQ(runInProcess(args, tail.bytes()).status, 9);
  // Only the finished timeline confirms anything: the last segments fail, status 11.
  StreamBuilder exact = silence;
  exact.Finish(40000);
  EXPECT_EQ(runInProcess(args, exact.bytes()).status, 11);
  // Here the tail is itself the only segment and has none before it to confirm, so the failure
  // comes with the last segments, unlike the 40320 case.
  EXPECT_EQ(runInProcess(args, StreamBuilder().Finish(16000).bytes()).status, 11);
  // Nothing to write before the document: finalizing fails, status 12.
  EXPECT_EQ(runInProcess(args, StreamBuilder().Finish(0).bytes()).status, 12);
  EXPECT_TRUE(entryNames(dir.path()).empty());
}

TEST(AnalyzerDriver, FailedStandardOutput) {
  // On Linux this device opens normally but fails writes with "no space left", so the error
  // appears only when output is really written out.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(runInProcess(kStdout, StreamBuilder().Finish(0).bytes(), true, full).status, 12);
  // A duration of 16000 produces a segment line ahead of the document, so the line fails first
  // with 11; with duration 0 the document is the first output and fails with 12.
  EXPECT_EQ(runInProcess(kStdout, StreamBuilder().Finish(16000).bytes(), true, full).status, 11);
  std::fclose(full);
}

}  // namespace
}  // namespace corvena::activity
