// The analyzer bridge on the real runtime, against a stand-in analyzer that records what it
// was sent and then behaves as each test scripts it: finishes cleanly, dies, hangs, writes
// broken output or exits with a chosen status.

#include "recorder/activity-bridge/activity_bridge.h"

#include "analyzer/frame_format.h"
#include "platform/runtime/real/real_runtime.h"
#include "recorder/activity-bridge/partial_recovery.h"
#include "tests/support/collecting_event_sink.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvena::recorder {
namespace {

namespace fs = std::filesystem;
using activity::FrameMessage;

// A missing file reads as an empty string, because the stream never opens; the wait in makeBridge
// relies on that.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeExecutable(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement. The file must be closed before it is
  // run, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The messages in a recorded stream, in order.
std::vector<FrameMessage> decodeStream(const std::string& bytes) {
  std::vector<FrameMessage> messages;
  size_t offset = 0;
  // The offset advances by whole messages: a block of 4,000 frames takes 32 + 4 * 4,000 = 16,032
  // bytes. Fewer bytes than a header at the end stop the loop.
  while (offset + activity::kFrameHeaderBytes <= bytes.size()) {
    size_t length = 0;
    const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
    if (!activity::FrameMessageByteLength(header, &length) || offset + length > bytes.size()) break;
    FrameMessage message;
    activity::DecodeFrameMessage(std::vector<uint8_t>(header, header + length), &message);
    messages.push_back(message);
    offset += length;
  }
  return messages;
}

// The real runtime, with a way to hold up the bridge's writer queue so a backlog builds.
class HoldableRuntime final : public runtime::RealRuntime {
 public:
  // Returns the real queue unchanged and remembers it by its label. A later queue with the same
  // label takes over the entry, so hold() reaches the bridge created last.
  std::shared_ptr<runtime::SerialQueue> makeSerialQueue(std::string label,
                                                        runtime::Qos qos) override {
    auto queue = RealRuntime::makeSerialQueue(label, qos);
    std::lock_guard lock(mutex_);
    queues_[label] = queue;
    return queue;
  }
  // Blocks the named queue until the returned promise is fulfilled.
  std::shared_ptr<std::promise<void>> hold(const std::string& label) {
    // The bridge must exist before this is called, as at() throws for a label that was never made.
    // Dropping the returned promise unfulfilled also frees the queue, because wait() returns once
    // a promise is abandoned.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_ptr<runtime::SerialQueue> queue;
    {
      std::lock_guard lock(mutex_);
      queue = queues_.at(label).lock();
    }
    // A serial queue runs one job at a time, so whatever the bridge queues after this job piles up
    // behind it. The future is shared because a plain std::future would make the closure
    // move-only.
    queue->async([held = release->get_future().share()] { held.wait(); });
    return release;
  }

 private:
  std::mutex mutex_;
  // Weak, so that the runtime does not keep a queue alive after its bridge has let go of it.
  std::map<std::string, std::weak_ptr<runtime::SerialQueue>> queues_;
};

// The real runtime with a clock that moves only when the code under test sleeps, by exactly
// as long as it asked: how long the code waited is then known to the nanosecond.
class SleepCountingRuntime final : public runtime::RealRuntime {
 public:
  uint64_t monotonicNanos() const override { return clock_.load(); }
  // Returns without real waiting: the clock jumps by the requested time and the thread merely
  // yields. A deadline measured with monotonicNanos() is therefore reached through sleeps alone,
  // however slow the machine is.
  void sleepFor(runtime::Nanos duration) override {
    clock_ += static_cast<uint64_t>(duration.count());
    std::this_thread::yield();
  }
  uint64_t sleptNanos() const { return clock_.load() - kStart; }

 private:
  static constexpr uint64_t kStart = 1'000'000'000;
  // Atomic because the code under test may sleep on one thread while the test reads the total on
  // another.
  std::atomic<uint64_t> clock_{kStart};
};

class ActivityBridgeTest : public ::testing::Test {
 protected:
  ActivityBridgeTest() {
    // The space in the name checks that the path reaches the analyzer as a single argument.
    audioPath_ = (dir_ / "rec one.wav").string();
    activityPath_ = activityPathFor(audioPath_);
  }
  ~ActivityBridgeTest() override {
    // A stand-in that ignored the termination request is still around.
    if (fs::exists(pidFile())) ::kill(std::stoi(readText(pidFile())), SIGKILL);
  }

  fs::path pidFile() const { return dir_ / "analyzer.pid"; }
  fs::path recordFile() const { return dir_ / "received.bin"; }

  // An executable that runs the stand-in with `script` in front of the bridge's arguments.
  std::string analyzerWith(Event script) {
    // The script is a copy, so the file locations added here do not reach the caller's case table.
    script["record"] = recordFile().string();
    script["arguments"] = (dir_ / "arguments.txt").string();
    script["pidFile"] = pidFile().string();
    const auto scriptPath = dir_ / "script.json";
    std::ofstream(scriptPath) << script.dump();
    const auto wrapper = dir_ / "analyzer.sh";
    writeExecutable(wrapper, "#!/bin/sh\nexec '" CORVENA_FAKE_ANALYZER_PATH "' '" +
                                 scriptPath.string() + "' \"$@\"\n");
    return wrapper.string();
  }
  // A bridge whose stand-in is up and about to read: a child still starting up could not
  // take a large first block within the bridge's write deadline.
  std::shared_ptr<ActivityBridge> makeBridge(bool previewOnly, const Event& script) {
    // Tests that loop over cases create several bridges in one directory; a pid file left by the
    // previous one would end the wait below at once.
    fs::remove(pidFile());
    auto bridge =
        ActivityBridge::create(runtime_, events_, {audioPath_, previewOnly, analyzerWith(script)});
    // An ASSERT cannot be used here, since it returns without a value and this function has to
    // return the bridge.
    EXPECT_TRUE(bridge);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The file can exist before its number is written, so the wait is for content rather than
    // existence. After ten seconds the bridge is returned anyway and the test's own checks decide.
    while (readText(pidFile()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return bridge;
  }
  // The stand-in's process has ended.
  bool analyzerGone() const { return ::kill(std::stoi(readText(pidFile())), 0) != 0; }
  std::vector<FrameMessage> received() const { return decodeStream(readText(recordFile())); }
  std::vector<std::string> argumentsReceived() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_ / "arguments.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  HoldableRuntime runtime_;
  testing::CollectingEventSink events_;
  testing::ScratchDirectory scratch_;
  // Must stay below scratch_: members are initialised in the order of declaration, and this one is
  // taken from it.
  const std::filesystem::path dir_ = scratch_.path();
  std::string audioPath_;
  std::string activityPath_;
};

// Room for several 32,000-frame chunks, so that writing one never waits for the stand-in.
constexpr int kRoomyPipeBytes = 1 << 20;

// Submits a block of constant samples. `system` and `systemAvailable` are independent: without a
// system value no system samples are passed at all, which differs from passing zeros. The vectors
// live just for the duration of the call.
void submitBlock(ActivityBridge& bridge, uint64_t startFrame, size_t frames, float value = 0.25f,
                 std::optional<float> system = std::nullopt, bool systemAvailable = false) {
  const std::vector<float> mic(frames, value);
  const std::vector<float> sys(frames, system.value_or(0));
  bridge.submit(startFrame, mic, system ? std::optional<std::span<const float>>(sys) : std::nullopt,
                systemAvailable, false);
}

// A segment line padded with an extra key to exactly `bytes` bytes.
std::string segmentLineOfSize(uint64_t start, uint64_t end, size_t bytes) {
  // The 7 characters of "pad":" lead to the inside of the empty string, where the filler goes. For
  // frames 0 to 320 the bare line has 40 bytes, so a request for 8,192 inserts 8,152 of them.
  // `bytes` must not be below the bare length, or the subtraction wraps.
  std::string line = Event{{"startFrame", start}, {"endFrame", end}, {"pad", ""}}.dump();
  const size_t pad = line.find(R"("pad":")") + 7;
  line.insert(pad, bytes - line.size(), 'x');
  return line;
}

// Two adjoining segments that end at frame 20,000, which is where the interrupted tail has to
// begin when a longer session is recovered.
const std::string kLinesPrefix =
    R"({"startFrame":0,"endFrame":16000,"activity":"unknown","reason":"aec_warmup"})"
    "\n"
    R"({"startFrame":16000,"endFrame":20000,"activity":"microphone"})"
    "\n";

// Ends with its line feed, unlike segmentLineOfSize, whose callers add their own.
std::string silenceLine(uint64_t start, uint64_t end) {
  return Event{{"startFrame", start}, {"endFrame", end}, {"activity", "silence"}}.dump() + "\n";
}

// Pins the accepted side of the line limit: 8,192 bytes not counting the line feed. The refused
// side, 8,193 bytes, is among the broken outputs further down.
TEST(PreviewStream, LinesMayArriveInPiecesAndUpTo8192Bytes) {
  PreviewStream stream;
  const std::string text = segmentLineOfSize(0, 320, 8'192) + "\n" + silenceLine(320, 640) +
                           R"({"schemaVersion":1})"
                           "\n";
  // One byte per call is the hardest split, as each line must be put together across many calls.
  for (const char byte : text) stream.append(std::string_view(&byte, 1));
  stream.end();
  EXPECT_FALSE(stream.failed());
  EXPECT_EQ(stream.segments().size(), 2u);
  EXPECT_EQ(stream.summary(), Event::parse(R"({"schemaVersion":1})"));
}

TEST(PreviewStream, AcceptsAtMost100000Segments) {
  std::string text;
  // The segments adjoin, from 0 to 1, 1 to 2 and so on, so no rule but the count can refuse one.
  for (uint64_t i = 0; i < PreviewStream::maximumSegments; ++i) text += silenceLine(i, i + 1);
  PreviewStream stream;
  stream.append(text);
  EXPECT_FALSE(stream.failed());
  // This segment adjoins the last one too. It is refused and not stored, so the size stays at the
  // maximum.
  stream.append(silenceLine(PreviewStream::maximumSegments, PreviewStream::maximumSegments + 1));
  EXPECT_TRUE(stream.failed());
  EXPECT_EQ(stream.segments().size(), PreviewStream::maximumSegments);
}

// Just the last extension is replaced, so the dot inside "10.00" survives.
TEST(AnalyzerLocation, ActivityFileSitsInTheActivityDirectory) {
  EXPECT_EQ(activityPathFor("/r/2024-05-01 10.00.wav"),
            "/r/activity/2024-05-01 10.00.activity.json");
}

TEST(AnalyzerLocation, TheOverrideWinsThenTheProgramBesideTheRecorderThenTheFallback) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path root =
      fs::temp_directory_path() / ("corvena_location_" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "source-activity");
  const std::string recorder = (root / "bin/corvena-recorder").string();
  const std::string beside = (root / "bin/corvena-activity-analyzer").string();
  const std::string fallback = (root / "source-activity/corvena-activity-analyzer").string();
  const std::string custom = (root / "custom-analyzer").string();
  const std::string plainFile = (root / "not-executable").string();
  writeExecutable(beside, "#!/bin/sh\n");
  writeExecutable(custom, "#!/bin/sh\n");
  std::ofstream(plainFile) << "data";

  EXPECT_EQ(chooseAnalyzerExecutable(std::nullopt, recorder), beside);
  EXPECT_EQ(chooseAnalyzerExecutable(custom, recorder), custom);
  // An override that cannot run is not replaced by the program beside the recorder.
  EXPECT_EQ(chooseAnalyzerExecutable(plainFile, recorder), std::nullopt);
  // An empty override still counts as an override, so the program beside the recorder is not used.
  EXPECT_EQ(chooseAnalyzerExecutable("", recorder), std::nullopt);
  EXPECT_EQ(chooseAnalyzerExecutable((root / "missing").string(), recorder), std::nullopt);
  // A directory usually has execute bits as well, so it must be ruled out by its type.
  EXPECT_EQ(chooseAnalyzerExecutable(root.string(), recorder), std::nullopt);  // a directory

  // Without its execute bits the program beside the recorder no longer counts. The fallback
  // directory exists but is still empty, so there is nothing to choose until the next step fills
  // it.
  fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(chooseAnalyzerExecutable(std::nullopt, recorder), std::nullopt);
  writeExecutable(fallback, "#!/bin/sh\n");
  EXPECT_EQ(chooseAnalyzerExecutable(std::nullopt, recorder), fallback);
  fs::remove_all(root);
}

// Values beyond full scale are clipped, so 1.5 becomes 32,767, while infinity and NaN become 0.
// Fractions are cut toward zero: 0.5 * 32,767 = 16,383.5 gives 16,383, and -0.5 gives -16,383.
TEST(ActivityBridgeEncode, SamplesAndFlagsFollowTheWireFormat) {
  const std::vector<float> mic{1.0f, 1.5f, INFINITY, NAN, -1.0f, -7.0f, 0.5f, -0.5f};
  const std::vector<float> system(mic.size(), 0.5f);
  // The rows show how the flags add up: 1 is present throughout, 2 stands for available system
  // audio and 4 for a changed source, so 1 + 2 + 4 = 7 in the last row. Absent system samples are
  // sent as zeros, and samples given while unavailable are still carried.
  const struct {
    std::optional<std::span<const float>> system;
    bool available;
    bool sourceChanged;
    uint32_t flags;
    int16_t firstSystemSample;
  } cases[] = {
      {std::nullopt, false, false, 1, 0},
      {std::nullopt, true, false, 3, 0},
      {std::span<const float>(system), true, false, 3, 16'383},
      {std::span<const float>(system), false, false, 1, 16'383},
      {std::span<const float>(system), true, true, 7, 16'383},
  };
  for (const auto& c : cases) {
    const auto bytes = ActivityBridge::encode(320, mic, c.system, c.available, c.sourceChanged);
    // A header of 32 bytes, then two bytes per frame for each of the two channels: 32 + 4 * 8 = 64
    // here.
    ASSERT_EQ(bytes.size(), 32u + 4 * mic.size());
    EXPECT_EQ(bytes[12], c.flags);
    FrameMessage message;
    ASSERT_TRUE(activity::DecodeFrameMessage(bytes, &message));
    EXPECT_EQ(message.chunk.startFrame, 320u);
    EXPECT_EQ(message.chunk.systemSourceChanged, c.sourceChanged);
    EXPECT_EQ(message.chunk.microphone,
              (std::vector<int16_t>{32'767, 32'767, 0, 0, -32'767, -32'767, 16'383, -16'383}));
    EXPECT_EQ(message.chunk.system, std::vector<int16_t>(mic.size(), c.firstSystemSample));
  }
}

// The normal path from end to end: three blocks with different system audio, then a finish whose
// duration matches the last block's end, 9,000 + 1,000. The stream must hold exactly three chunks
// and the finish message.
TEST_F(ActivityBridgeTest, FileModeStreamsEveryBlockAndReportsTheAnalyzersDocument) {
  auto bridge = makeBridge(false, {{"cleanDocument", true}});
  submitBlock(*bridge, 0, 4'000, 0.5f);
  submitBlock(*bridge, 4'000, 4'000, 0.25f, 0.5f, true);
  submitBlock(*bridge, 9'000, 1'000, 0.25f);  // a gap is the analyzer's to mark
  const auto result = bridge->finish(10'000);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Event{{"activityPath", activityPath_}, {"activityComplete", true}}));
  EXPECT_EQ(argumentsReceived(), (std::vector<std::string>{"--activity-path", activityPath_}));

  const auto messages = received();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].chunk.startFrame, 0u);
  EXPECT_EQ(messages[0].chunk.microphone, std::vector<int16_t>(4'000, 16'383));
  EXPECT_FALSE(messages[0].chunk.systemAvailable);
  EXPECT_EQ(messages[1].chunk.startFrame, 4'000u);
  EXPECT_TRUE(messages[1].chunk.systemAvailable);
  EXPECT_EQ(messages[1].chunk.system, std::vector<int16_t>(4'000, 16'383));
  EXPECT_EQ(messages[2].chunk.startFrame, 9'000u);
  EXPECT_TRUE(messages[3].finish);
  EXPECT_EQ(messages[3].durationFrames, 10'000u);
  // The hole between 8,000 and 9,000 was never submitted, so it does not count as dropped.
  EXPECT_EQ(messages[3].droppedFrames, 0u);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(ActivityBridgeTest, BlocksTheStreamCannotCarryOrThatComeTooLateAreIgnoredUncounted) {
  // The full-size block below takes 32 + 4 * 32,000 = 128,032 bytes, more than a default Linux
  // pipe holds. The larger pipe keeps a slow reader from turning it into a failed write.
  auto bridge = makeBridge(false, {{"cleanDocument", true}, {"pipeBytes", kRoomyPipeBytes}});
  submitBlock(*bridge, 0, 0);
  // One frame over the largest block; the 32,000 frames submitted further down are the limit
  // itself and go through.
  submitBlock(*bridge, 0, 32'001);
  const std::vector<float> mic(320, 0.1f);
  const std::vector<float> shortSystem(319, 0.1f);
  // The channels must have equal length, and 319 system samples do not match 320 microphone
  // samples.
  bridge->submit(0, mic, std::span<const float>(shortSystem), true, false);
  submitBlock(*bridge, 0, 32'000);
  ASSERT_TRUE(bridge->finish(32'000));
  submitBlock(*bridge, 32'000, 320);
  const auto messages = received();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].chunk.microphone.size(), 32'000u);
  // Refused blocks are not losses: counting them here would make a complete run look incomplete.
  EXPECT_EQ(messages[1].droppedFrames, 0u);
}

// Two caps are tried one after the other with separate bridges: first the number of pending
// frames, then the number of pending chunks. The queue is held in both parts so that nothing
// drains while the backlog builds.
TEST_F(ActivityBridgeTest, ABacklogPastTheCapsIsDroppedAndCounted) {
  auto bridge = makeBridge(false, {{"cleanDocument", true}});
  auto release = runtime_.hold("recorder.activity-bridge");
  submitBlock(*bridge, 0, 16'000);
  submitBlock(*bridge, 16'000, 16'000);
  submitBlock(*bridge, 32'000, 1);  // 32,000 frames pending: dropped
  release->set_value();
  bridge->finish(32'001);  // let the backlog drain before the next hold

  auto chunks = makeBridge(false, {{"cleanDocument", true}});
  // The second bridge made a queue under the same label, so this holds that queue and not the
  // first bridge's.
  release = runtime_.hold("recorder.activity-bridge");
  // A hundred blocks of one frame are far below the cap of 32,000 frames, so the next refusal can
  // come from the chunk count alone.
  for (uint64_t i = 0; i < 100; ++i) submitBlock(*chunks, i, 1);
  submitBlock(*chunks, 100, 1);  // 100 chunks pending: dropped
  // The count is kept in frames, not blocks: 1 from the block before and 2 from this one give the
  // 3 in the finish message.
  submitBlock(*chunks, 101, 2);
  release->set_value();
  const auto result = chunks->finish(103);
  ASSERT_TRUE(result);
  // The analyzer called the run complete, but the bridge lost frames on the way.
  EXPECT_EQ((*result)["activityComplete"], false);
  const auto messages = received();
  // The 100 chunks that were queued plus the finish message.
  ASSERT_EQ(messages.size(), 101u);
  EXPECT_TRUE(messages.back().finish);
  EXPECT_EQ(messages.back().droppedFrames, 3u);
}

TEST_F(ActivityBridgeTest, TheFinishMessageSaturatesTheDroppedCount) {
  auto bridge = makeBridge(false, {{"cleanDocument", true}, {"pipeBytes", kRoomyPipeBytes}});
  auto release = runtime_.hold("recorder.activity-bridge");
  // Built once and submitted directly, as submitBlock would allocate and fill two vectors on each
  // of the many rounds below.
  const std::vector<float> block(32'000, 0.1f);
  bridge->submit(0, block, std::nullopt, false, false);
  // Every further block finds the backlog full: 134,218 of them drop more than 2^32 - 1 frames.
  for (int i = 0; i < 134'218; ++i) bridge->submit(32'000, block, std::nullopt, false, false);
  release->set_value();
  bridge->finish(32'000);
  const auto messages = received();
  ASSERT_EQ(messages.size(), 2u);
  // 134,218 * 32,000 = 4,294,976,000 is 8,705 above the largest 32-bit value. A count that wrapped
  // would read 8,704 and hide nearly the whole loss.
  EXPECT_EQ(messages[1].droppedFrames, UINT32_MAX);
}

// However the analyzer fails, the outcome must be the same: the segments of its lines file, closed
// with an interrupted tail and reported as incomplete. Each script leads to that point by a
// different route.
TEST_F(ActivityBridgeTest, AnAnalyzerThatDidNotFinishIsRecoveredFromItsLinesFile) {
  const Event document{{"cleanDocument", true}, {"lines", kLinesPrefix}};
  const struct {
    const char* name;
    Event script;
  } cases[] = {
      {"exits with a failure status",
       {{"lines", kLinesPrefix}, {"exitStatus", 8}, {"pipeBytes", kRoomyPipeBytes}}},
      {"dies in the middle of the stream",
       {{"lines", kLinesPrefix},
        {"stopAfterChunks", 1},
        {"then", "kill"},
        {"pipeBytes", kRoomyPipeBytes}}},
      {"exits cleanly without a document",
       {{"lines", kLinesPrefix}, {"pipeBytes", kRoomyPipeBytes}}},
      {"stops reading its input and is terminated at the end",
       {{"lines", kLinesPrefix}, {"readInput", false}, {"then", "hang"}}},
      // Its input must still be closed at the finish, or it would wait until it is terminated
      // and never write its lines.
      {"falls behind so that a write fails, then reads its input to the end",
       {{"lines", kLinesPrefix}, {"readOnceClosed", true}}},
  };
  for (const auto& c : cases) {
    auto bridge = makeBridge(false, c.script);
    // Three blocks of 32,000 frames, which end exactly at the 96,000 given to finish().
    for (uint64_t start = 0; start < 96'000; start += 32'000) submitBlock(*bridge, start, 32'000);
    const auto result = bridge->finish(96'000);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, (Event{{"activityPath", activityPath_}, {"activityComplete", false}}))
        << c.name;
    const auto file = Event::parse(readText(activityPath_));
    EXPECT_EQ(file["analysis"]["reason"], "analyzer_interrupted") << c.name;
    // The two segments of the lines file and the tail, which covers 20,000 to 96,000 because the
    // last recorded segment ends at 20,000.
    ASSERT_EQ(file["segments"].size(), 3u) << c.name;
    EXPECT_EQ(file["segments"][2], interruptedTail(20'000, 96'000)) << c.name;
    // The lines file is the activity path with "l.tmp" added, so it ends in ".jsonl.tmp"; it must
    // be gone once its content is in the document.
    EXPECT_FALSE(fs::exists(activityPath_ + "l.tmp")) << c.name;
    // Otherwise the next case could pass by reading this case's document.
    fs::remove(activityPath_);
  }
}

TEST_F(ActivityBridgeTest, AWriteTheAnalyzerDoesNotTakeGivesUpAfterTenMilliseconds) {
  // Declared before the bridge, which uses it, so that it is destroyed after it.
  SleepCountingRuntime runtime;
  const auto bridge = ActivityBridge::create(
      runtime, events_,
      {audioPath_, false, analyzerWith({{"readInput", false}, {"then", "hang"}})});
  ASSERT_TRUE(bridge);
  // Twice what a pipe holds, and nobody reads: the writes stall once the pipe is full.
  submitBlock(*bridge, 0, 16'000);
  // Each message takes 32 + 4 * 16,000 = 64,032 bytes. One nearly fills a 64 KiB pipe, so this
  // second one cannot fit.
  submitBlock(*bridge, 16'000, 16'000);
  bridge->discard();
  // The stalled write waited 10 ms in 1 ms pauses, and nothing was tried after it.
  EXPECT_EQ(runtime.sleptNanos(), 10'000'000u);
}

// These analyzers end by themselves but leave a document that cannot be used. That differs from an
// interrupted run: nothing is recovered and finish() returns no result.
TEST_F(ActivityBridgeTest, ADocumentThatDoesNotDescribeTheSessionGivesNoResult) {
  // Apart from the first row, no document states a wrong duration, so each row fails for the
  // reason in its name. "[1600]" is valid JSON and is refused for not being an object.
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"another duration",
       R"({"durationFrames":16000,"analysis":{"partial":false},"segments":[]})"},
      {"not JSON", "{\"durationFrames\":"},
      {"not an object", "[1600]"},
      {"no analysis", R"({"durationFrames":1600,"segments":[]})"},
      {"partial is not a bool", R"({"durationFrames":1600,"analysis":{"partial":0}})"},
  };
  for (const auto& c : cases) {
    auto bridge = makeBridge(false, {{"document", c.document}});
    // A block far smaller than the pipe, so the finish message never waits on a busy reader
    // (a late finish would rightly send the bridge to its recovery path).
    submitBlock(*bridge, 0, 1'600);
    EXPECT_FALSE(bridge->finish(1'600)) << c.name;
  }
}

// While the analyzer is still running it may go on writing, so its lines file is neither turned
// into a document nor removed. The fixture's destructor ends the process afterwards.
TEST_F(ActivityBridgeTest, AnAnalyzerThatWillNotEndLeavesItsFilesAlone) {
  auto bridge =
      makeBridge(false, {{"lines", kLinesPrefix}, {"ignoreTerm", true}, {"then", "hang"}});
  submitBlock(*bridge, 0, 32'000);
  EXPECT_FALSE(bridge->finish(32'000));
  EXPECT_EQ(readText(activityPath_ + "l.tmp"), kLinesPrefix);
  EXPECT_FALSE(fs::exists(activityPath_));
}

TEST_F(ActivityBridgeTest, DiscardEndsTheAnalyzerAndRemovesTheSessionsActivityFiles) {
  auto bridge =
      makeBridge(false, {{"readInput", false}, {"lines", kLinesPrefix}, {"then", "hang"}});
  while (!fs::exists(activityPath_ + "l.tmp")) std::this_thread::yield();
  std::ofstream(activityPath_ + ".tmp") << "{";
  std::ofstream(activityPath_) << "{}";
  bridge->discard();
  EXPECT_TRUE(analyzerGone());
  EXPECT_FALSE(fs::exists(activityPath_));
  EXPECT_FALSE(fs::exists(activityPath_ + ".tmp"));
  EXPECT_FALSE(fs::exists(activityPath_ + "l.tmp"));
  submitBlock(*bridge, 0, 320);  // ignored once closed
}

// A preview writes no activity file, so one that exists at that path belongs to something else and
// must survive.
TEST_F(ActivityBridgeTest, PreviewDiscardRemovesNoFiles) {
  // Preview mode does not create this directory, so the test has to do it before it can place a
  // file there.
  fs::create_directories(fs::path(activityPath_).parent_path());
  std::ofstream(activityPath_) << "{}";
  auto bridge = makeBridge(true, {{"then", "hang"}});
  bridge->discard();
  EXPECT_TRUE(analyzerGone());
  EXPECT_TRUE(fs::exists(activityPath_));
}

TEST_F(ActivityBridgeTest, ABridgeThatCannotStartIsNotCreated) {
  EXPECT_FALSE(
      ActivityBridge::create(runtime_, events_, {audioPath_, false, (dir_ / "none").string()}));
  // The activity directory's name is taken by a file (file mode needs the directory).
  const std::string analyzer = analyzerWith({});
  // The directory may already exist from the attempt above, and a file can take its name only once
  // it is gone.
  fs::remove_all(dir_ / "activity");
  std::ofstream(dir_ / "activity") << "x";
  EXPECT_FALSE(ActivityBridge::create(runtime_, events_, {audioPath_, false, analyzer}));
  // Preview mode writes no file and does not need it.
  auto preview = ActivityBridge::create(runtime_, events_, {audioPath_, true, analyzer});
  ASSERT_TRUE(preview);
  // Ends the analyzer that this bridge did start.
  preview->discard();
}

// The result carries a summary with a segment count, while the segments themselves travel as an
// event.
TEST_F(ActivityBridgeTest, PreviewOfACleanRunPublishesItsSegmentsBeforeReturning) {
  auto bridge = makeBridge(true, {{"cleanDocument", true}});
  submitBlock(*bridge, 0, 16'000);
  const auto result = bridge->finish(16'000);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Event::parse(R"({"activityPreview":{"schemaVersion":1,"sampleRate":16000,
      "durationFrames":16000,"segmentCount":1},"activityComplete":true})"));
  EXPECT_EQ(argumentsReceived(), std::vector<std::string>{"--activity-stdout"});
  // Read without waiting: the batch has to be there by the time finish() returns.
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      (Event{{"event", "activityPreviewBatch"},
             {"path", audioPath_},
             {"batchIndex", 0},
             {"segments", {{{"startFrame", 0}, {"endFrame", 16'000}, {"activity", "silence"}}}}}));
  EXPECT_FALSE(fs::exists(dir_ / "activity"));
}

TEST_F(ActivityBridgeTest, PreviewOfAKilledAnalyzerIsClosedWithTheInterruptedTail) {
  std::string segments;
  // 300 adjoining segments of 320 frames cover 0 to 96,000.
  for (int i = 0; i < 300; ++i) {
    segments += Event{{"startFrame", 320 * i}, {"endFrame", 320 * (i + 1)}, {"activity", "silence"}}
                    .dump() +
                "\n";
  }
  auto bridge = makeBridge(true, {{"stdout", segments},
                                  {"stopAfterChunks", 1},
                                  {"then", "kill"},
                                  {"pipeBytes", kRoomyPipeBytes}});
  submitBlock(*bridge, 0, 32'000);
  submitBlock(*bridge, 32'000, 32'000);
  // The session lasts 320 * 400 = 128,000 frames, so the analyzer's output falls 32,000 short and
  // the tail has to fill 96,000 to 128,000.
  const auto result = bridge->finish(320 * 400);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["activityComplete"], false);
  // The 300 segments from the analyzer and the added tail.
  EXPECT_EQ((*result)["activityPreview"]["segmentCount"], 301);
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 3u);
  // Batches are numbered from 0, so the third has index 2, and the tail is its last segment.
  EXPECT_EQ(events[2]["batchIndex"], 2);
  EXPECT_EQ(events[2]["segments"].back(), interruptedTail(320 * 300, 320 * 400));
}

TEST_F(ActivityBridgeTest, PreviewOutputThatBreaksARuleIsDisregarded) {
  const std::string first = silenceLine(0, 320);
  const std::string second = silenceLine(320, 640);
  // Matches the 640 frames of the session, so that first + second + document would be valid output
  // and each row below breaks it in its own way.
  const std::string document =
      R"({"schemaVersion":1,"durationFrames":640,"analysis":{"partial":false}})"
      "\n";
  // A single broken rule spoils the whole output, even when the lines before it were sound. The
  // last two rows concern lines that are never finished, one short and one already over the limit.
  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"a line of 8193 bytes", first + segmentLineOfSize(320, 640, 8'193) + "\n" + document},
      {"a line that is not an object", first + "[1]\n" + second + document},
      {"an empty line", first + "\n" + second + document},
      {"a hole between segments", first +
                                      R"({"startFrame":400,"endFrame":640})"
                                      "\n" +
                                      document},
      {"an empty segment", first +
                               R"({"startFrame":320,"endFrame":320})"
                               "\n" +
                               second + document},
      {"a first segment after frame 0", second + document},
      {"a second document", first + second + document + document},
      {"a segment after the document", first + document + second},
      {"output without its last line feed",
       first + second + document.substr(0, document.size() - 1)},
      {"more than 8192 bytes without a line feed", first + std::string(9'000, ' ')},
  };
  for (const auto& c : cases) {
    auto bridge = makeBridge(true, {{"stdout", c.output}});
    submitBlock(*bridge, 0, 640);
    EXPECT_FALSE(bridge->finish(640)) << c.name;
    // Segments must not be published before the output has proved valid to its end, or the good
    // first line would already have gone out. The sink is shared by the rows, so an event from an
    // earlier row would show up here too.
    EXPECT_TRUE(events_.events().empty()) << c.name;
  }
}

TEST_F(ActivityBridgeTest, PreviewWhoseOutputNeverEndsGivesNoResult) {
  auto bridge = makeBridge(true, {{"cleanDocument", true}, {"ignoreTerm", true}, {"then", "hang"}});
  submitBlock(*bridge, 0, 320);
  EXPECT_FALSE(bridge->finish(320));
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace corvena::recorder
