// The recovery write clock in virtual time: what it writes on which tick, where the rebuilt
// microphone's first buffer lands, and how the timeline goes on after it.

#include "recorder/microphone/mic_recovery_write_clock.h"

#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kBlock = MicRecoveryWriteClock::kBlockFrames;
constexpr int16_t kQuarter = 8191;  // 0.25 in the file
constexpr int16_t kHalf = 16383;    // 0.5 in the file

// The session's side of a claim: a microphone generation under a lock of its own rank, and a
// commit path that appends the block and notes the frame index it landed on.
struct FakeMicSession {
  struct Commit {
    uint64_t startFrame = 0;
    int frames = 0;
  };

  runtime::NamedLock micGenerationLock{"micGenerationLock", lockRank::micGeneration};
  uint64_t micGeneration = 1;
  bool fenced = false;   // the commit path refuses the block
  bool recorded = true;  // the microphone's audio goes into the file
  std::vector<Commit> commits;

  MicClaimCommit commitFor(uint64_t captureGeneration, std::shared_ptr<WavWriter> writer) {
    MicClaimCommit commit;
    commit.underCaptureGeneration = [this, captureGeneration](const std::function<void()>& body) {
      std::lock_guard lock(micGenerationLock);
      if (micGeneration != captureGeneration) return false;
      body();
      return true;
    };
    commit.commit =
        [this, writer](std::span<const float> samples) -> std::optional<WavWriter::AppendResult> {
      if (fenced) return std::nullopt;
      return writer->append(samples, [this](uint64_t start, int frames) {
        commits.push_back({start, frames});
      });
    };
    commit.recordsMicrophone = [this] { return recorded; };
    return commit;
  }
};

class WriteClock : public ::testing::Test {
 protected:
  WriteClock() {
    gate_.beginSession(session_);
    gate_.activate(token_);
  }

  std::shared_ptr<WavWriter> makeWriter(const char* name,
                                        uint32_t maxDataBytes = WavWriter::kMaxDataBytes) {
    return std::shared_ptr<WavWriter>(
        WavWriter::create((scratch_.path() / name).string(), maxDataBytes));
  }

  // The recorder's callbacks take the source-commit lock, which ranks after the clock's lock
  // and before the mix gate's and the writer's: taking it here checks the order of a tick.
  void start(const std::shared_ptr<WavWriter>& writer,
             std::optional<uint64_t> timelineEndNanos = std::nullopt) {
    clock_->start(
        session_, writer, gate_,
        [this](int64_t frames, bool hadSignal) {
          std::lock_guard lock(sourceCommitLock_);
          systemCommits_.emplace_back(frames, hadSignal);
        },
        [this] {
          std::lock_guard lock(sourceCommitLock_);
          ++failures_;
        },
        timelineEndNanos);
  }

  uint64_t frames(const std::shared_ptr<WavWriter>& writer) { return writer->dataByteCount() / 2; }
  uint64_t frames() { return frames(writer_); }

  // The samples of the file as written so far.
  std::vector<int16_t> samples() {
    std::ifstream in(writer_->path(), std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> out((bytes.size() - WavWriter::kHeaderBytes) / 2);
    std::memcpy(out.data(), bytes.data() + WavWriter::kHeaderBytes, out.size() * 2);
    return out;
  }

  void runUntil(uint64_t nanos) {
    runtime_.runFor(runtime::Nanos(nanos - runtime_.monotonicNanos()));
  }

  // Keeps the clock's queue busy for `duration` from now, as a stalled timer thread would.
  void holdQueue(runtime::Nanos duration) {
    clock_->queue()->async([this, duration] { runtime_.sleepFor(duration); });
  }

  MicClaimResult claim(std::span<const float> block, MicCaptureReadiness& readiness,
                       uint64_t captureGeneration = 1) {
    return clock_->claim({session_, writer_, &gate_, block, &readiness, captureGeneration},
                         mic_.commitFor(captureGeneration, writer_));
  }

  runtime::SimRuntime runtime_;
  testing::ScratchDirectory scratch_;
  SystemAudioMixGate gate_{runtime_};
  const SessionFence session_{7, 1};
  const SystemAttachToken token_{session_, 1};
  std::shared_ptr<MicRecoveryWriteClock> clock_ = MicRecoveryWriteClock::create(runtime_);
  std::shared_ptr<WavWriter> writer_ = makeWriter("session.wav");
  FakeMicSession mic_;
  runtime::NamedLock sourceCommitLock_{"sourceCommitLock", lockRank::sourceCommit};
  std::vector<std::pair<int64_t, bool>> systemCommits_;
  int failures_ = 0;
  const std::vector<float> micBlock_ = std::vector<float>(160, 0.5f);
};

TEST_F(WriteClock, WritesOneSilentBlockEvery20Ms) {
  start(writer_);
  runtime_.runFor(19ms);
  EXPECT_EQ(frames(), 0u);
  runtime_.runFor(1ms);
  EXPECT_EQ(frames(), kBlock);
  runtime_.runFor(980ms);
  EXPECT_EQ(frames(), 50 * kBlock);  // one second of timeline for one second of wall clock
  for (const int16_t s : samples()) ASSERT_EQ(s, 0);
  EXPECT_TRUE(systemCommits_.empty());  // no system audio arrived
}

TEST_F(WriteClock, ALateTickCatchesUpAtMostTenBlocksAndLaterTicksTheRest) {
  const struct {
    runtime::Nanos hold;
    uint64_t blocksOfTheLateTick;
  } cases[] = {{120ms, 6}, {1000ms, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold.count());
    clock_->stop();
    writer_ = makeWriter(c.hold == 120ms ? "short-hold.wav" : "long-hold.wav");
    const uint64_t t0 = runtime_.monotonicNanos();
    start(writer_);
    runtime_.runFor(20ms);
    ASSERT_EQ(frames(), kBlock);
    holdQueue(c.hold);  // the tick due at 40 ms runs when the hold ends
    runtime_.runFor(c.hold - 1ns);
    EXPECT_EQ(frames(), kBlock);
    runtime_.runFor(1ns);
    EXPECT_EQ(frames(), (1 + c.blocksOfTheLateTick) * kBlock);
    // Within a second the timeline is back on the wall clock: a block per 20 ms since start.
    runtime_.runFor(1s);
    const uint64_t elapsed = runtime_.monotonicNanos() - t0;
    EXPECT_EQ(frames(), elapsed / MicRecoveryWriteClock::kBlockNanos * kBlock);
  }
}

TEST_F(WriteClock, MixesTheSystemAudioOfEachSpanAndReportsWhatItCommitted) {
  std::vector<float> system;
  system.insert(system.end(), kBlock, 0.25f);  // signal
  system.insert(system.end(), kBlock, 1e-5f);  // below the signal threshold
  system.insert(system.end(), kBlock, 0.25f);
  system[2 * kBlock + 7] = NAN;            // not reported
  system.insert(system.end(), 100, 0.5f);  // a partial block
  gate_.append(system, token_);
  start(writer_);
  // Five blocks: the tap is late for the fifth, which is bridged with silence and still counts
  // as system audio (without signal).
  runtime_.runFor(100ms);

  const auto written = samples();
  ASSERT_EQ(written.size(), 5 * kBlock);
  EXPECT_EQ(written[0], kQuarter);
  EXPECT_EQ(written[kBlock - 1], kQuarter);
  EXPECT_EQ(written[kBlock], 0);  // 1e-5 truncates to 0 in 16 bits
  EXPECT_EQ(written[3 * kBlock], kHalf);
  EXPECT_EQ(written[3 * kBlock + 99], kHalf);
  EXPECT_EQ(written[3 * kBlock + 100], 0);
  const std::vector<std::pair<int64_t, bool>> expected{
      {320, true}, {320, false}, {320, true}, {320, false}};
  EXPECT_EQ(systemCommits_, expected);
}

TEST_F(WriteClock, StartingAgainWhileRunningChangesNothingButAfterStopBeginsAfresh) {
  start(writer_);
  runtime_.runFor(30ms);
  start(writer_);  // same session and writer: keeps its grid and deadline
  runtime_.runFor(10ms);
  EXPECT_EQ(frames(), 2 * kBlock);

  runtime_.runFor(5ms);
  clock_->stop();
  runtime_.runFor(100ms);
  EXPECT_EQ(frames(), 2 * kBlock);  // stopped: nothing more

  start(writer_);  // the first block is due 20 ms after now
  runtime_.runFor(19ms);
  EXPECT_EQ(frames(), 2 * kBlock);
  runtime_.runFor(1ms);
  EXPECT_EQ(frames(), 3 * kBlock);
}

TEST_F(WriteClock, AStartForAnotherWriterLeavesTheOldOneAlone) {
  start(writer_);
  runtime_.runFor(40ms);
  const auto next = makeWriter("next.wav");
  start(next);
  runtime_.runFor(100ms);
  EXPECT_EQ(frames(writer_), 2 * kBlock);
  EXPECT_EQ(frames(next), 5 * kBlock);
}

TEST_F(WriteClock, TheFirstMicrophoneBufferTakesOverOnTheExactSamplePosition) {
  const uint64_t t0 = runtime_.monotonicNanos();
  gate_.append(std::vector<float>(100, 0.25f), token_);
  start(writer_);
  holdQueue(160ms);  // no tick runs before the claim
  runtime_.runFor(150ms);

  MicCaptureReadiness readiness(runtime_, writer_->dataByteCount());
  const auto result = claim(micBlock_, readiness);
  EXPECT_EQ(result.outcome, MicClaimOutcome::committed);
  // 130 ms since the first deadline at 20 ms: six whole blocks of gap, then the buffer.
  ASSERT_EQ(mic_.commits.size(), 1u);
  EXPECT_EQ(mic_.commits[0].startFrame, 6 * kBlock);
  EXPECT_EQ(mic_.commits[0].frames, 160);
  EXPECT_EQ(readiness.result(), MicCaptureReadinessResult::ready);
  // The buffered system audio lands at the end of the gap, right before the microphone.
  auto written = samples();
  ASSERT_EQ(written.size(), 6 * kBlock + 160);
  EXPECT_EQ(written[6 * kBlock - 101], 0);
  EXPECT_EQ(written[6 * kBlock - 100], kQuarter);
  EXPECT_EQ(written[6 * kBlock - 1], kQuarter);
  EXPECT_EQ(written[6 * kBlock], kHalf);

  // Suspended: its ticks write nothing while the microphone owns the timeline.
  runtime_.runFor(50ms);
  EXPECT_EQ(frames(), 6 * kBlock + 160);
  // A claim given up resumes exactly where the microphone stopped: the next deadline is
  // 20 ms after the microphone's last frame (at 130 ms of timeline).
  start(writer_);
  runUntil(t0 + 300'000'000);  // blocks due at 150 ... 290 ms
  written = samples();
  ASSERT_EQ(written.size(), 6 * kBlock + 160 + 8 * kBlock);
  EXPECT_EQ(written[6 * kBlock + 159], kHalf);
  EXPECT_EQ(written[6 * kBlock + 160], 0);
}

// A microphone lost, or found stalled, after its last buffer arrived: the clock fills from where
// the file ends, at most the last minute, so the file keeps the wall clock's pace.
TEST_F(WriteClock, AFreshStartFillsFromWhereTheFileEnds) {
  const struct {
    const char* what;
    uint64_t endsAgoMs;
    uint64_t firstTickBlocks;
  } cases[] = {
      {"ends now", 0, 1},
      {"ends 100 ms ago: five more blocks", 100, 6},
      {"ends 5 s ago: ten blocks a tick until caught up", 5'000, 10},
      {"ends 90 s ago: the last minute only", 90'000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->stop();
    writer_ = makeWriter("backfill.wav");
    runtime_.runFor(5s + std::chrono::milliseconds(c.endsAgoMs));
    const uint64_t now = runtime_.monotonicNanos();
    start(writer_, now - c.endsAgoMs * 1'000'000);
    runtime_.runFor(20ms);
    EXPECT_EQ(frames(), c.firstTickBlocks * kBlock);
    runtime_.runFor(8s);
    // Then the file has the wall clock's length since where it ended (up to a minute).
    EXPECT_EQ(frames(), (std::min<uint64_t>(c.endsAgoMs, 60'000) + 8'020) / 20 * kBlock);
  }
}

// The claim writes the whole 20 ms steps the ticks have not written up to now, then the buffer
// whole: none of the microphone's audio is given up.
TEST_F(WriteClock, AClaimedBufferFollowsTheUnwrittenStepsWhole) {
  const struct {
    const char* what;
    size_t frames;
    std::chrono::milliseconds claimAt;  // the ticks have written the timeline up to 200 ms
    uint64_t gapBlocks;
  } cases[] = {
      {"claimed at the next deadline", 1'600, 200ms, 0},
      {"claimed within the next step", 800, 230ms, 0},
      {"claimed two whole steps later", 160, 265ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->stop();
    writer_ = makeWriter("whole.wav");
    mic_.commits.clear();
    const uint64_t t0 = runtime_.monotonicNanos();
    start(writer_);
    runUntil(t0 + 200'000'000);
    ASSERT_EQ(frames(), 10 * kBlock);
    holdQueue(100ms);
    runUntil(t0 + static_cast<uint64_t>(std::chrono::nanoseconds(c.claimAt).count()));
    MicCaptureReadiness readiness(runtime_, writer_->dataByteCount());
    const std::vector<float> buffer(c.frames, 0.5f);
    ASSERT_EQ(claim(buffer, readiness).outcome, MicClaimOutcome::committed);
    ASSERT_EQ(mic_.commits.size(), 1u);
    EXPECT_EQ(mic_.commits[0].startFrame, (10 + c.gapBlocks) * kBlock);
    EXPECT_EQ(mic_.commits[0].frames, static_cast<int>(c.frames));
    EXPECT_EQ(readiness.result(), MicCaptureReadinessResult::ready);
  }
}

// A microphone switched off brings nothing to the file: committed after the gap, its buffer
// would be time the wall clock never had, with the system audio of that span already written.
TEST_F(WriteClock, AMicrophoneThatIsNotRecordedTakesTheTimelineOverWithoutItsBuffer) {
  const uint64_t t0 = runtime_.monotonicNanos();
  start(writer_);
  runUntil(t0 + 200'000'000);
  holdQueue(100ms);
  runUntil(t0 + 265'000'000);  // two whole steps unwritten
  mic_.recorded = false;
  MicCaptureReadiness readiness(runtime_, writer_->dataByteCount());
  const auto result = claim(std::vector<float>(1'600, 0.5f), readiness);
  EXPECT_EQ(result.outcome, MicClaimOutcome::handedOver);
  EXPECT_TRUE(mic_.commits.empty());
  EXPECT_EQ(frames(), 12 * kBlock);  // the gap up to now, nothing after it
  EXPECT_EQ(readiness.result(), MicCaptureReadinessResult::ready);
  // Suspended where the gap ended: its ticks write nothing while the microphone delivers.
  runtime_.runFor(100ms);
  EXPECT_EQ(frames(), 12 * kBlock);
}

TEST_F(WriteClock, AClaimThatCannotCommitLeavesTheClockWriting) {
  start(writer_);
  runtime_.runFor(50ms);
  const struct {
    const char* what;
    uint64_t captureGeneration;
    bool decidedReadiness;
    bool fenced;
  } cases[] = {
      {"the engine was replaced", 0, false, false},
      {"the readiness timed out", 1, true, false},
      {"the commit path fenced the block", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MicCaptureReadiness readiness(runtime_, writer_->dataByteCount());
    if (c.decidedReadiness) readiness.resolveTimeout();
    mic_.fenced = c.fenced;
    const uint64_t before = frames();
    EXPECT_EQ(claim(micBlock_, readiness, c.captureGeneration).outcome, MicClaimOutcome::dropped);
    EXPECT_TRUE(mic_.commits.empty());
    EXPECT_EQ(frames(), before);
    runtime_.runFor(20ms);
    EXPECT_EQ(frames(), before + kBlock);  // still the clock's timeline
  }
}

TEST_F(WriteClock, AnEmptyBufferDoesNotTakeTheTimelineOver) {
  start(writer_);
  runtime_.runFor(50ms);
  MicCaptureReadiness readiness(runtime_, writer_->dataByteCount());
  EXPECT_EQ(claim({}, readiness).outcome, MicClaimOutcome::committed);
  EXPECT_FALSE(readiness.result());
  runtime_.runFor(20ms);
  EXPECT_EQ(frames(), 3 * kBlock);
}

TEST_F(WriteClock, NothingIsClaimedFromAClockThatDoesNotWriteForTheCaller) {
  MicCaptureReadiness readiness(runtime_, 0);
  EXPECT_EQ(claim(micBlock_, readiness).outcome, MicClaimOutcome::notClaimed);  // never started

  const auto other = makeWriter("other.wav");
  start(other);
  runtime_.runFor(100ms);
  EXPECT_EQ(claim(micBlock_, readiness).outcome, MicClaimOutcome::notClaimed);  // another writer

  clock_->stop();
  start(writer_);
  runtime_.runFor(30ms);  // one block; the buffer was captured from 20 ms on
  ASSERT_EQ(claim(micBlock_, readiness).outcome, MicClaimOutcome::committed);
  MicCaptureReadiness next(runtime_, 0);
  EXPECT_EQ(claim(micBlock_, next).outcome, MicClaimOutcome::notClaimed);  // already claimed
  EXPECT_TRUE(mic_.commits.size() == 1 && frames() == kBlock + 160);
}

TEST_F(WriteClock, AClaimAfterMoreThanAMinuteWritesOnlyTheLastMinuteAndDropsUnplacedAudio) {
  const uint64_t t0 = runtime_.monotonicNanos();
  start(writer_);
  holdQueue(71s);
  runtime_.runFor(70s + 10ms);
  gate_.append(std::vector<float>(100, 0.25f), token_);
  MicCaptureReadiness readiness(runtime_, 0);
  ASSERT_EQ(claim(micBlock_, readiness).outcome, MicClaimOutcome::committed);
  EXPECT_EQ(mic_.commits.at(0).startFrame, 3000 * kBlock);
  for (const int16_t s : samples()) {
    if (s != 0 && s != kHalf) FAIL() << "system audio placed in a gap it cannot be located in";
  }
  std::vector<float> probe(10, 0.0f);
  gate_.mix(probe, session_);
  EXPECT_EQ(probe, std::vector<float>(10, 0.0f));  // the ring was emptied
  // The skipped ten seconds are not made up later: resumed at 70.02 s, the clock catches up
  // with the wall clock and by 72 s has written the blocks due at 70.02 ... 72.00 s.
  start(writer_);
  runUntil(t0 + 72'000'000'000);
  EXPECT_EQ(frames(), 3000 * kBlock + 160 + 100 * kBlock);
}

TEST_F(WriteClock, AFailedTickAppendReportsOnceAndStopsWriting) {
  writer_ = makeWriter("small.wav", 3 * kBlock * 2);
  start(writer_);
  runtime_.runFor(200ms);
  EXPECT_EQ(frames(), 3 * kBlock);
  EXPECT_EQ(failures_, 1);
  MicCaptureReadiness readiness(runtime_, 0);
  EXPECT_EQ(claim(micBlock_, readiness).outcome, MicClaimOutcome::notClaimed);  // inactive
}

TEST_F(WriteClock, AClaimWhoseWritesFailDecidesTheReadinessAsFailed) {
  const struct {
    const char* what;
    uint32_t maxDataBytes;
    MicClaimOutcome outcome;
  } cases[] = {
      {"the gap does not fit", 2 * kBlock * 2, MicClaimOutcome::gapWriteFailed},
      {"the buffer does not fit", 4 * kBlock * 2, MicClaimOutcome::commitFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->stop();
    writer_ = makeWriter("small.wav", c.maxDataBytes);
    start(writer_);
    holdQueue(200ms);
    runtime_.runFor(115ms);  // four blocks of gap before the buffer's first frame (at 105 ms)
    MicCaptureReadiness readiness(runtime_, 0);
    EXPECT_EQ(claim(micBlock_, readiness).outcome, c.outcome);
    EXPECT_EQ(readiness.result(), MicCaptureReadinessResult::writeFailed);
    EXPECT_TRUE(mic_.commits.empty());
    runtime_.runFor(200ms);
    EXPECT_EQ(failures_, 0);  // the readiness carries the failure, not the clock's callback
    MicCaptureReadiness next(runtime_, 0);
    EXPECT_EQ(claim(micBlock_, next).outcome, MicClaimOutcome::notClaimed);
  }
}

TEST_F(WriteClock, ASourceChangeRunsUnderTheClocksLock) {
  int held = -1;
  clock_->withSourceChange([&] { held = runtime::namedLocksHeldByThisThread(); });
  EXPECT_EQ(held, 1);
}

}  // namespace
}  // namespace corvena::recorder
