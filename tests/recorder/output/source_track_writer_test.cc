// The per-source tracks on the simulated runtime: the queue runs only when the test lets time
// pass, so a backlog builds exactly as behind a slow disk.

#include "recorder/output/source_track_writer.h"

#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvena::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> samplesOf(const std::string& path) {
  const std::string bytes = readText(path);
  // Skips the 44-byte header and reads two bytes per sample: 320 frames make a 684-byte file, and
  // (684 - 44) / 2 gives 320 again. The file must hold at least the header, since the subtraction
  // is unsigned.
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// Blocks of one constant value; without `system` the block has no system audio.
void submit(SourceTrackWriter& writer, uint64_t startFrame, size_t frames, float mic,
            std::optional<float> system = std::nullopt) {
  const std::vector<float> micBlock(frames, mic);
  const std::vector<float> systemBlock(frames, system.value_or(0));
  writer.submit(startFrame, micBlock,
                system ? std::optional<std::span<const float>>(systemBlock) : std::nullopt);
}

class SourceTrackWriterTest : public ::testing::Test {
 protected:
  SourceTrackWriterTest() {
    audioPath_ = (dir_ / "Team call.wav").string();
    paths_ = SourceTrackWriter::pathsFor(audioPath_);
  }

  std::shared_ptr<SourceTrackWriter> makeWriter() {
    auto writer = SourceTrackWriter::create(runtime_, audioPath_);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. A null writer is still returned, and a caller that dereferences it will crash.
    EXPECT_TRUE(writer);
    return writer;
  }
  // Looks at the three files only; the activity directory may remain after they are deleted.
  bool noTrackFiles() const {
    return !fs::exists(paths_.microphone) && !fs::exists(paths_.systemAudio) &&
           !fs::exists(paths_.manifest);
  }

  runtime::SimRuntime runtime_;
  // Declared before dir_, which is initialised from its path.
  testing::ScratchDirectory scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  std::string audioPath_;
  SourceTrackWriter::Paths paths_;
};

TEST_F(SourceTrackWriterTest, FilesSitInTheActivityDirectoryNamedAfterTheRecording) {
  // Only the path strings are computed here, so /r need not exist. The .wav ending is replaced by
  // each suffix, not kept in front of it.
  const auto paths = SourceTrackWriter::pathsFor("/r/Team call.wav");
  EXPECT_EQ(paths.microphone, "/r/activity/Team call.microphone.wav");
  EXPECT_EQ(paths.systemAudio, "/r/activity/Team call.system_audio.wav");
  EXPECT_EQ(paths.manifest, "/r/activity/Team call.sources.json");
}

TEST_F(SourceTrackWriterTest, MicrophoneOnlySessionGetsASilentSystemTrackOfTheSameLength) {
  auto writer = makeWriter();
  submit(*writer, 0, 4'000, 0.5f);
  submit(*writer, 4'000, 4'000, 0.25f);
  // Both blocks are still queued here, as no time has passed since they were submitted. The files
  // are complete once finish returns, so finish has to see the queue written out first.
  const auto result = writer->finish(8'000);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Event{{"microphonePath", paths_.microphone},
                            {"systemAudioPath", paths_.systemAudio},
                            {"manifestPath", paths_.manifest},
                            {"complete", true}}));
  const auto mic = samplesOf(paths_.microphone);
  const auto system = samplesOf(paths_.systemAudio);
  ASSERT_EQ(mic.size(), 8'000u);
  ASSERT_EQ(system.size(), 8'000u);
  // 0.5 * 32767 is 16383.5 and 0.25 * 32767 is 8191.75; both lose their fraction. Frames 3999 and
  // 4000 are the two sides of the seam between the blocks.
  EXPECT_EQ(mic[3'999], 16'383);
  EXPECT_EQ(mic[4'000], 8'191);
  EXPECT_EQ(std::count(system.begin(), system.end(), 0), 8'000);
  // Compared as raw text, so the order of the keys and the absence of spaces matter here, unlike
  // in the tests that parse the manifest.
  EXPECT_EQ(readText(paths_.manifest),
            R"({"droppedFrames":0,"durationFrames":8000,"sampleRate":16000,"schemaVersion":1,)"
            R"("unknownRanges":[]})");
}

TEST_F(SourceTrackWriterTest, SystemAudioGoesToItsOwnTrack) {
  auto writer = makeWriter();
  submit(*writer, 0, 320, 0.0f, 0.5f);
  ASSERT_TRUE(writer->finish(320));
  EXPECT_EQ(samplesOf(paths_.systemAudio), std::vector<int16_t>(320, 16'383));
  EXPECT_EQ(samplesOf(paths_.microphone), std::vector<int16_t>(320, 0));
}

TEST_F(SourceTrackWriterTest, AGapIsFilledWithSilenceAndRecordedAsUnknown) {
  auto writer = makeWriter();
  submit(*writer, 0, 16'000, 0.5f);
  // Writes the first block out before the next one arrives, so the backlog plays no part and the
  // jump in start frame is the sole cause of the hole.
  runtime_.runUntilIdle();
  submit(*writer, 32'000, 16'000, 0.5f);
  const auto result = writer->finish(48'000);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["complete"], false);
  const auto mic = samplesOf(paths_.microphone);
  ASSERT_EQ(mic.size(), 48'000u);
  EXPECT_EQ(mic[15'999], 16'383);
  EXPECT_EQ(mic[16'000], 0);
  EXPECT_EQ(mic[31'999], 0);
  EXPECT_EQ(mic[32'000], 16'383);
  const auto manifest = Event::parse(readText(paths_.manifest));
  // The end frame is exclusive: the first block covers 0 to 15999, silence covers 16000 to 31999,
  // and frame 32000 is microphone audio again.
  EXPECT_EQ(manifest["unknownRanges"], Event::parse(R"([{"startFrame":16000,"endFrame":32000}])"));
  EXPECT_EQ(manifest["durationFrames"], 48'000);
}

TEST_F(SourceTrackWriterTest, ASlowWriterDropsPastTheBacklogAndRecordsTheHoleItLeaves) {
  auto writer = makeWriter();
  // Nothing is written until the queue runs: two blocks fill the backlog, the third is refused.
  submit(*writer, 0, 16'000, 0.5f);
  submit(*writer, 16'000, 16'000, 0.5f);
  submit(*writer, 32'000, 16'000, 0.5f);
  // Empties the backlog so that the fourth block is accepted. It starts at 48000 while the tracks
  // end at 32000, and that jump reveals where the refused block was missing.
  runtime_.runUntilIdle();
  submit(*writer, 48'000, 16'000, 0.5f);
  const auto result = writer->finish(64'000);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["complete"], false);
  const auto manifest = Event::parse(readText(paths_.manifest));
  EXPECT_EQ(manifest["droppedFrames"], 16'000);
  EXPECT_EQ(manifest["unknownRanges"], Event::parse(R"([{"startFrame":32000,"endFrame":48000}])"));
  const auto mic = samplesOf(paths_.microphone);
  ASSERT_EQ(mic.size(), 64'000u);
  // Frame 40000 lies in the refused block and is silent; 50000 lies in the fourth block, which
  // kept its place on the timeline.
  EXPECT_EQ(mic[40'000], 0);
  EXPECT_EQ(mic[50'000], 16'383);
}

TEST_F(SourceTrackWriterTest, ATailThatNeverArrivedIsFilledAtTheEnd) {
  auto writer = makeWriter();
  submit(*writer, 0, 1'000, 0.5f);
  const auto result = writer->finish(40'000);  // more than two silence chunks
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["complete"], false);
  // The microphone-only block gave the system track 1000 silent frames; the other 39000 are filled
  // in by finish, which knows the length from its argument.
  EXPECT_EQ(samplesOf(paths_.systemAudio).size(), 40'000u);
  EXPECT_EQ(Event::parse(readText(paths_.manifest))["unknownRanges"],
            Event::parse(R"([{"startFrame":1000,"endFrame":40000}])"));
}

TEST_F(SourceTrackWriterTest, TracksThatCannotMatchTheMainFileAreDeleted) {
  // Each duration isolates one cause. The overlapping blocks end at frame 1500, below 2000, so
  // they are not rejected for being too long, and the mismatched system block comes with a
  // duration equal to its microphone block.
  const struct {
    const char* name;
    std::function<void(SourceTrackWriter&)> feed;
    uint64_t durationFrames;
  } cases[] = {
      {"longer than the main file", [](auto& w) { submit(w, 0, 1'000, 0.5f); }, 999},
      {"overlapping blocks",
       [](auto& w) {
         submit(w, 0, 1'000, 0.5f);
         submit(w, 500, 1'000, 0.5f);
       },
       2'000},
      {"system block of another length",
       [](auto& w) {
         const std::vector<float> mic(1'000, 0.5f);
         const std::vector<float> system(999, 0.5f);
         w.submit(0, mic, std::span<const float>(system));
       },
       1'000},
  };
  for (const auto& c : cases) {
    auto writer = makeWriter();
    c.feed(*writer);
    EXPECT_FALSE(writer->finish(c.durationFrames)) << c.name;
    EXPECT_TRUE(noTrackFiles()) << c.name;
    EXPECT_TRUE(fs::is_directory(dir_ / "activity")) << c.name;
  }
}

TEST_F(SourceTrackWriterTest, AFailedTrackWriteAbandonsTheTracks) {
  auto writer = makeWriter();
  submit(*writer, 0, 1'000, 0.5f);
  // The first block must be in the files before the limit applies, so that the second one is the
  // write that fails.
  runtime_.runUntilIdle();
  {
    // Room for the header, the first block's 1000 two-byte samples and 100 bytes more. The second
    // block needs 2000 bytes, so its write cannot complete. The queue has to run inside these
    // braces, while the limit exists.
    testing::FileSizeLimit limit(44 + 2'000 + 100);
    submit(*writer, 1'000, 1'000, 0.5f);
    runtime_.runUntilIdle();
  }
  // Submitted after the limit's scope has ended: one failed write is enough to give up the tracks,
  // even if later blocks could be written.
  submit(*writer, 2'000, 1'000, 0.5f);
  EXPECT_FALSE(writer->finish(3'000));
  EXPECT_TRUE(noTrackFiles());
}

TEST_F(SourceTrackWriterTest, BlocksAfterTheEndAreIgnored) {
  auto finished = makeWriter();
  submit(*finished, 0, 320, 0.5f);
  ASSERT_TRUE(finished->finish(320));
  submit(*finished, 320, 320, 0.5f);
  runtime_.runUntilIdle();
  EXPECT_EQ(samplesOf(paths_.microphone).size(), 320u);

  // Uses the same paths while the finished tracks are still there, so create has to accept
  // existing files, and discard has to leave none of them behind.
  auto discarded = makeWriter();
  submit(*discarded, 0, 320, 0.5f);
  discarded->discard();
  EXPECT_TRUE(noTrackFiles());
  // A late block must not bring the deleted files back, even once the queue has had its chance to
  // run.
  submit(*discarded, 320, 320, 0.5f);
  runtime_.runUntilIdle();
  EXPECT_TRUE(noTrackFiles());
}

TEST_F(SourceTrackWriterTest, CreationFailsWhenTheDirectoryOrATrackCannotBeMade) {
  // "activity" is a file: the directory cannot be created.
  std::ofstream(dir_ / "activity") << "x";
  EXPECT_FALSE(SourceTrackWriter::create(runtime_, audioPath_));
  // Clears the first obstacle, so the second create gets past the directory and fails at the track
  // instead.
  fs::remove(dir_ / "activity");

  // The system track's name is taken by a directory: the microphone track is removed again.
  fs::create_directories(paths_.systemAudio);
  EXPECT_FALSE(SourceTrackWriter::create(runtime_, audioPath_));
  EXPECT_FALSE(fs::exists(paths_.microphone));
}

}  // namespace
}  // namespace corvena::recorder
