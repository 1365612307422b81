/*
 * Appends 20 ms blocks of silence mixed with system audio to the session's writer, paced by one
 * deadline that marks when the next block's span is over. A start sets the deadline and a
 * repeating timer, ticks and catchUp write the blocks due, and a claim writes the remaining gap
 * before a microphone buffer commits. A generation number turns ticks of a replaced timer into
 * no-ops. A claim that takes over leaves session, writer and timer in place, so a later start for
 * the same pair resumes from the kept position.
 */
#include "recorder/microphone/mic_recovery_write_clock.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

namespace corvena::recorder {

namespace {

// At this rate the 320 frames of a block come to 320 * 62,500 = 20,000,000 ns, exactly
// kBlockNanos, so whole blocks and single frames advance the deadline without rounding drift.
constexpr uint64_t kNanosPerFrame = 1'000'000'000 / WavWriter::kSampleRate;  // 62,500

// The span's system audio, when it may be reported: all of its valid samples are finite.
// Answers whether any of them reaches the signal threshold.
std::optional<bool> systemSignal(std::span<const float> contribution, size_t validCount) {
  bool hadSignal = false;
  for (size_t i = 0; i < std::min(validCount, contribution.size()); ++i) {
    // One NaN or infinity discards the answer for the whole block, even after a loud sample; an
    // empty result means "do not report", while false means "report as silent".
    if (!std::isfinite(contribution[i])) return std::nullopt;
    if (std::fabs(contribution[i]) >= MicRecoveryWriteClock::kSignalThreshold) hadSignal = true;
  }
  return hadSignal;
}

}  // namespace

std::shared_ptr<MicRecoveryWriteClock> MicRecoveryWriteClock::create(runtime::Runtime& runtime) {
  return std::shared_ptr<MicRecoveryWriteClock>(new MicRecoveryWriteClock(runtime));
}

MicRecoveryWriteClock::MicRecoveryWriteClock(runtime::Runtime& runtime)
    : runtime_(runtime),
      queue_(runtime.makeSerialQueue("recorder.mic-recovery-write", runtime::Qos::userInitiated)) {}

// Compares identity only and ignores active_, because start also asks it about a suspended clock.
bool MicRecoveryWriteClock::writesForLocked(const SessionFence& session,
                                            const std::shared_ptr<WavWriter>& writer) const {
  return session_ && *session_ == session && writer_ == writer;
}

bool MicRecoveryWriteClock::writesForLocked(const TickContext& context) const {
  return active_ && generation_ == context.generation &&
         writesForLocked(context.session, context.writer);
}

void MicRecoveryWriteClock::start(const SessionFence& session,
                                  const std::shared_ptr<WavWriter>& writer,
                                  SystemAudioMixGate& mixGate, SystemCommitCallback onSystemCommit,
                                  FailureCallback onFailure,
                                  std::optional<uint64_t> timelineEndNanos) {
  if (!writer) return;
  std::unique_ptr<runtime::RepeatingTimer> retired;
  {
    runtime::NamedLockGuard guard(lock_);
    // Already running for this pair: the position, callbacks and timer stay, and a new
    // timelineEndNanos is ignored, so repeated starts are harmless to the timeline.
    if (active_ && writesForLocked(session, writer)) return;
    if (suspendedByMicrophoneClaim_ && writesForLocked(session, writer)) {
      // The claim was given up: go on from where the microphone left the timeline.
      active_ = true;
      suspendedByMicrophoneClaim_ = false;
      mixGate.timelineConsumerChanged(session);
      return;
    }
    // A tick of the old timer may still be queued or waiting for the lock; its older generation
    // makes it write nothing.
    ++generation_;
    active_ = true;
    suspendedByMicrophoneClaim_ = false;
    session_ = session;
    writer_ = writer;
    const uint64_t now = runtime_.monotonicNanos();
    // The comparison keeps the unsigned subtraction from wrapping when the monotonic clock reads
    // less than 60 s.
    const uint64_t earliest = now > kMaxBackfillNanos ? now - kMaxBackfillNanos : 0;
    // An end 75 s ago is raised to 60 s ago, and one later than now is lowered to now.
    const uint64_t timelineEnd =
        timelineEndNanos ? std::clamp(*timelineEndNanos, earliest, now) : now;
    nextWriteDeadlineNanos_ = timelineEnd + kBlockNanos;
    retired = std::move(timer_);
    TickContext context{generation_,         session, writer, &mixGate, std::move(onSystemCommit),
                        std::move(onFailure)};
    // Copied before the timer's lambda takes the original by move; catchUp needs the same writer,
    // gate and callbacks.
    tickContext_ = context;
    mixGate.timelineConsumerChanged(session);
    timer_ = runtime_.makeRepeatingTimer(queue_, std::chrono::nanoseconds(kBlockNanos),
                                         [weak = weak_from_this(), context = std::move(context)] {
                                           if (const auto self = weak.lock()) self->tick(context);
                                         });
  }
  if (retired) retired->cancel();
}

void MicRecoveryWriteClock::stop() {
  std::unique_ptr<runtime::RepeatingTimer> retired;
  {
    runtime::NamedLockGuard guard(lock_);
    // Besides fencing off ticks, stop forgets the session and the suspension, so the next start
    // cannot resume the old position.
    ++generation_;
    active_ = false;
    suspendedByMicrophoneClaim_ = false;
    session_.reset();
    writer_.reset();
    retired = std::move(timer_);
    tickContext_.reset();
    nextWriteDeadlineNanos_ = 0;
  }
  if (retired) retired->cancel();
}

void MicRecoveryWriteClock::catchUp() {
  FailureCallback failed;
  {
    runtime::NamedLockGuard guard(lock_);
    if (!tickContext_) return;
    const TickContext& context = *tickContext_;
    const uint64_t now = runtime_.monotonicNanos();
    // Has no limit per call, unlike a tick. With the deadline at 100 ms and now at 165 ms it
    // writes the blocks due at 100, 120, 140 and 160 and leaves the deadline at 180.
    while (writesForLocked(context) && nextWriteDeadlineNanos_ <= now) {
      if (!writeBlockLocked(context, now)) {
        failed = context.onFailure;
        break;
      }
    }
  }
  if (failed) failed();
}

void MicRecoveryWriteClock::withSourceChange(const std::function<void()>& body) {
  runtime::NamedLockGuard guard(lock_);
  body();
}

void MicRecoveryWriteClock::tick(const TickContext& context) {
  runtime::assertOnQueue(*queue_);
  const uint64_t now = runtime_.monotonicNanos();
  FailureCallback failed;
  {
    runtime::NamedLockGuard guard(lock_);
    if (!writesForLocked(context) || now < nextWriteDeadlineNanos_) return;
    // A deadline missed by 45 ms gives late = 2, so three blocks are written. Beyond ten the
    // deadline stays in the past and the following ticks go on from there.
    const uint64_t late = std::min((now - nextWriteDeadlineNanos_) / kBlockNanos, kMaxLateBlocks);
    for (uint64_t block = 0; block <= late && writesForLocked(context); ++block) {
      if (!writeBlockLocked(context, now)) {
        failed = context.onFailure;
        break;
      }
    }
  }
  // Called after the lock is released, from a copy of the callback, so the handler does not run
  // inside the clock's critical section.
  if (failed) failed();
}

bool MicRecoveryWriteClock::writeBlockLocked(const TickContext& context, uint64_t now) {
  auto& samples = blockScratch_;
  auto& contribution = contributionScratch_;
  samples.assign(kBlockFrames, 0.0f);
  contribution.assign(kBlockFrames, 0.0f);
  // True when at least one more block is due after this one: with the deadline at 100 ms, now at
  // 119 is on pace and 120 is behind.
  const bool behind = now >= nextWriteDeadlineNanos_ + kBlockNanos;
  const auto validCount = context.mixGate->mix(samples, context.session, contribution, behind);
  const auto appended = context.writer->append(samples);
  nextWriteDeadlineNanos_ += kBlockNanos;
  if (appended.failed) {
    active_ = false;
    return false;
  }
  // System audio is reported only when the whole block reached the file and the gate mixed in at
  // least one valid sample. The callback runs with lock_ held.
  if (appended.committedFrames == static_cast<int>(kBlockFrames) && validCount &&
      *validCount >= 1 && context.onSystemCommit) {
    if (const auto hadSignal = systemSignal(contribution, *validCount)) {
      context.onSystemCommit(static_cast<int64_t>(*validCount), *hadSignal);
    }
  }
  return true;
}

MicClaimResult MicRecoveryWriteClock::claim(const MicClaimRequest& request,
                                            const MicClaimCommit& commit) {
  runtime::NamedLockGuard guard(lock_);
  // A suspended clock also answers notClaimed, so once one buffer has taken over, the later ones
  // go through the normal commit path.
  if (!active_ || !writesForLocked(request.session, request.writer)) return {};
  assert(request.readiness);

  // The silence between the clock's position and now; beyond 60 s only the newest part. The
  // buffer follows it whole: none of the microphone's audio is given up for the timeline.
  const uint64_t now = runtime_.monotonicNanos();
  const uint64_t gap =
      now > nextWriteDeadlineNanos_ ? (now - nextWriteDeadlineNanos_) / kBlockNanos : 0;
  const uint64_t blocks = std::min(gap, kMaxGapBlocks);
  const bool capped = gap > kMaxGapBlocks;
  // For a gap of 75 s, the oldest 15 s are skipped: the deadline jumps to 60 s before now, and the
  // 3000 blocks below bring it up to now.
  if (capped) nextWriteDeadlineNanos_ = now - kMaxGapBlocks * kBlockNanos;
  if (blocks > 0) {
    std::vector<float> silence(blocks * kBlockFrames, 0.0f);
    if (request.mixGate) request.mixGate->mixRecentIntoTail(silence, request.session, capped);
    if (request.writer->append(silence).failed) {
      active_ = false;
      suspendedByMicrophoneClaim_ = false;
      request.readiness->failWrite();
      return {MicClaimOutcome::gapWriteFailed, std::nullopt};
    }
    // Advanced before the buffer's fate is known: if the buffer is dropped, the clock stays active
    // and continues after this gap instead of writing it twice.
    nextWriteDeadlineNanos_ += blocks * kBlockNanos;
  }

  MicClaimResult result{MicClaimOutcome::dropped, std::nullopt};
  // The generation check and the commit share one hold of the generation lock, so the engine
  // cannot be fenced off between them. If the body does not run, the outcome stays dropped.
  commit.underCaptureGeneration([&]() REQUIRES(lock_) {
    if (!request.readiness->canAcceptFrame()) return;  // decided, by a timeout for instance
    if (request.mixGate) request.mixGate->timelineConsumerChanged(request.session);
    if (!request.samples.empty() && commit.recordsMicrophone && !commit.recordsMicrophone()) {
      // Committed after the gap, its span would be time the wall clock never had, with no
      // system audio left for it: the clock already wrote that span's.
      result.commit = WavWriter::AppendResult{request.writer->dataByteCount(), 0, false, {}};
      request.readiness->observe(static_cast<int64_t>(request.samples.size()),
                                 result.commit->bytes);
      result.outcome = MicClaimOutcome::handedOver;
      return;
    }
    result.commit = commit.commit(request.samples);
    if (!result.commit) return;
    if (result.commit->failed) {
      request.readiness->failWrite();
      active_ = false;
      suspendedByMicrophoneClaim_ = false;
      result.outcome = MicClaimOutcome::commitFailed;
      return;
    }
    request.readiness->observe(static_cast<int64_t>(request.samples.size()), result.commit->bytes);
    result.outcome = MicClaimOutcome::committed;
  });

  // A commit that put no frames in the file does not take over; the clock keeps running.
  const bool takesOver =
      result.outcome == MicClaimOutcome::handedOver ||
      (result.outcome == MicClaimOutcome::committed && result.commit->committedFrames > 0);
  if (takesOver) {
    // Moves the position past the buffer, 100 ms for 1,600 frames, so a resumed clock does not
    // cover that span again.
    nextWriteDeadlineNanos_ +=
        static_cast<uint64_t>(result.commit->committedFrames) * kNanosPerFrame;
    active_ = false;
    suspendedByMicrophoneClaim_ = true;
  }
  return result;
}

}  // namespace corvena::recorder
