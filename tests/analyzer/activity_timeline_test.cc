/*
 * Feeds labelled frames into an ActivityTimeline and compares the segments that come out with
 * exact expected lists. Positions count samples, and one pushed frame covers 320 of them, so a run
 * of n frames moves the position by n * 320. A test passes the position returned by pushRun into
 * its next push; a jump between the two is how it creates a gap. The cases pin down the smoothing
 * (three like frames to enter speech, ten to enter silence, dated back to the first of them), the
 * handling of unknown stretches, and what Finish and DrainConfirmed hand out.
 */
#include "analyzer/activity_timeline.h"

#include <gtest/gtest.h>

namespace corvena::activity {
namespace {

using A = Activity;
using Segments = std::vector<ActivitySegment>;

// The empty default suits the known activities, which must carry no reason; a segment of
// A::unknown has to name one.
ActivitySegment seg(std::uint64_t start, std::uint64_t end, Activity activity,
                    std::string reason = "") {
  return ActivitySegment{start, end, activity, std::move(reason)};
}

// Pushes `count` frames of `activity` from `start`; returns the frame after them.
std::uint64_t pushRun(ActivityTimeline& timeline, std::uint64_t start, int count, Activity activity,
                      const char* reason = "") {
  for (int i = 0; i < count; ++i, start += 320) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A refused push is reported with its position and the run goes on.
    EXPECT_TRUE(timeline.Push(start, activity, reason)) << start;
  }
  return start;
}

// The 100 warm-up frames from 0: the timeline then stands at 32000, silent.
ActivityTimeline afterWarmup() {
  ActivityTimeline timeline;
  pushRun(timeline, 0, 100, A::unknown, "aec_warmup");
  return timeline;
}

// The match is on the whole string: a different case, a trailing space or a shortened name such as
// "gap" is refused.
TEST(UnknownReason, ExactlyTheEightReasons) {
  for (const char* reason :
       {"system_unavailable", "microphone_unavailable", "frame_gap", "aec_warmup", "aec_failed",
        "vad_failed", "partial_tail", "analyzer_interrupted"}) {
    EXPECT_TRUE(IsUnknownReason(reason)) << reason;
  }
  for (const char* reason : {"", "unknown", "AEC_WARMUP", "frame_gap ", "gap"}) {
    EXPECT_FALSE(IsUnknownReason(reason)) << reason;
  }
}

TEST(ActivityTimeline, WarmupIsOneSegment) {
  ActivityTimeline timeline = afterWarmup();
  EXPECT_EQ(timeline.Finish(32000), (Segments{seg(0, 32000, A::unknown, "aec_warmup")}));
}

// The two microphone frames at 33600 and 33920 are one short of the threshold, so they are
// absorbed into the silence around them and leave no segment of their own.
TEST(ActivityTimeline, TwoMicrophoneFramesDoNotSwitch) {
  ActivityTimeline timeline = afterWarmup();
  std::uint64_t f = pushRun(timeline, 32000, 5, A::silence);  // 32000..33280 inclusive starts
  ASSERT_EQ(f, 33600u);
  f = pushRun(timeline, f, 2, A::microphone);
  f = pushRun(timeline, f, 1, A::silence);
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, 32000, A::unknown, "aec_warmup"), seg(32000, f, A::silence)}));
}

TEST(ActivityTimeline, ThreeMicrophoneFramesSwitchAtTheFirst) {
  ActivityTimeline timeline = afterWarmup();
  std::uint64_t f = pushRun(timeline, 32000, 5, A::silence);
  f = pushRun(timeline, f, 2, A::microphone);
  // The warm-up segment ended at 32000 but is still the last closed one, so it is held back. The
  // silence after it is an open run, not yet a segment.
  EXPECT_TRUE(timeline.DrainConfirmed(false).size() == 0u);
  f = pushRun(timeline, f, 1, A::microphone);  // the third, at 34240
  ASSERT_EQ(f, 34560u);
  // The switch closed the silence at 33600, which makes silence the last closed segment and frees
  // the warm-up. The microphone run is still open.
  EXPECT_EQ(timeline.DrainConfirmed(false), (Segments{seg(0, 32000, A::unknown, "aec_warmup")}));
  // Finish returns the whole timeline, including the warm-up segment that was already drained.
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, 32000, A::unknown, "aec_warmup"), seg(32000, 33600, A::silence),
                      seg(33600, 34560, A::microphone)}));
}

// Leaving speech needs ten silence frames. Nine followed by a microphone frame count as a pause
// inside the speech, so all 13 frames form one segment from 0 to 4160.
TEST(ActivityTimeline, NineSilenceFramesKeepMicrophone) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  f = pushRun(timeline, f, 9, A::silence);
  f = pushRun(timeline, f, 1, A::microphone);
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, f, A::microphone)}));
}

// The tenth silence frame makes the switch, dated back to 960 where the silence began. The single
// microphone frame at the end is too short to switch back and falls into the silence, which runs
// to 4480.
TEST(ActivityTimeline, TenSilenceFramesSwitchAtTheFirst) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  const std::uint64_t silenceStart = f;
  f = pushRun(timeline, f, 10, A::silence);
  f = pushRun(timeline, f, 1, A::microphone);
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, silenceStart, A::microphone), seg(silenceStart, f, A::silence)}));
}

// Frames that differ from the current activity count only while they agree with each other.
// Microphone and both take turns here, so the count restarts at one on each frame and the starting
// silence lasts for all 6400 samples.
TEST(ActivityTimeline, AlternatingCandidatesNeverSwitch) {
  ActivityTimeline timeline;
  std::uint64_t f = 0;
  for (int i = 0; i < 20; ++i) {
    f = pushRun(timeline, f, 1, i % 2 == 0 ? A::microphone : A::both);
  }
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, f, A::silence)}));
}

// Four system_audio frames arrive, but the silence frame after the first two resets the count, so
// it never gets to three.
TEST(ActivityTimeline, CurrentActivityFrameBreaksTheAttempt) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 2, A::system_audio);
  f = pushRun(timeline, f, 1, A::silence);
  f = pushRun(timeline, f, 2, A::system_audio);
  f = pushRun(timeline, f, 1, A::silence);
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, f, A::silence)}));
}

// The switch is dated back to position 0, where the initial silence has no length yet, so no empty
// silence segment may appear in front.
TEST(ActivityTimeline, FromSilenceStraightToSpeechAtFrameZero) {
  ActivityTimeline timeline;
  const std::uint64_t f = pushRun(timeline, 0, 3, A::both);
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, f, A::both)}));
}

// Speech can change into another kind of speech without silence between, and needs three frames
// for it, not the ten that silence needs.
TEST(ActivityTimeline, SpeechToSpeechSwitchesAfterThree) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  f = pushRun(timeline, f, 3, A::both);
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, 960, A::microphone), seg(960, f, A::both)}));
}

// Nobody reports the missing samples here: the push at 1600, when 960 was expected, makes the
// timeline fill 960 to 1600 itself. The smoothing then starts over from silence, so the microphone
// activity before the gap does not carry on behind it.
TEST(ActivityTimeline, GapBetweenFramesIsFrameGapAndRestartsSmoothing) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  ASSERT_EQ(f, 960u);
  // Two microphone frames behind the gap do not reach the threshold from silence.
  f = pushRun(timeline, 1600, 2, A::microphone);
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, 960, A::microphone), seg(960, 1600, A::unknown, "frame_gap"),
                      seg(1600, f, A::silence)}));
}

// An unknown frame takes effect at once, with no threshold. It ends the microphone run at 1600,
// and the two frames after it are judged from silence again, where two are not enough.
TEST(ActivityTimeline, UnknownFrameInARunClosesIt) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 5, A::microphone);
  f = pushRun(timeline, f, 1, A::unknown, "vad_failed");
  f = pushRun(timeline, f, 2, A::microphone);
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, 1600, A::microphone), seg(1600, 1920, A::unknown, "vad_failed"),
                      seg(1920, f, A::silence)}));
}

// Neighbouring unknown frames merge only when their reasons are equal as well.
TEST(ActivityTimeline, UnknownFramesWithDifferentReasonsStaySeparate) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 2, A::unknown, "microphone_unavailable");
  f = pushRun(timeline, f, 2, A::unknown, "aec_warmup");
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, 640, A::unknown, "microphone_unavailable"),
                                          seg(640, 1280, A::unknown, "aec_warmup")}));
}

// Covers a position before the end of the timeline, a reason on a known activity, and an unknown
// frame with a bad or empty reason. The accepted push at the same position afterwards shows that
// the refusals neither moved the timeline nor added a segment.
TEST(ActivityTimeline, RefusedPushesChangeNothing) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  EXPECT_FALSE(timeline.Push(f - 1, A::microphone, ""));
  EXPECT_FALSE(timeline.Push(f, A::microphone, "aec_warmup"));
  EXPECT_FALSE(timeline.Push(f, A::silence, "frame_gap"));
  EXPECT_FALSE(timeline.Push(f, A::unknown, "bogus"));
  EXPECT_FALSE(timeline.Push(f, A::unknown, ""));
  EXPECT_TRUE(timeline.Push(f, A::unknown, "analyzer_interrupted"));
  f += 320;
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, 960, A::microphone),
                                          seg(960, 1280, A::unknown, "analyzer_interrupted")}));
}

TEST(ActivityTimeline, UnknownRanges) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::system_audio);
  // Refused in turn: a range that starts inside covered time, an empty range, and a reason outside
  // the fixed set.
  EXPECT_FALSE(timeline.PushUnknownRange(f - 1, f + 10, "frame_gap"));
  EXPECT_FALSE(timeline.PushUnknownRange(f, f, "frame_gap"));
  EXPECT_FALSE(timeline.PushUnknownRange(f, f + 10, "warmup"));
  EXPECT_TRUE(timeline.PushUnknownRange(1000, 1200, "frame_gap"));  // 960..1000 gap merges
  EXPECT_TRUE(timeline.PushUnknownRange(1200, 1300, "partial_tail"));
  // The hole from 1300 to 1400 is filled as frame_gap. It cannot merge with the partial_tail on
  // either side, so three segments result.
  EXPECT_TRUE(timeline.PushUnknownRange(1400, 1500, "partial_tail"));
  EXPECT_EQ(timeline.Finish(1500),
            (Segments{seg(0, 960, A::system_audio), seg(960, 1200, A::unknown, "frame_gap"),
                      seg(1200, 1300, A::unknown, "partial_tail"),
                      seg(1300, 1400, A::unknown, "frame_gap"),
                      seg(1400, 1500, A::unknown, "partial_tail")}));
}

// A range need not be a multiple of 320, so the frames that follow start at 1460. Three of them
// are enough to switch from silence, dated back to 1460, which leaves no silence segment between.
TEST(ActivityTimeline, RangeThenFramesStartFromSilence) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  ASSERT_TRUE(timeline.PushUnknownRange(f, f + 500, "frame_gap"));
  f = pushRun(timeline, f + 500, 3, A::microphone);
  EXPECT_EQ(timeline.Finish(f),
            (Segments{seg(0, 960, A::microphone), seg(960, 1460, A::unknown, "frame_gap"),
                      seg(1460, f, A::microphone)}));
}

// The reset ends the microphone run at 960 and returns the smoothing to silence. The position
// stays, so the next frame at 960 is contiguous and no unknown segment is inserted.
TEST(ActivityTimeline, ResetAnalysisStateRestartsSmoothingWithoutGap) {
  ActivityTimeline timeline;
  std::uint64_t f = pushRun(timeline, 0, 3, A::microphone);
  timeline.ResetAnalysisState();
  f = pushRun(timeline, f, 2, A::microphone);
  EXPECT_EQ(timeline.Finish(f), (Segments{seg(0, 960, A::microphone), seg(960, f, A::silence)}));
}

// DrainConfirmed(false) keeps back the newest segment, DrainConfirmed(true) gives that out too,
// and a segment is handed out just once. C therefore comes out only after D has been added behind
// it.
TEST(ActivityTimeline, DrainConfirmed) {
  ActivityTimeline timeline;
  EXPECT_TRUE(timeline.DrainConfirmed(false).empty());
  ASSERT_TRUE(timeline.PushUnknownRange(0, 100, "frame_gap"));     // A
  ASSERT_TRUE(timeline.PushUnknownRange(100, 200, "aec_warmup"));  // B
  ASSERT_TRUE(timeline.PushUnknownRange(200, 300, "frame_gap"));   // C
  EXPECT_EQ(timeline.DrainConfirmed(false), (Segments{seg(0, 100, A::unknown, "frame_gap"),
                                                      seg(100, 200, A::unknown, "aec_warmup")}));
  EXPECT_TRUE(timeline.DrainConfirmed(false).empty());
  ASSERT_TRUE(timeline.PushUnknownRange(300, 400, "aec_failed"));  // D
  EXPECT_EQ(timeline.DrainConfirmed(false), (Segments{seg(200, 300, A::unknown, "frame_gap")}));
  EXPECT_EQ(timeline.DrainConfirmed(true), (Segments{seg(300, 400, A::unknown, "aec_failed")}));
  EXPECT_TRUE(timeline.DrainConfirmed(true).empty());
}

// Shows why the newest segment is kept back: the second run has the same reason and extends the
// first from 3200 to 6400. Had the first been drained early, the reader would hold a segment with
// the wrong end.
TEST(ActivityTimeline, LastSegmentIsHeldBackWhileItCanGrow) {
  ActivityTimeline timeline;
  pushRun(timeline, 0, 10, A::unknown, "aec_warmup");
  EXPECT_TRUE(timeline.DrainConfirmed(false).empty());
  pushRun(timeline, 3200, 10, A::unknown, "aec_warmup");
  EXPECT_TRUE(timeline.DrainConfirmed(false).empty());
  const Segments all = timeline.Finish(6400);
  EXPECT_EQ(all, (Segments{seg(0, 6400, A::unknown, "aec_warmup")}));
  // Finish does not count as a drain, so the finished segment can still be collected here.
  EXPECT_EQ(timeline.DrainConfirmed(true), all);
}

// 198 frames end at 63360. The remaining 640 samples become partial_tail although they would hold
// two whole frames: Finish goes by what was never pushed, not by its length.
TEST(ActivityTimeline, FinishClosesTheRunAndAddsThePartialTail) {
  ActivityTimeline timeline;
  const std::uint64_t f = pushRun(timeline, 0, 198, A::silence);
  ASSERT_EQ(f, 63360u);
  EXPECT_EQ(timeline.Finish(64000),
            (Segments{seg(0, 63360, A::silence), seg(63360, 64000, A::unknown, "partial_tail")}));
}

TEST(ActivityTimeline, FinishRefusals) {
  ActivityTimeline timeline;
  pushRun(timeline, 0, 2, A::silence);
  // The timeline already reaches 640, so an end of 639 is refused. That refusal leaves it open,
  // and the next call with 640 succeeds.
  EXPECT_TRUE(timeline.Finish(639).empty());
  EXPECT_EQ(timeline.Finish(640), (Segments{seg(0, 640, A::silence)}));
  EXPECT_TRUE(timeline.Finish(640).empty()) << "already finished";
  EXPECT_FALSE(timeline.Push(640, A::silence, ""));
  EXPECT_FALSE(timeline.PushUnknownRange(640, 700, "frame_gap"));
}

// With length zero, an empty list is the correct result, the same value a refused Finish gives.
// With no frames at all, the full length becomes the partial tail.
TEST(ActivityTimeline, EmptyTimelineFinishes) {
  ActivityTimeline zero;
  EXPECT_TRUE(zero.Finish(0).empty());
  ActivityTimeline tail;
  EXPECT_EQ(tail.Finish(16000), (Segments{seg(0, 16000, A::unknown, "partial_tail")}));
}

}  // namespace
}  // namespace corvena::activity
