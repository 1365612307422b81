/*
 * These tests drive a WavWriter through create, append and finalize on a real file, then read the
 * bytes back from disk and compare them with the expected header fields and samples. The layout
 * they pin down is a 44-byte header followed by mono 16-bit samples at 16,000 Hz, so each frame
 * takes two bytes. Many checks read the file while the writer is still open, because the header
 * has to describe usable audio before finalize runs. The fixture supplies the output path, and the
 * conversion test needs no file at all.
 */
#include "recorder/output/wav_writer.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace corvena::recorder {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian value whatever the host's byte order, starting from the highest byte:
// 80 3E 00 00 gives 16,000. The at() calls throw on a file that is too short, so a missing header
// fails the test instead of reading past the vector.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes.at(offset + i);
  return v;
}

uint16_t u16At(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// Frame 0 starts right after the 44-byte header, so frame 3 is at offset 50. The cast restores the
// sign: 0x8001 becomes -32,767.
int16_t sampleAt(const std::vector<uint8_t>& bytes, size_t frame) {
  return static_cast<int16_t>(u16At(bytes, 44 + 2 * frame));
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "out.wav").string(); }

  testing::ScratchDirectory scratch_;
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // reads scratch_.path().
  const std::filesystem::path dir_ = scratch_.path();
  std::string path_;
};

TEST_F(WavWriterTest, NewFileIsAnEmptyValidHeader) {
  auto writer = WavWriter::create(path_);
  ASSERT_TRUE(writer);
  // Read with the writer still open, so create itself has to put the header on disk.
  const auto bytes = readFile(path_);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 while there is no data.
  EXPECT_EQ(u32At(bytes, 4), 36u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32At(bytes, 16), 16u);
  EXPECT_EQ(u16At(bytes, 20), 1);
  EXPECT_EQ(u16At(bytes, 22), 1);
  EXPECT_EQ(u32At(bytes, 24), 16'000u);
  // Bytes per second: 16,000 frames of 2 bytes.
  EXPECT_EQ(u32At(bytes, 28), 32'000u);
  EXPECT_EQ(u16At(bytes, 32), 2);
  EXPECT_EQ(u16At(bytes, 34), 16);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32At(bytes, 40), 0u);
}

TEST_F(WavWriterTest, TruncatesAnExistingFile) {
  // The temporary stream is closed at the end of this statement, so all 1,000 bytes are in the
  // file before create opens it.
  std::ofstream(path_) << std::string(1000, 'x');
  auto writer = WavWriter::create(path_);
  ASSERT_TRUE(writer);
  EXPECT_EQ(fs::file_size(path_), 44u);
}

TEST_F(WavWriterTest, CreateFailsWhenTheFileCannotBeOpened) {
  // The parent directory does not exist, and create is expected not to make it.
  EXPECT_FALSE(WavWriter::create((dir_ / "missing" / "out.wav").string()));
}

// A path the file system cannot hold, or one that names something other than a regular file,
// fails at once: nothing blocks, nothing is written through it, nothing else is created.
TEST_F(WavWriterTest, CreateFailsForPathsThatAreNotRegularFiles) {
  const auto fifoWithoutReader = dir_ / "lonely.fifo";
  const auto fifoWithReader = dir_ / "read.fifo";
  ASSERT_EQ(::mkfifo(fifoWithoutReader.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoWithReader.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet. With a reader present, opening
  // the FIFO for writing can succeed, so an open error alone is not enough to refuse this path.
  const int reader = ::open(fifoWithReader.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"NUL inside the name", (dir_ / "cut").string() + std::string("\0.wav", 5)},
      {"FIFO nobody reads", fifoWithoutReader.string()},
      {"FIFO with a reader", fifoWithReader.string()},
      {"directory", dir_.string()},
      {"character device", "/dev/null"},
  };
  for (const auto& c : cases) EXPECT_FALSE(WavWriter::create(c.path)) << c.what;

  // The name holds a NUL after "cut"; passed on as a C string it would end there and create this
  // file instead.
  EXPECT_FALSE(fs::exists(dir_ / "cut"));
  char byte = 0;
  // Zero means end of file: the pipe is empty and no writer holds it open.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "bytes were written into the FIFO";
  ::close(reader);
}

TEST_F(WavWriterTest, ASymbolicLinkToAFileIsFollowed) {
  const auto target = dir_ / "target.wav";
  std::ofstream(target) << "old";
  fs::create_symlink(target, path_);
  ASSERT_TRUE(WavWriter::create(path_));
  EXPECT_EQ(fs::file_size(target), 44u);
}

// Scaling is by 32,767 on both sides, so -32,768 does not occur here. Fractions are cut toward
// zero: 0.5 gives 16,383.5 and becomes 16,383, and -0.5 becomes -16,383, where rounding down would
// give -16,384. NaN ends up at positive full scale.
TEST(WavConversion, ClipsAndTruncatesAsTheFileFormatExpects) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32'767},   {1.5f, 32'767}, {-1.0f, -32'767},   {-2.0f, -32'767},
               {0.5f, 16'383},   {NAN, 32'767},  {INFINITY, 32'767}, {-INFINITY, -32'767},
               {-0.5f, -16'383}, {0.0f, 0},      {0.99999f, 32'766}, {1e-6f, 0}};
  for (const auto& c : cases) EXPECT_EQ(floatToPcm16(c.in), c.out) << c.in;
}

TEST_F(WavWriterTest, AppendWritesSamplesNumbersFramesAndMeasuresLevel) {
  auto writer = WavWriter::create(path_);
  std::vector<std::pair<uint64_t, int>> commits;
  auto record = [&](uint64_t start, int count) { commits.emplace_back(start, count); };

  const float first[] = {1.0f, 1.5f, -1.0f, -2.0f, 0.5f, NAN};
  const auto r1 = writer->append(first, record);
  EXPECT_EQ(r1.bytes, 12u);
  EXPECT_EQ(r1.committedFrames, 6);
  EXPECT_FALSE(r1.failed);
  ASSERT_TRUE(r1.level);
  EXPECT_DOUBLE_EQ(r1.level->peak, 1.0);
  const double half = 16'383.0 / 32'767.0;
  // The level is taken from the clipped samples: five of the six, NaN included, have magnitude 1
  // and the last is 16,383 / 32,767, hence the sum of squares 5 + half².
  EXPECT_NEAR(r1.level->rms, std::sqrt((5.0 + half * half) / 6.0), 1e-12);

  const float second[] = {0.25f, -0.25f};
  writer->append(second, record);
  // Frame numbers run on across appends, so the second block starts at 6.
  EXPECT_EQ(commits, (std::vector<std::pair<uint64_t, int>>{{0, 6}, {6, 2}}));

  writer->finalize();
  const auto bytes = readFile(path_);
  const int16_t expected[] = {32'767, 32'767, -32'767, -32'767, 16'383, 32'767, 8'191, -8'191};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(sampleAt(bytes, i), expected[i]);
}

TEST_F(WavWriterTest, EmptyBlockCommitsZeroFramesAndHasNoLevel) {
  auto writer = WavWriter::create(path_);
  std::vector<std::pair<uint64_t, int>> commits;
  // The callback still runs for an empty block, with a count of 0.
  const auto result = writer->append({}, [&](uint64_t s, int n) { commits.emplace_back(s, n); });
  EXPECT_EQ(result.committedFrames, 0);
  EXPECT_FALSE(result.level);
  EXPECT_EQ(commits, (std::vector<std::pair<uint64_t, int>>{{0, 0}}));
  EXPECT_EQ(fs::file_size(path_), 44u);
}

TEST_F(WavWriterTest, HeaderIsRewrittenAfterEvery16000Bytes) {
  // At two bytes a sample, 7,999 samples are 15,998 bytes and leave the header at 0. The 8,001
  // case shows that a rewrite covers the whole block, not just the first 16,000 bytes.
  const struct {
    size_t samples;
    uint32_t headerDataBytes;
  } cases[] = {{7'999, 0}, {8'000, 16'000}, {8'001, 16'002}};
  for (const auto& c : cases) {
    auto writer = WavWriter::create(path_);
    writer->append(std::vector<float>(c.samples, 0.1f));
    const auto bytes = readFile(path_);  // read before finalize: what a crash would leave
    EXPECT_EQ(bytes.size(), 44 + 2 * c.samples);
    EXPECT_EQ(u32At(bytes, 40), c.headerDataBytes) << c.samples;
    EXPECT_EQ(u32At(bytes, 4), c.headerDataBytes + 36) << c.samples;
  }
}

TEST_F(WavWriterTest, RewriteCountsBytesAcrossSmallBlocks) {
  auto writer = WavWriter::create(path_);
  // Each block is 640 bytes, so the 25th reaches the threshold exactly; the 26th brings the data
  // to 16,640 while the header stays behind.
  for (int i = 0; i < 25; ++i) writer->append(std::vector<float>(320, 0.1f));  // 16,000 bytes
  EXPECT_EQ(u32At(readFile(path_), 40), 16'000u);
  writer->append(std::vector<float>(320, 0.1f));
  EXPECT_EQ(u32At(readFile(path_), 40), 16'000u);  // not again until the next 16,000
}

TEST_F(WavWriterTest, FinalizeReportsDurationAndIsIdempotent) {
  auto writer = WavWriter::create(path_);
  writer->append(std::vector<float>(16'000, 0.0f));
  const auto first = writer->finalize();
  EXPECT_EQ(first.path, path_);
  EXPECT_DOUBLE_EQ(first.duration, 1.0);
  const auto second = writer->finalize();
  EXPECT_EQ(second.path, path_);
  EXPECT_DOUBLE_EQ(second.duration, 1.0);
  EXPECT_EQ(u32At(readFile(path_), 40), 32'000u);

  // An append after finalize is ignored, not reported as a failure, and leaves the file as it was.
  const auto afterFinalize = writer->append(std::vector<float>(10, 0.5f));
  EXPECT_EQ(afterFinalize.committedFrames, 0);
  EXPECT_FALSE(afterFinalize.failed);
  EXPECT_EQ(fs::file_size(path_), 44u + 32'000u);
}

TEST_F(WavWriterTest, BlockPastTheSizeLimitFailsAndKeepsTheFileValid) {
  // The limit counts sample data only; the header comes on top, which makes the full file 144
  // bytes.
  auto writer = WavWriter::create(path_, /*maxDataBytes=*/100);
  EXPECT_FALSE(writer->append(std::vector<float>(50, 0.1f)).failed);  // exactly 100 bytes fit
  const auto over = writer->append(std::vector<float>(1, 0.1f));
  EXPECT_TRUE(over.failed);
  EXPECT_EQ(over.committedFrames, 0);
  EXPECT_EQ(writer->dataByteCount(), 100u);
  EXPECT_DOUBLE_EQ(writer->finalize().duration, 50.0 / 16'000);
  EXPECT_EQ(fs::file_size(path_), 144u);
}

TEST_F(WavWriterTest, FailedWriteIsReportedOnceAndLaterAppendsDoNothing) {
  auto writer = WavWriter::create(path_);
  writer->append(std::vector<float>(100, 0.1f));
  {
    // Leaves room for 10 bytes of the second 200-byte block, so the write stops partway instead of
    // failing before it starts. The scope ends the limit's life before finalize.
    testing::FileSizeLimit limit(44 + 200 + 10);
    const auto failed = writer->append(std::vector<float>(100, 0.1f));
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.committedFrames, 0);
    EXPECT_FALSE(failed.level);

    bool called = false;
    const auto later =
        writer->append(std::vector<float>(1, 0.1f), [&](uint64_t, int) { called = true; });
    // Only the append that hit the error reports it, so a caller has to act on that first result.
    EXPECT_FALSE(later.failed);
    EXPECT_EQ(later.committedFrames, 0);
    EXPECT_FALSE(called);
  }
  const auto result = writer->finalize();
  EXPECT_DOUBLE_EQ(result.duration, 100.0 / 16'000);
  EXPECT_EQ(u32At(readFile(path_), 40), 200u);
  // The part of the refused block that did reach the disk is cut off again.
  EXPECT_EQ(fs::file_size(path_), 244u);
}

}  // namespace
}  // namespace corvena::recorder
