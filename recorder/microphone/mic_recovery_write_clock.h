#pragma once
// Keeps the recording's timeline running while the microphone is away: every 20 ms a block of
// silence, with the system audio of that span mixed in, is appended to the session's file, so
// that the file keeps the wall clock's pace. The first buffer of a rebuilt microphone takes the
// timeline over in one step (the claim): it writes the silent gap up to now, commits itself (when
// the microphone is recorded) and leaves the clock suspended where the timeline stopped, ready to
// resume from there.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"
#include "recorder/microphone/mic_capture_readiness.h"
#include "recorder/output/wav_writer.h"
#include "recorder/system-audio/system_audio_mix_gate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvena::recorder {

// What a claim needs of the session beyond the clock: the microphone generation's fence and the
// source-frame commit path for the caller's block.
struct MicClaimCommit {
  // Runs the body while holding the microphone generation's lock, only when the generation still
  // equals the caller's capture generation; returns whether it ran.
  std::function<bool(const std::function<void()>& body)> underCaptureGeneration;
  // Commits the given part of the caller's block; nothing when the commit path fenced it off.
  std::function<std::optional<WavWriter::AppendResult>(std::span<const float> samples)> commit;
  // Whether the microphone's audio is recorded (asked under the generation's lock). A buffer of
  // a microphone that is not recorded brings nothing to the file: the time it spans is on the
  // timeline already, with the system audio the clock mixed into it.
  std::function<bool()> recordsMicrophone;
};

struct MicClaimRequest {
  SessionFence session;
  std::shared_ptr<WavWriter> writer;
  SystemAudioMixGate* mixGate = nullptr;
  std::span<const float> samples;
  MicCaptureReadiness* readiness = nullptr;
  uint64_t captureGeneration = 0;
};

enum class MicClaimOutcome {
  notClaimed,      // the clock does not write for this session and writer: commit normally
  gapWriteFailed,  // the silent gap could not be written; readiness failed, block not committed
  dropped,         // stale generation, decided readiness or a fenced commit: block not committed
  commitFailed,    // the block's commit failed; readiness failed
  committed,       // the block is on the timeline right after the gap
  handedOver,      // a microphone that is not recorded: the timeline is its from the gap's end
};

struct MicClaimResult {
  MicClaimOutcome outcome = MicClaimOutcome::notClaimed;
  std::optional<WavWriter::AppendResult> commit;  // for commitFailed, committed and handedOver
};

// Threading: ticks run on its own queue "recorder.mic-recovery-write"; start, stop and
// withSourceChange on the control queue; the claim on the microphone's audio thread (or the
// control queue for the external microphone). `lock_` (rank writeClock, taken before every
// other ranked lock) guards every field and is held for a whole tick and a whole claim.
class MicRecoveryWriteClock : public std::enable_shared_from_this<MicRecoveryWriteClock> {
 public:
  static constexpr uint64_t kBlockNanos = 20'000'000;
  static constexpr size_t kBlockFrames = 320;
  static constexpr uint64_t kMaxLateBlocks = 9;    // at most 10 blocks per tick
  static constexpr uint64_t kMaxGapBlocks = 3000;  // 60 s written by one claim
  static constexpr float kSignalThreshold = 1.0f / 32767.0f;
  // As much as a claim fills: a stalled microphone is noticed seconds after its last buffer.
  static constexpr uint64_t kMaxBackfillNanos = kMaxGapBlocks * kBlockNanos;

  using SystemCommitCallback = std::function<void(int64_t frames, bool hadSignal)>;
  using FailureCallback = std::function<void()>;

  static std::shared_ptr<MicRecoveryWriteClock> create(runtime::Runtime& runtime);

  // `timelineEndNanos`: where the file's timeline ends, as a point of the monotonic clock, when
  // it ends before now (the microphone's last buffer arrived before it was lost, or before its
  // stall was noticed); a fresh start fills the time since then, at most kMaxBackfillNanos, so
  // the file keeps the wall clock's pace. Without it the timeline goes on from now.
  void start(const SessionFence& session, const std::shared_ptr<WavWriter>& writer,
             SystemAudioMixGate& mixGate, SystemCommitCallback onSystemCommit,
             FailureCallback onFailure, std::optional<uint64_t> timelineEndNanos = std::nullopt);
  void stop();
  // Writes at once the blocks owed up to now, which the ticks would write at ten a tick while
  // the clock catches up on time already past; before the session stops or pauses, so that the
  // file keeps the wall clock to that moment. Nothing unless the clock is running.
  void catchUp();
  // Runs the body with the clock's lock held, so a change of the recorded sources never
  // interleaves with a tick or a claim.
  void withSourceChange(const std::function<void()>& body);
  MicClaimResult claim(const MicClaimRequest& request, const MicClaimCommit& commit);

  // The clock's own queue; tests hold it to delay ticks.
  const std::shared_ptr<runtime::SerialQueue>& queue() const { return queue_; }

 private:
  struct TickContext {
    uint64_t generation = 0;
    SessionFence session;
    std::shared_ptr<WavWriter> writer;
    SystemAudioMixGate* mixGate = nullptr;
    SystemCommitCallback onSystemCommit;
    FailureCallback onFailure;
  };

  explicit MicRecoveryWriteClock(runtime::Runtime& runtime);
  void tick(const TickContext& context);
  bool writesForLocked(const TickContext& context) const REQUIRES(lock_);
  bool writesForLocked(const SessionFence& session, const std::shared_ptr<WavWriter>& writer) const
      REQUIRES(lock_);
  // Writes one block; false when the append failed (the clock is then inactive).
  // `now` tells a block that catches up on time already past from one that keeps pace.
  bool writeBlockLocked(const TickContext& context, uint64_t now) REQUIRES(lock_);

  runtime::Runtime& runtime_;
  const std::shared_ptr<runtime::SerialQueue> queue_;
  runtime::NamedLock lock_{"MicRecoveryWriteClock.lock", lockRank::writeClock};
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  bool active_ GUARDED_BY(lock_) = false;
  bool suspendedByMicrophoneClaim_ GUARDED_BY(lock_) = false;
  std::optional<SessionFence> session_ GUARDED_BY(lock_);
  std::shared_ptr<WavWriter> writer_ GUARDED_BY(lock_);
  std::unique_ptr<runtime::RepeatingTimer> timer_ GUARDED_BY(lock_);
  std::optional<TickContext> tickContext_ GUARDED_BY(lock_);  // what the running timer writes with
  uint64_t nextWriteDeadlineNanos_ GUARDED_BY(lock_) = 0;
  // A tick's block and the system audio mixed into it, reused by every block.
  std::vector<float> blockScratch_ GUARDED_BY(lock_);
  std::vector<float> contributionScratch_ GUARDED_BY(lock_);
};

}  // namespace corvena::recorder
