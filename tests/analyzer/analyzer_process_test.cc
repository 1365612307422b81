// corvena-activity-analyzer as a process: crafted standard input, every exit status that input
// can cause, the files of file mode, the output of standard-output mode and stderr.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/analyzer/malformed_streams.h"
#include "tests/analyzer/stream_builder.h"
#include "tests/analyzer/voiced_signal.h"
#include "tests/support/file_contents.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_directory.h"

namespace corvena::activity {
namespace {

using corvena::testing::entryNames;
using corvena::testing::ProgramOptions;
using corvena::testing::ProgramOutcome;
using corvena::testing::readFile;
using corvena::testing::ScratchDirectory;
using testing::StreamBuilder;
using Names = std::set<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The macro has to be supplied by the build as the path of the program to run.
const std::string kBinary = CORVENA_ANALYZER_BINARY;
const std::vector<std::string> kStdout = {"--activity-stdout"};
constexpr const char* kUsage =
    "usage: corvena-activity-analyzer (--activity-path ABSOLUTE.activity.json | "
    "--activity-stdout)\n";

// Takes the options by value, so the input can be filled in without touching the caller's copy;
// ClosedStandardOutput reuses one set for two runs. A timeout is reported here for every test, but
// as a non-fatal failure, so the caller's own checks still run.
ProgramOutcome runAnalyzerProcess(const std::vector<std::string>& args, const Bytes& input,
                                  ProgramOptions options = {}) {
  options.input = input;
  ProgramOutcome result = corvena::testing::runProgram(kBinary, args, options);
  EXPECT_FALSE(result.timedOut);
  return result;
}

// `seconds` of audio in 100 ms chunks: the remote side speaks on the system side, its echo
// reaches the microphone, and the local user speaks too when `local` is set.
StreamBuilder conversation(double seconds, bool local) {
  // Eight seconds give 128000 samples, which is 80 full chunks.
  const std::size_t samples = static_cast<std::size_t>(seconds * 16000);
  const std::vector<std::int16_t> system = testing::VoicedSignal(1).generate(samples);
  std::vector<std::int16_t> microphone = testing::echo(system, 640, 0.4);
  if (local) {
    const std::vector<std::int16_t> user = testing::VoicedSignal(7).generate(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      // The sum is formed as int and then narrowed, so the two signals must be quiet enough
      // together to stay within the 16-bit range.
      microphone[i] = static_cast<std::int16_t>(microphone[i] + user[i]);
    }
  }
  StreamBuilder stream;
  for (std::size_t start = 0; start < samples; start += 1600) {
    // The last chunk is shortened when the length is not a multiple of 1600, which also keeps the
    // lambdas below within the vectors.
    const std::size_t count = std::min<std::size_t>(1600, samples - start);
    // The builder passes frame numbers counted from the start of the stream, not of the chunk, so
    // they index the vectors directly.
    stream.chunk(
        start, count, [&](std::uint64_t f) { return microphone[f]; },
        [&](std::uint64_t f) { return system[f]; });
  }
  // No finish has been appended: the caller adds one with the duration it needs, or takes the
  // bytes as they are to get an unfinished stream.
  return stream;
}

// The newline that ends the text does not produce an extra empty line, so the size of the result
// is the number of lines printed.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every line is a segment line; together they cover [0, end) without holes. Returns end.
std::uint64_t checkSegmentLines(const std::vector<std::string>& lines) {
  std::uint64_t cursor = 0;
  for (const std::string& line : lines) {
    unsigned long long start = 0, end = 0;
    char activity[32] = {};
    // The width 31 leaves room for the terminator in the 32-byte buffer. The count of 3 covers
    // only the conversions; the literal quote after the last one does not affect it.
    EXPECT_EQ(std::sscanf(line.c_str(),
                          "{\"startFrame\":%llu,\"endFrame\":%llu,\"activity\":\"%31[a-z_]\"",
                          &start, &end, activity),
              3)
        << line;
    // Comparing with the previous end catches overlaps as well as holes, and forces the first line
    // to start at frame 0.
    EXPECT_EQ(start, cursor) << line;
    EXPECT_GT(end, start) << line;
    EXPECT_EQ(line.back(), '}');
    const bool unknown = std::string(activity) == "unknown";
    // A reason must be present on unknown segments and absent on all others.
    EXPECT_EQ(line.find(",\"reason\":\"") != std::string::npos, unknown) << line;
    cursor = end;
  }
  return cursor;
}

TEST(AnalyzerProcess, Usage) {
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"--activity-stdout", "x"},
                                                     {"--activity-path"},
                                                     {"--activity-path", "x.json"},
                                                     {"--activity-path", ".activity.json"}};
  for (const auto& args : bad) {
    // A complete, valid stream is supplied, so status 2 can come only from the arguments.
    const ProgramOutcome result = runAnalyzerProcess(args, StreamBuilder().Finish(0).bytes());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_EQ(result.out, "");
  }
}

TEST(AnalyzerProcess, AnswersMalformedStreamsAsTheDriverDoes) {
  // Two rows are enough to show that the process passes on the driver's status and message; the
  // in-process test goes through the whole table.
  for (const char* name : {"part_of_a_header", "chunk_header_version_2"}) {
    const testing::MalformedStream& c = testing::malformedStreamNamed(name);
    const ProgramOutcome result = runAnalyzerProcess(kStdout, c.bytes);
    EXPECT_EQ(result.status, c.status) << name;
    EXPECT_EQ(result.err, c.err) << name;
  }
}

TEST(AnalyzerProcess, ClosedStandardOutput) {
  ProgramOptions options;
  // The first run has a partial_tail line to print and fails on it with 11. The second has nothing
  // before the document and fails there with 12. Neither writes to stderr, so the status is the
  // only sign of the failure.
  options.closedStdout = true;
  const ProgramOutcome result =
      runAnalyzerProcess(kStdout, StreamBuilder().Finish(16000).bytes(), options);
  EXPECT_EQ(result.status, 11);
  EXPECT_EQ(result.err, "");
  const ProgramOutcome document =
      runAnalyzerProcess(kStdout, StreamBuilder().Finish(0).bytes(), options);
  EXPECT_EQ(document.status, 12);
  EXPECT_EQ(document.err, "");
}

TEST(AnalyzerProcess, UnwritableDirectory) {
  ScratchDirectory dir;
  // The directory "missing" is never created. With duration 0 there is no segment to write, so the
  // failure shows only when the document is finalized, hence 12.
  const std::vector<std::string> args = {"--activity-path",
                                         (dir.path() / "missing/rec.activity.json").string()};
  const ProgramOutcome result = runAnalyzerProcess(args, StreamBuilder().Finish(0).bytes());
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(entryNames(dir.path()).empty());
}

TEST(AnalyzerProcess, FinishAloneWithZeroDuration) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "rec.activity.json").string();
  const ProgramOutcome result =
      runAnalyzerProcess({"--activity-path", path}, StreamBuilder().Finish(0).bytes());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(readFile(path),
            "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":0,"
            "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
            "\"partial\":false,\"droppedFrames\":0,\"unknownSummary\":{\"totalFrames\":0,"
            "\"ratio\":0,\"byReason\":{}}},\"segments\":[]}\n");
  // The set must match exactly, so a lines file left beside the document would fail the test.
  EXPECT_EQ(entryNames(dir.path()), (Names{"rec.activity.json"}));
}

TEST(AnalyzerProcess, StopsReadingAtTheFinish) {
  // The pipe stays open with more bytes behind the finish: the analyzer must not wait for
  // them.
  StreamBuilder stream;
  stream.Finish(16000).Append(Bytes(100, 0x55));
  ProgramOptions options;
  // With the pipe held open, a program that read until end of input would block forever; the
  // deadline turns that into a timeout, which runAnalyzerProcess reports.
  options.keepStdinOpen = true;
  options.deadline = std::chrono::seconds(30);
  const ProgramOutcome result = runAnalyzerProcess(kStdout, stream.bytes(), options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // One line for the partial_tail segment covering all 16000 frames, and one for the document.
  EXPECT_EQ(splitLines(result.out).size(), 2u);
}

TEST(AnalyzerProcess, FileModeLeavesOnlyTheFinalFile) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "session.activity.json").string();
  StreamBuilder stream = conversation(8.0, true);
  // The chunks end at 128000, so the extra 100 frames become the tail, and 3 is the dropped count.
  stream.Finish(8 * 16000 + 100, 3);
  const ProgramOutcome result = runAnalyzerProcess({"--activity-path", path}, stream.bytes());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "the engines must not log";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(entryNames(dir.path()), (Names{"session.activity.json"}));
  const std::string document = readFile(path);
  // The total of 32100 is 32000 of warm-up plus 100 of tail, so any other unknown stretch would
  // fail the test. The text stops before the ratio.
  const std::string head =
      "{\"schemaVersion\":1,\"sampleRate\":16000,\"frameSamples\":320,\"durationFrames\":128100,"
      "\"analysis\":{\"aec\":\"webrtc_aec3\",\"vad\":\"libfvad\",\"realtime\":true,"
      "\"partial\":true,\"droppedFrames\":3,\"unknownSummary\":{\"totalFrames\":32100,";
  EXPECT_EQ(document.substr(0, head.size()), head);
  EXPECT_NE(document.find("\"byReason\":{\"aec_warmup\":{\"frames\":32000,\"segmentCount\":1},"
                          "\"partial_tail\":{\"frames\":100,\"segmentCount\":1}}}},\"segments\":["
                          "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\","
                          "\"reason\":\"aec_warmup\"},"),
            std::string::npos)
      << document;
  // This needs both voices recognised at once by the real engines. Where such segments begin and
  // end is left open, so only their presence is checked.
  EXPECT_NE(document.find("\"activity\":\"both\""), std::string::npos) << document;
  EXPECT_NE(document.find("{\"startFrame\":128000,\"endFrame\":128100,\"activity\":\"unknown\","
                          "\"reason\":\"partial_tail\"}]}\n"),
            std::string::npos);
}

TEST(AnalyzerProcess, StdoutModePrintsLinesThenTheDocument) {
  StreamBuilder stream = conversation(6.0, false);
  // The duration equals the end of the last chunk, so there is no tail.
  stream.Finish(6 * 16000);
  const ProgramOutcome result = runAnalyzerProcess(kStdout, stream.bytes());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = splitLines(result.out);
  // At least the warm-up, one analysed segment and the document.
  ASSERT_GE(lines.size(), 3u);
  const std::string document = lines.back();
  // The document is not a segment line and would fail checkSegmentLines, so it is taken off first.
  lines.pop_back();
  EXPECT_EQ(checkSegmentLines(lines), 96000u);
  EXPECT_EQ(
      lines.front(),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}");
  // The echo of the remote side is not the local user: neither alone nor speaking over it.
  EXPECT_EQ(result.out.find("\"activity\":\"microphone\""), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("\"activity\":\"both\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"activity\":\"system_audio\""), std::string::npos);
  EXPECT_EQ(document.substr(0, 20), "{\"schemaVersion\":1,\"");
  // In this mode the segments have already been printed as lines, so the document's own array
  // stays empty.
  EXPECT_TRUE(document.ends_with("}},\"segments\":[]}")) << document;
}

TEST(AnalyzerProcess, CutStreamLeavesTheLinesFileForRecovery) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "cut.activity.json").string();
  Bytes input = conversation(5.0, true).take();
  // The cut has to be shorter than one chunk's payload; a longer one would end the stream
  // somewhere else and change the expected message.
  input.resize(input.size() - 1000);  // cut inside the last chunk's payload
  const ProgramOutcome result = runAnalyzerProcess({"--activity-path", path}, input);
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, "activity analyzer: truncated frame payload\n");
  EXPECT_EQ(entryNames(dir.path()), (Names{"cut.activity.jsonl.tmp"}));
  const std::vector<std::string> lines =
      splitLines(readFile((dir.path() / "cut.activity.jsonl.tmp").string()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines.front(),
      "{\"startFrame\":0,\"endFrame\":32000,\"activity\":\"unknown\",\"reason\":\"aec_warmup\"}");
  // Without a finish the lines may stop early, so 80000 frames is only an upper bound; what was
  // written must still run from 0 without holes.
  EXPECT_LE(checkSegmentLines(lines), 5u * 16000u);
}

}  // namespace
}  // namespace corvena::activity
