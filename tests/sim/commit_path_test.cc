// Blocks on their way to the file: the generation fence and a failing write while recording.

#include "tests/sim/recorder_scenario.h"
#include "tests/support/file_size_limit.h"

#include <filesystem>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using CommitPath = RecorderScenario;

TEST_F(CommitPath, BlocksOfAnOlderSourceGenerationAreDroppedWithoutTrace) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  line("SYSAUDIO_OFF");  // a toggle moves the source generation on
  runFor(100ms);
  const auto states = events_.named("state");
  ASSERT_EQ(states.size(), 2u);
  const uint64_t current = states[1].event["sourceGeneration"];
  const uint64_t stale = states[0].event["sourceGeneration"];
  ASSERT_LT(stale, current);

  std::shared_ptr<recorder::WavWriter> writer =
      recorder::WavWriter::create((dir_ / "probe.wav").string());
  const std::vector<float> block(320, 0.25f);
  const recorder::SessionFence fence{program_.recorder().helperGeneration(), 1};
  EXPECT_FALSE(program_.recorder().commitSourceFrame(block, stale, fence, writer));
  EXPECT_EQ(writer->dataByteCount(), 0u);

  const auto written = program_.recorder().commitSourceFrame(block, current, fence, writer);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->committedFrames, 320);
  EXPECT_EQ(writer->dataByteCount(), 640u);
}

TEST_F(CommitPath, WriteFailureWhileRecordingWarnsOnceAndStops) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  {
    // Room for a little more audio, then every write is refused.
    FileSizeLimit limit(fs::file_size(path_) + 4'000);
    runFor(2s);
  }
  runFor(1s);
  const auto lines = events_.lifecycle();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[1].event,
      (Event{{"event", "warn"},
             {"code", "write_failed"},
             {"message", "recording file write failed \u2014 saved audio has been finalized"}}));
  EXPECT_EQ(lines[2].event["event"], "done");
  EXPECT_EQ(lines[2].event["reason"], "write_failed");
  EXPECT_EQ(lines[2].event["path"], path_);
  // The file stays valid up to the last block that fitted.
  const double duration = lines[2].event["duration"];
  EXPECT_EQ(fs::file_size(path_), 44u + static_cast<uint64_t>(duration * 32'000));
}

TEST_F(CommitPath, AWriteFailureOfAnEarlierMicrophoneGenerationLeavesTheNextSessionAlone) {
  addMicrophone();
  line("START mic " + path_);
  runFor(1s);
  // The host stops reading for a moment: the write of the next "state" line holds the control
  // queue while STOP and a new START queue up behind it, and the file stops accepting audio.
  bool holdNextState = true;
  events_.beforeWriting = [&](const Event& event) {
    if (event["event"] != "state" || !holdNextState) return;
    holdNextState = false;
    runtime_.sleepFor(300ms);
  };
  line("MIC_ON");
  line("STOP");
  const auto second = (dir_ / "second.wav").string();
  line("START mic " + second);
  {
    // The first session's blocks now fail; their report queues up behind the new START.
    FileSizeLimit limit(fs::file_size(path_));
    runFor(200ms);
  }
  runFor(2s);
  line("STOP");
  runFor(500ms);

  const auto lines = events_.lifecycle();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].event["event"], "done");
  EXPECT_EQ(lines[2].event["path"], path_);
  EXPECT_EQ(lines[3].event["event"], "state");
  EXPECT_EQ(lines[3].event["sessionGeneration"], 2);
  // The second session ran until its own STOP, untouched by the first one's failure.
  EXPECT_EQ(lines[4].event["event"], "done");
  EXPECT_EQ(lines[4].event["path"], second);
  EXPECT_FALSE(lines[4].event.contains("reason"));
  EXPECT_GT(lines[4].event["duration"].get<double>(), 1.5);
}

}  // namespace
}  // namespace corvena::testing
