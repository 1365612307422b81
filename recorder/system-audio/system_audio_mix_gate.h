#pragma once
// Between the system tap and the microphone's timeline: admits the samples of the current
// session's active attach token (none while paused) into a ring, and mixes the oldest buffered
// samples into every microphone block. Keeps the data-health record of the active token.

#include "platform/audio/audio_format.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"
#include "recorder/system-audio/system_attach_token.h"
#include "recorder/system-audio/system_audio_data_health.h"
#include "recorder/system-audio/system_audio_ring.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvena::recorder {

// The tap format as the data-health record reports it.
struct SystemTapFormatFields {
  double sampleRate = 0;
  int64_t channels = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerFrame = 0;
};
SystemTapFormatFields systemTapFormatFields(const audio::AudioFormat& format);

// Thread-safe: `lock_` guards every field, the ring included, and is held only for one block's
// work. Lock order: after `sourceCommitLock`, before the WAV writer's lock.
//
// The tap and the microphone deliver on their own schedules, so the ring runs short now and
// then although nothing is lost: a monitor stream that is starting, or whose sink rewinds for a
// new player, delivers its next samples ~100 ms late and then all at once. Once the active token
// has delivered, a shortfall of up to `bridgeToleranceFrames` in a row is bridged with silence
// and the block still counts as covered; a longer one is a loss and reported as such. The late
// samples that follow would push everything behind them later on the timeline (and put the
// echo canceller's reference behind the echo it must remove), so a backlog that stays above
// `backlogCeilingFrames` for a whole `backlogWindowFrames` of mixing is cut back to
// `backlogKeepFrames` by dropping its oldest samples.
//
// A tap rebuilt because the output moved (`handOver`) is the same source under a new token: the
// time until the new tap's stream delivers is bridged as one shortfall, carried across the
// token change, under the same tolerance. A tap that had not delivered hands over nothing, and
// `invalidate` (a loss, a failed build) ends the bridge.
class SystemAudioMixGate {
 public:
  static constexpr size_t ringCapacity = 80'000;          // 5 s at 16 kHz
  static constexpr size_t bridgeToleranceFrames = 8'000;  // 500 ms
  static constexpr size_t backlogWindowFrames = 8'000;    // 500 ms of mixed blocks
  static constexpr size_t backlogCeilingFrames = 1'280;   // 80 ms
  static constexpr size_t backlogKeepFrames = 640;        // 40 ms, a tap buffer of jitter

  explicit SystemAudioMixGate(const runtime::Runtime& clock);

  void beginSession(const SessionFence& fence);
  bool activate(const SystemAttachToken& token);
  void invalidate(const SessionFence& fence);
  // Like `invalidate`, for a tap rebuilt on the output it moved to: the samples it buffered are
  // still mixed, and once it had delivered the gap to the next tap's samples is bridged.
  void handOver(const SessionFence& fence);
  // Once after a handover that bridges: the system audio mixed from now on is another capture's.
  bool takeSourceChange(const SessionFence& fence);
  void setPaused(bool paused, const SessionFence& session);
  void clear(const SessionFence& fence);

  void append(std::span<const float> samples, const SystemAttachToken& token);
  void observe(const SystemAttachToken& token, std::optional<bool> rawNonzero, int64_t frames,
               std::optional<int64_t> error, const SystemTapFormatFields& format, const char* stage,
               bool outputNonzero);
  std::optional<SystemAudioDataHealth> healthSnapshot(const SystemAttachToken& token);
  bool hasReceivedFrames(const SystemAttachToken& token);

  // Mixes into the block; nothing (block untouched) unless the gate serves the session, a token
  // is active and it is not paused. Otherwise the count of the block's samples the system audio
  // covers (mixed, or bridged with silence), and when `contribution` is given (the block's
  // length) the system samples themselves, zeros where bridged or not covered.
  // `timelineBehind`: the block fills time that has already passed (the recovery write clock
  // catching up after a stall), so the backlog it draws from is that time's audio, owed to the
  // file, not latency to cut.
  std::optional<size_t> mix(std::span<float> samples, const SessionFence& session,
                            std::span<float> contribution = {}, bool timelineBehind = false);
  void mixRecentIntoTail(std::span<float> samples, const SessionFence& session,
                         bool discardAsUnlocated);

 private:
  bool servesLocked(const SessionFence& fence) const REQUIRES(lock_);
  bool isActiveLocked(const SystemAttachToken& token) const REQUIRES(lock_);
  void accountConsumptionLocked(size_t available) REQUIRES(lock_);
  size_t coveredLocked(size_t mixed, size_t blockFrames) REQUIRES(lock_);
  void trimBacklogLocked(size_t blockFrames) REQUIRES(lock_);
  void resetTimingLocked() REQUIRES(lock_);

  const runtime::Runtime& clock_;
  runtime::NamedLock lock_{"SystemAudioMixGate.lock", lockRank::mixGate};
  std::optional<SessionFence> currentSession_ GUARDED_BY(lock_);
  std::optional<SystemAttachToken> activeToken_ GUARDED_BY(lock_);
  bool receivedFrames_ GUARDED_BY(lock_) = false;
  bool paused_ GUARDED_BY(lock_) = false;
  SystemAudioDataHealth health_ GUARDED_BY(lock_);
  SystemAudioRing ring_ GUARDED_BY(lock_){ringCapacity};
  size_t shortfallRunFrames_ GUARDED_BY(lock_) = 0;  // bridged or lost in a row
  // A handed-over tap had delivered and the next one has not yet: its gap is bridged.
  bool bridgingHandover_ GUARDED_BY(lock_) = false;
  bool sourceChanged_ GUARDED_BY(lock_) = false;  // not yet taken by the commit path
  size_t backlogWindowMixed_ GUARDED_BY(lock_) = 0;
  size_t backlogWindowLeast_ GUARDED_BY(lock_) = SIZE_MAX;  // least left after a mix
};

}  // namespace corvena::recorder
