// Re-cutting the server's chunks into fixed buffers: whatever sizes arrive, buffers come out
// whole, in order, with holes as silence, and a ring that is full drops what arrives.

#include "platform/audio/pulse/frame_ring.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvena::audio::pulse {
namespace {

std::vector<float> counting(size_t from, size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), static_cast<float>(from));
  return samples;
}

TEST(FrameRing, ChunksOfAnySizeComeOutAsWholeBuffersInOrder) {
  const std::vector<size_t> chunkSizes[] = {{1}, {2, 6, 4}, {1000}, {3, 997, 7, 1, 4096}};
  for (const auto& sizes : chunkSizes) {
    FrameRing ring(2, 5, 10'000);  // stereo, 5 frames = 10 samples per buffer
    size_t appended = 0;
    size_t expectedNext = 0;
    for (size_t i = 0; appended < 2000; ++i) {
      const size_t size = sizes[i % sizes.size()];
      ring.append(counting(appended, size));
      appended += size;
      while (auto buffer = ring.takeBuffer()) {
        ASSERT_EQ(buffer->size(), 10u);
        for (const float sample : *buffer) ASSERT_EQ(sample, static_cast<float>(expectedNext++));
      }
    }
    EXPECT_EQ(expectedNext, appended / 10 * 10);
  }
}

TEST(FrameRing, HolesBecomeSilenceInPlace) {
  FrameRing ring(1, 4, 100);
  ring.append(counting(1, 2));
  ring.appendSilence(3);
  ring.append(counting(7, 3));
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{0, 7, 8, 9}));
  EXPECT_FALSE(ring.takeBuffer());
}

TEST(FrameRing, AFullRingDropsWhatArrivesAndCountsIt) {
  FrameRing ring(1, 4, 8);
  ring.append(counting(0, 6));
  ring.append(counting(6, 6));  // room for 2 more
  ring.appendSilence(3);        // no room
  EXPECT_EQ(ring.droppedSamples(), 7u);
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{4, 5, 6, 7}));
  ring.append(counting(100, 4));  // room again
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{100, 101, 102, 103}));
  ring.append(counting(0, 2));
  ring.clear();
  ring.append(counting(200, 4));
  EXPECT_EQ(*ring.takeBuffer(), (std::vector<float>{200, 201, 202, 203}));
}

}  // namespace
}  // namespace corvena::audio::pulse
