/*
 * Pins down the byte layout of the messages that carry captured audio, by comparing encoder output
 * with bytes written out by hand. A message is a 32-byte header of little-endian fields, followed
 * for a chunk by its samples; a finish is the header alone. Header rows start from a valid
 * encoding and overwrite one field or two, so that a refusal points at the field changed.
 * FrameMessageByteLength judges the header, while DecodeFrameMessage also needs the byte count to
 * match exactly. Both must leave their output alone when they refuse.
 */
#include "analyzer/frame_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace corvena::activity {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes in place, lowest byte first, so the patch follows the wire order whatever
// the host's own order is. The vector must already reach offset + 4. A count of 32000 (0x7D00) at
// offset 24 becomes 00 7D 00 00.
void set32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The microphone climbs by 7 from -300 and the system side falls by 5 from 11, so swapped or
// shifted sources compare unequal. In long chunks the values wrap around 16 bits, which is
// harmless because those tests look at sizes.
SourceChunk makeChunk(std::uint64_t start, std::size_t count, bool mic = true, bool sys = true) {
  SourceChunk chunk;
  chunk.startFrame = start;
  chunk.microphoneAvailable = mic;
  chunk.systemAvailable = sys;
  for (std::size_t i = 0; i < count; ++i) {
    chunk.microphone.push_back(static_cast<std::int16_t>(i * 7 - 300));
    chunk.system.push_back(static_cast<std::int16_t>(-static_cast<int>(i) * 5 + 11));
  }
  return chunk;
}

TEST(FrameFormat, ChunkHeaderExampleBytes) {
  // 32 header bytes plus 160 samples of 2 bytes for each of two sources: 32 + 160 * 4 = 672.
  const Bytes bytes = EncodeChunk(makeChunk(320, 160));
  ASSERT_EQ(bytes.size(), 672u);
  // Read as little-endian fields: magic, version 1, kind 1, flags 3 for both sources, the 64-bit
  // start 0x140 = 320, the count 0xA0 = 160 and a reserved zero.
  const Bytes expected = {0x43, 0x56, 0x53, 0x41, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                          0x00, 0x03, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 32), expected);
  std::size_t length = 0;
  ASSERT_TRUE(FrameMessageByteLength(bytes.data(), &length));
  EXPECT_EQ(length, 672u);
}

// The samples are not interleaved: both microphone samples come before the first system sample.
// The negative values show the two's complement bytes, -2 as FE FF and -32768 as 00 80.
TEST(FrameFormat, ChunkPayloadIsMicrophoneThenSystemLittleEndian) {
  SourceChunk chunk = makeChunk(0, 2);
  chunk.microphone = {1, -2};
  chunk.system = {0x1234, -32768};
  const Bytes bytes = EncodeChunk(chunk);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.end()),
            (Bytes{0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80}));
}

TEST(FrameFormat, EncodeChunkReservesExactCapacity) {
  const Bytes bytes = EncodeChunk(makeChunk(0, 1000));
  EXPECT_EQ(bytes.size(), 32u + 4000u);
  // The size alone would also match a vector that grew step by step; equal capacity demands one
  // exact reservation.
  EXPECT_EQ(bytes.capacity(), 32u + 4000u);
}

// Byte 12 is the low byte of the flags word: bit 0 stands for the microphone, bit 1 for the system
// audio.
TEST(FrameFormat, EncodeChunkFlags) {
  EXPECT_EQ(EncodeChunk(makeChunk(0, 1, true, false))[12], 1);
  EXPECT_EQ(EncodeChunk(makeChunk(0, 1, false, true))[12], 2);
  EXPECT_EQ(EncodeChunk(makeChunk(0, 1, false, false))[12], 0);
}

// A chunk holds 1 to 32000 samples per source, the same number for both. The encoder reports a
// refusal as an empty vector, so callers have to check for it before sending.
TEST(FrameFormat, EncodeChunkRefusesBadSizes) {
  EXPECT_TRUE(EncodeChunk(makeChunk(0, 0)).empty());
  EXPECT_TRUE(EncodeChunk(makeChunk(0, 32001)).empty());
  SourceChunk uneven = makeChunk(0, 10);
  uneven.system.pop_back();
  EXPECT_TRUE(EncodeChunk(uneven).empty());
  EXPECT_EQ(EncodeChunk(makeChunk(0, 32000)).size(), 128032u);
}

// Both numbers have different digits in each byte, so a swapped or misplaced byte shows. The count
// at offset 24 stays zero, and the dropped frames take the word that a chunk keeps reserved.
TEST(FrameFormat, FinishBytes) {
  const Bytes bytes = EncodeFinish(0x0102030405060708ull, 0xA1B2C3D4u);
  const Bytes expected = {0x43, 0x56, 0x53, 0x41, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                          0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(bytes, expected);
  std::size_t length = 0;
  ASSERT_TRUE(FrameMessageByteLength(bytes.data(), &length));
  EXPECT_EQ(length, 32u);
}

struct HeaderCase {
  std::string name;
  Bytes header;
  bool valid;
  std::size_t length;
};

// Patches the count after encoding, because EncodeChunk itself refuses 0 and 32001. The payload is
// cut off: the length check is given the header only.
Bytes chunkHeader(std::uint32_t count) {
  Bytes bytes = EncodeChunk(makeChunk(320, 160));
  bytes.resize(32);
  set32(bytes, 24, count);
  return bytes;
}

std::vector<HeaderCase> headerCases() {
  std::vector<HeaderCase> cases;
  const Bytes chunk = chunkHeader(160);
  const Bytes finish = EncodeFinish(16000, 0);
  // Takes the bytes by value, so each row patches its own copy and the shared headers stay valid
  // for the next.
  auto with = [](Bytes bytes, std::size_t offset, std::uint32_t value) {
    set32(bytes, offset, value);
    return bytes;
  };
  cases.push_back({"chunk_ok", chunk, true, 672});
  cases.push_back({"chunk_count_32000", chunkHeader(32000), true, 128032});
  cases.push_back({"chunk_count_1", chunkHeader(1), true, 36});
  cases.push_back({"chunk_count_32001", chunkHeader(32001), false, 0});
  cases.push_back({"chunk_count_0", chunkHeader(0), false, 0});
  cases.push_back({"chunk_flags_0", with(chunk, 12, 0), true, 672});
  cases.push_back({"chunk_flags_1", with(chunk, 12, 1), true, 672});
  cases.push_back({"chunk_flags_2", with(chunk, 12, 2), true, 672});
  // 7 is both availability bits plus bit 2, the source change; 8 in the next row is the lowest bit
  // without a meaning.
  cases.push_back({"chunk_flags_source_changed", with(chunk, 12, 7), true, 672});
  cases.push_back({"chunk_flags_8", with(chunk, 12, 8), false, 0});
  cases.push_back({"chunk_flags_high_bit", with(chunk, 12, 0x80000003u), false, 0});
  cases.push_back({"chunk_reserved_nonzero", with(chunk, 28, 1), false, 0});
  cases.push_back({"chunk_reserved_high", with(chunk, 28, 0x01000000u), false, 0});
  cases.push_back({"version_0", with(chunk, 4, 0), false, 0});
  cases.push_back({"version_2", with(chunk, 4, 2), false, 0});
  cases.push_back({"kind_0", with(chunk, 8, 0), false, 0});
  cases.push_back({"kind_3", with(chunk, 8, 3), false, 0});
  // Kind 3 is refused both with a count that would suit a chunk (160) and with the zero a finish
  // needs.
  cases.push_back({"kind_3_with_count_0", with(with(chunk, 8, 3), 24, 0), false, 0});
  cases.push_back({"finish_ok", finish, true, 32});
  // Offset 28 must be zero in a chunk, but here it counts dropped frames and may take any value.
  cases.push_back({"finish_any_dropped", with(finish, 28, 0xFFFFFFFFu), true, 32});
  cases.push_back(
      {"finish_any_duration", with(with(finish, 16, 0xFFFFFFFFu), 20, 0xFFFFFFFFu), true, 32});
  cases.push_back({"finish_count_nonzero", with(finish, 24, 1), false, 0});
  cases.push_back({"finish_flags_nonzero", with(finish, 12, 1), false, 0});
  cases.push_back({"finish_version_2", with(finish, 4, 2), false, 0});
  Bytes badMagic = chunk;
  badMagic[0] = 'c';
  cases.push_back({"magic_lowercase", badMagic, false, 0});
  Bytes badMagicEnd = finish;
  badMagicEnd[3] = 'B';
  cases.push_back({"magic_last_byte", badMagicEnd, false, 0});
  cases.push_back({"all_zero", Bytes(32, 0), false, 0});
  return cases;
}

class HeaderTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTable, ValidatesHeader) {
  const HeaderCase& c = GetParam();
  ASSERT_EQ(c.header.size(), 32u);
  // A marker that no row expects as its length, so a write on the refused path is noticed.
  std::size_t length = 12345;
  EXPECT_EQ(FrameMessageByteLength(c.header.data(), &length), c.valid);
  if (c.valid) {
    EXPECT_EQ(length, c.length);
  } else {
    EXPECT_EQ(length, 12345u) << "an invalid header leaves the length alone";
  }
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, HeaderTable, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FrameFormat, NullPointersAreInvalid) {
  const Bytes finish = EncodeFinish(0, 0);
  std::size_t length = 0;
  EXPECT_FALSE(FrameMessageByteLength(nullptr, &length));
  EXPECT_FALSE(FrameMessageByteLength(finish.data(), nullptr));
}

// Only one source is available, so decoding the two flags the wrong way round would fail.
TEST(FrameFormat, DecodeChunkRoundTrip) {
  const SourceChunk chunk = makeChunk(320, 160, true, false);
  FrameMessage message;
  ASSERT_TRUE(DecodeFrameMessage(EncodeChunk(chunk), &message));
  EXPECT_FALSE(message.finish);
  EXPECT_EQ(message.chunk.startFrame, 320u);
  EXPECT_EQ(message.chunk.microphone, chunk.microphone);
  EXPECT_EQ(message.chunk.system, chunk.system);
  EXPECT_TRUE(message.chunk.microphoneAvailable);
  EXPECT_FALSE(message.chunk.systemAvailable);
  EXPECT_EQ(message.durationFrames, 0u);
  EXPECT_EQ(message.droppedFrames, 0u);
}

TEST(FrameFormat, DecodeFinish) {
  FrameMessage message;
  ASSERT_TRUE(DecodeFrameMessage(EncodeFinish(64000, 5), &message));
  EXPECT_TRUE(message.finish);
  EXPECT_EQ(message.durationFrames, 64000u);
  EXPECT_EQ(message.droppedFrames, 5u);
  EXPECT_TRUE(message.chunk.microphone.empty());
  EXPECT_TRUE(message.chunk.system.empty());
  EXPECT_EQ(message.chunk.startFrame, 0u);
}

TEST(FrameFormat, DefaultMessageIsZero) {
  const FrameMessage message;
  EXPECT_FALSE(message.finish);
  EXPECT_EQ(message.chunk.startFrame, 0u);
  EXPECT_TRUE(message.chunk.microphone.empty());
  EXPECT_FALSE(message.chunk.microphoneAvailable);
  EXPECT_FALSE(message.chunk.systemAvailable);
  EXPECT_EQ(message.durationFrames, 0u);
  EXPECT_EQ(message.droppedFrames, 0u);
}

// One byte short (671), one byte over (673), less than a header and nothing at all are each
// refused; trailing bytes are not ignored.
TEST(FrameFormat, DecodeRequiresExactLength) {
  const Bytes bytes = EncodeChunk(makeChunk(320, 160));
  ASSERT_EQ(bytes.size(), 672u);
  FrameMessage message;
  message.durationFrames = 99;  // a marker: failures leave *out untouched
  Bytes shorter(bytes.begin(), bytes.end() - 1);
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(DecodeFrameMessage(shorter, &message));
  EXPECT_FALSE(DecodeFrameMessage(longer, &message));
  EXPECT_FALSE(DecodeFrameMessage(Bytes(bytes.begin(), bytes.begin() + 31), &message));
  EXPECT_FALSE(DecodeFrameMessage(Bytes(), &message));
  Bytes finishLonger = EncodeFinish(1, 0);
  finishLonger.push_back(0);
  EXPECT_FALSE(DecodeFrameMessage(finishLonger, &message));
  EXPECT_EQ(message.durationFrames, 99u);
  EXPECT_FALSE(DecodeFrameMessage(bytes, nullptr));
}

TEST(FrameFormat, DecodeRefusesInvalidHeader) {
  Bytes bytes = EncodeChunk(makeChunk(0, 4));
  // The size still fits the count of 4, so only the nonzero reserved word can cause the refusal.
  set32(bytes, 28, 7);
  FrameMessage message;
  EXPECT_FALSE(DecodeFrameMessage(bytes, &message));
}

struct SampleCase {
  float value;
  std::int16_t expected;
};

// Scaling is by 32767 and drops the fraction: 0.5 gives 16383.5 and so 16383. Finite values beyond
// full scale are clamped, to -32767 rather than -32768 below, while NaN and both infinities become
// silence.
TEST(FrameFormat, SampleConversion) {
  const SampleCase cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
      {2.0f, 32767},
      {-2.0f, -32767},
      {0.0f, 0},
  };
  for (const SampleCase& c : cases) {
    EXPECT_EQ(sampleFromFloat(c.value), c.expected) << c.value;
  }
  SourceChunk chunk = makeChunk(0, 2);
  chunk.microphone = {sampleFromFloat(1.0f), sampleFromFloat(-1.0f)};
  const Bytes bytes = EncodeChunk(chunk);
  EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 36), (Bytes{0xFF, 0x7F, 0x01, 0x80}));
}

}  // namespace
}  // namespace corvena::activity
