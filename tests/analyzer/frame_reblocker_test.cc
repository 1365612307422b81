/*
 * Checks how chunks of any length are recut into frames of 320 samples, with skipped time reported
 * as unknown ranges. Between calls the reblocker carries the samples of an unfinished frame, their
 * flags, the position it expects next and whether a gap still has to be marked. Push moves these
 * forward and Finish closes the timeline, so most tests make a few calls in order and look at what
 * the last one releases. Refused calls must leave that state as it was, which is shown by a valid
 * call after them.
 */
#include "analyzer/frame_reblocker.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvena::activity {
namespace {

// Sample value = frame index (mod 2^15) on the microphone, its negation on the system side,
// so every test can check where each frame's samples came from.
SourceChunk rampChunk(std::uint64_t start, std::size_t count, bool mic = true, bool sys = true) {
  SourceChunk chunk;
  chunk.startFrame = start;
  chunk.microphoneAvailable = mic;
  chunk.systemAvailable = sys;
  for (std::size_t i = 0; i < count; ++i) {
    // The modulo keeps the value between 0 and 32767, so its negation fits 16 bits as well. Frame
    // 32768 starts again at 0.
    const auto value = static_cast<std::int16_t>((start + i) % 32768);
    chunk.microphone.push_back(value);
    chunk.system.push_back(static_cast<std::int16_t>(-value));
  }
  return chunk;
}

// Works out each expected sample from the frame's own startFrame, so samples that are one position
// off fail at once. The ASSERT macros leave only this helper on failure; the calling test carries
// on.
void expectSamplesOf(const AnalysisFrame& frame) {
  for (std::size_t i = 0; i < kAnalysisFrameSamples; ++i) {
    const auto value = static_cast<std::int16_t>((frame.startFrame + i) % 32768);
    ASSERT_EQ(frame.microphone[i], value) << "frame " << frame.startFrame << " sample " << i;
    ASSERT_EQ(frame.system[i], static_cast<std::int16_t>(-value));
    ASSERT_EQ(frame.echoReference[i], frame.system[i]);  // the same span until a look-ahead
  }
}

TEST(FrameReblocker, SplitsChunksIntoFramesAndCarriesThePartial) {
  FrameReblocker reblocker;
  // 800 = 2 * 320 + 160: two frames leave now, and 160 samples from 640 wait for the next chunk to
  // complete them.
  FrameBatch first = reblocker.Push(rampChunk(0, 800));
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(first.frames[0].startFrame, 0u);
  EXPECT_EQ(first.frames[1].startFrame, 320u);
  EXPECT_TRUE(first.unknown.empty());
  for (const auto& frame : first.frames) {
    expectSamplesOf(frame);
    EXPECT_TRUE(frame.microphoneAvailable);
    EXPECT_TRUE(frame.systemAvailable);
    EXPECT_FALSE(frame.afterGap);
  }
  FrameBatch second = reblocker.Push(rampChunk(800, 160));
  ASSERT_TRUE(second.ok);
  ASSERT_EQ(second.frames.size(), 1u);
  EXPECT_EQ(second.frames[0].startFrame, 640u);
  EXPECT_FALSE(second.frames[0].afterGap);
  expectSamplesOf(second.frames[0]);
  EXPECT_TRUE(second.unknown.empty());
}

// The timeline begins at 0, so a first chunk at 500 is itself a gap. Its 700 samples give frames
// at 500 and 820 and leave 60 pending; only the first of them carries the gap mark.
TEST(FrameReblocker, GapBeforeFirstChunk) {
  FrameReblocker reblocker;
  FrameBatch batch = reblocker.Push(rampChunk(500, 700));
  ASSERT_TRUE(batch.ok);
  ASSERT_EQ(batch.unknown.size(), 1u);
  EXPECT_EQ(batch.unknown[0], (UnknownRange{0, 500, "frame_gap"}));
  ASSERT_EQ(batch.frames.size(), 2u);
  EXPECT_EQ(batch.frames[0].startFrame, 500u);  // the grid follows the chunk, never rounded
  EXPECT_TRUE(batch.frames[0].afterGap);
  EXPECT_EQ(batch.frames[1].startFrame, 820u);
  EXPECT_FALSE(batch.frames[1].afterGap);
  expectSamplesOf(batch.frames[0]);
}

// The pending samples from 640 to 800 can no longer become a frame. They are given up and joined
// with the missing 800 to 1000, giving one range instead of two that touch.
TEST(FrameReblocker, GapMergesWithPendingSamples) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 800)).ok);  // 160 pending from 640, next frame 800
  FrameBatch batch = reblocker.Push(rampChunk(1000, 320));
  ASSERT_TRUE(batch.ok);
  ASSERT_EQ(batch.unknown.size(), 1u);
  EXPECT_EQ(batch.unknown[0], (UnknownRange{640, 1000, "frame_gap"}));
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0].startFrame, 1000u);
  EXPECT_TRUE(batch.frames[0].afterGap);
}

// The gap range is reported with the chunk that reveals it, but 200 samples make no frame yet. The
// mark has to survive until 120 more complete the frame at 100, and is then used up.
TEST(FrameReblocker, AfterGapFlagWaitsForTheFirstCompleteFrame) {
  FrameReblocker reblocker;
  FrameBatch gap = reblocker.Push(rampChunk(100, 200));
  ASSERT_TRUE(gap.ok);
  EXPECT_TRUE(gap.frames.empty());
  FrameBatch next = reblocker.Push(rampChunk(300, 120));
  ASSERT_EQ(next.frames.size(), 1u);
  EXPECT_EQ(next.frames[0].startFrame, 100u);
  EXPECT_TRUE(next.frames[0].afterGap);
  EXPECT_TRUE(next.unknown.empty());
  FrameBatch later = reblocker.Push(rampChunk(420, 320));
  ASSERT_EQ(later.frames.size(), 1u);
  EXPECT_FALSE(later.frames[0].afterGap);
}

TEST(FrameReblocker, ContiguousChunkContinuesThePendingFrame) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 100)).ok);
  FrameBatch batch = reblocker.Push(rampChunk(100, 220));
  ASSERT_TRUE(batch.ok);
  EXPECT_TRUE(batch.unknown.empty());
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0].startFrame, 0u);
  EXPECT_FALSE(batch.frames[0].afterGap);
  expectSamplesOf(batch.frames[0]);
}

TEST(FrameReblocker, OverlapIsRefusedAndChangesNothing) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 800)).ok);
  // 800 is the next position expected, so 799 overlaps by a single sample; the chunk at 0 overlaps
  // completely.
  EXPECT_FALSE(reblocker.Push(rampChunk(799, 10)).ok);
  EXPECT_FALSE(reblocker.Push(rampChunk(0, 10)).ok);
  // The refused chunks moved nothing: the pending 160 samples from 640 still complete.
  FrameBatch batch = reblocker.Push(rampChunk(800, 160));
  ASSERT_TRUE(batch.ok);
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0].startFrame, 640u);
  expectSamplesOf(batch.frames[0]);
}

TEST(FrameReblocker, UnevenChunkIsRefused) {
  FrameReblocker reblocker;
  SourceChunk chunk = rampChunk(0, 320);
  chunk.system.pop_back();
  EXPECT_FALSE(reblocker.Push(chunk).ok);
  // Had the refused chunk moved the position to 320, this one at 0 would be an overlap.
  EXPECT_TRUE(reblocker.Push(rampChunk(0, 320)).ok);
}

TEST(FrameReblocker, ChunkPastTheEndOfTheTimelineIsRefused) {
  FrameReblocker reblocker;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The end, max + 5, would wrap around to 4 in 64 bits. The chunk below ends exactly at max, the
  // last end that can be represented.
  EXPECT_FALSE(reblocker.Push(rampChunk(max - 5, 10)).ok);
  FrameBatch batch = reblocker.Push(rampChunk(max - 10, 10));
  EXPECT_TRUE(batch.ok);
}

TEST(FrameReblocker, AvailabilityIsAndedOverTheFrame) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 200, true, true)).ok);
  // The first 120 samples complete the frame begun with system audio present, and the other 320
  // fill a second one. One stretch without the source is enough to make a whole frame unavailable.
  FrameBatch batch = reblocker.Push(rampChunk(200, 440, true, false));
  ASSERT_EQ(batch.frames.size(), 2u);
  EXPECT_TRUE(batch.frames[0].microphoneAvailable);
  EXPECT_FALSE(batch.frames[0].systemAvailable);
  EXPECT_FALSE(batch.frames[1].systemAvailable);
  FrameBatch after = reblocker.Push(rampChunk(640, 320, true, true));
  ASSERT_EQ(after.frames.size(), 1u);
  EXPECT_TRUE(after.frames[0].systemAvailable) << "flags reset after every emitted frame";
}

// A chunk from a new capture of the system audio marks every frame it has samples in, the one
// it begins inside included, and no frame after it.
TEST(FrameReblocker, ASystemSourceChangeMarksTheFramesOfItsChunk) {
  FrameReblocker reblocker;
  // Leaves 80 samples pending from 320, so that the changed chunk at 400 begins inside a frame.
  FrameBatch before = reblocker.Push(rampChunk(0, 400));
  ASSERT_EQ(before.frames.size(), 1u);
  EXPECT_FALSE(before.frames[0].systemSourceChanged);
  SourceChunk changed = rampChunk(400, 560);
  changed.systemSourceChanged = true;
  FrameBatch batch = reblocker.Push(changed);
  ASSERT_EQ(batch.frames.size(), 2u);
  EXPECT_TRUE(batch.frames[0].systemSourceChanged);  // 320 to 640: the change begins inside
  EXPECT_TRUE(batch.frames[1].systemSourceChanged);
  // The changed chunk ended exactly on a frame boundary at 960, so nothing of it is pending and
  // the mark must be gone.
  FrameBatch after = reblocker.Push(rampChunk(960, 320));
  ASSERT_EQ(after.frames.size(), 1u);
  EXPECT_FALSE(after.frames[0].systemSourceChanged);
}

// The pending samples had no microphone. They are dropped at the gap, and their flag must go with
// them, or the frame at 200 would wrongly count as unavailable.
TEST(FrameReblocker, GapDiscardsPendingAvailability) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 100, false, true)).ok);
  FrameBatch batch = reblocker.Push(rampChunk(200, 320, true, true));
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_TRUE(batch.frames[0].microphoneAvailable);
  ASSERT_EQ(batch.unknown.size(), 1u);
  EXPECT_EQ(batch.unknown[0], (UnknownRange{0, 200, "frame_gap"}));
}

// The pending samples from 640 to 800 and the uncaptured 800 to 1000 form a single range. Its
// reason is partial_tail, not frame_gap, because no later chunk follows.
TEST(FrameReblocker, FinishCoversPendingAndTail) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 800)).ok);
  FrameBatch batch = reblocker.Finish(1000);
  ASSERT_TRUE(batch.ok);
  EXPECT_TRUE(batch.frames.empty());
  ASSERT_EQ(batch.unknown.size(), 1u);
  EXPECT_EQ(batch.unknown[0], (UnknownRange{640, 1000, "partial_tail"}));
}

TEST(FrameReblocker, FinishBeforeTheLastChunkEndIsRefused) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 800)).ok);
  // 700 lies before 800, where the audio already received ends. A refused Finish must not close
  // the stream.
  EXPECT_FALSE(reblocker.Finish(700).ok);
  // Refused: still streaming.
  EXPECT_TRUE(reblocker.Push(rampChunk(800, 10)).ok);
}

// 640 is exactly two frames, so no range from 640 to 640 may appear.
TEST(FrameReblocker, FinishAtTheEndWithNothingPendingIsEmpty) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 640)).ok);
  FrameBatch batch = reblocker.Finish(640);
  EXPECT_TRUE(batch.ok);
  EXPECT_TRUE(batch.frames.empty());
  EXPECT_TRUE(batch.unknown.empty());
}

TEST(FrameReblocker, FinishAloneCoversTheWholeDuration) {
  FrameReblocker reblocker;
  FrameBatch batch = reblocker.Finish(16000);
  ASSERT_TRUE(batch.ok);
  ASSERT_EQ(batch.unknown.size(), 1u);
  EXPECT_EQ(batch.unknown[0], (UnknownRange{0, 16000, "partial_tail"}));
  // A duration of zero is accepted too, and gives no range of zero length.
  FrameReblocker empty;
  FrameBatch zero = empty.Finish(0);
  EXPECT_TRUE(zero.ok);
  EXPECT_TRUE(zero.unknown.empty());
}

TEST(FrameReblocker, NothingIsAcceptedAfterFinish) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Finish(320).ok);
  // The chunk at 320 would fit on seamlessly and the one at 1000 would be a plain gap, so only the
  // finished state can refuse them. The same holds for repeating Finish with an equal or a later
  // end.
  EXPECT_FALSE(reblocker.Push(rampChunk(320, 320)).ok);
  EXPECT_FALSE(reblocker.Push(rampChunk(1000, 320)).ok);
  EXPECT_FALSE(reblocker.Finish(320).ok);
  EXPECT_FALSE(reblocker.Finish(1000).ok);
}

// 319 is the most that can be pending, as one more sample completes a frame. Together 319 + 32000
// = 32319 = 100 * 320 + 319, so even then the largest chunk releases 100 frames and not 101.
TEST(FrameReblocker, LargestChunkCompletesExactlyOneHundredFrames) {
  FrameReblocker reblocker;
  ASSERT_TRUE(reblocker.Push(rampChunk(0, 319)).ok);
  FrameBatch batch = reblocker.Push(rampChunk(319, 32000));
  ASSERT_TRUE(batch.ok);
  EXPECT_EQ(batch.frames.size(), 100u);
  EXPECT_EQ(batch.frames.back().startFrame, 99u * 320u);
  for (const auto& frame : batch.frames) expectSamplesOf(frame);
}

// Frames complete at the 320th, 640th and 960th push, and the last 40 samples stay pending. The
// running count also checks that the starts follow each other without holes.
TEST(FrameReblocker, OneSampleChunksBuildFrames) {
  FrameReblocker reblocker;
  std::size_t frames = 0;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    FrameBatch batch = reblocker.Push(rampChunk(i, 1));
    ASSERT_TRUE(batch.ok);
    for (const auto& frame : batch.frames) {
      EXPECT_EQ(frame.startFrame, frames * 320);
      expectSamplesOf(frame);
      ++frames;
    }
  }
  EXPECT_EQ(frames, 3u);
}

}  // namespace
}  // namespace corvena::activity
