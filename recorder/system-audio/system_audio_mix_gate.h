#pragma once
// Between the system tap and the microphone's timeline: admits the samples of the current
// session's active attach token (none while paused) into a ring, and mixes the oldest buffered
// samples into every microphone block. Keeps the data-health record of the active token.

#include "platform/audio/audio_format.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"
#include "recorder/system-audio/mix_latency_forecast.h"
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
// echo canceller's reference behind the echo it must remove, each time by another amount). Some
// of that is the latency the two sides' buffers need, so the bridges of a tap's first seconds
// (and again for a while when late runs recur) may put its audio up to
// `bridgedLatencyCeilingFrames` behind. Once the tap's audio has begun on the timeline, the echo
// canceller learns where it sits, so in the tap's first seconds a bridge takes at once what the
// worst phase of the two schedules will need (`MixLatencyForecast`) rather than stepping later
// again when that phase comes. Beyond the ceiling, and later, when the tap catches up before the
// run of short blocks ends (it delivers, in one go or a few, the time since the run began), as many
// of its oldest samples as the bridge stood in for are dropped, and the system audio keeps its
// distance to the microphone's. A tap that starts afresh after a pause, or a run that turns into a
// loss, leaves nothing owed: what comes then is placed as it arrives. Another clock taking the
// timeline's blocks (the recovery write clock, a rebuilt microphone) learns that latency afresh,
// and the shortfall of its first block is where that block sits, not lateness. A backlog that
// stays above `backlogCeilingFrames` (beyond the forecast's latency) for a whole
// `backlogWindowFrames` of mixing is cut back to `backlogKeepFrames` by dropping its oldest
// samples.
//
// A tap that is replaced or switched off leaves its last samples in the ring: they are audio
// the user heard, still waiting for the timeline to reach them (all of a stall's seconds when
// the microphone stopped delivering unnoticed), so they stay and are mixed at their time, also
// while no tap is active. The time until a new tap captures again is silence on the timeline:
// the ring holds it as zeros, counted from the retired tap's last samples, so that the new
// tap's audio lands at its own time however far behind the timeline is. Once the timeline keeps
// pace with the clock again and the retired tap's audio is in, that silence stands for no time
// the file lacks and is let go. A tap whose audio arrives while the timeline has stalled, with
// no other tap's audio waiting, likewise has the time since the timeline's last block before it.
//
// A tap rebuilt because the output moved (`handOver`) is the same source under a new token: the
// time until the new tap's stream delivers is bridged as one shortfall, carried across the
// token change, under the same tolerance; the old tap's audio still buffered then is the
// source's too, also where the timeline takes it after the new tap has delivered. A tap that
// had not delivered hands over nothing, and `invalidate` (a loss, a failed build) ends the
// bridge.
class SystemAudioMixGate {
 public:
  static constexpr size_t ringCapacity = 80'000;          // 5 s at 16 kHz
  static constexpr size_t bridgeToleranceFrames = 8'000;  // 500 ms
  static constexpr size_t backlogWindowFrames = 8'000;    // 500 ms of mixed blocks
  static constexpr size_t backlogCeilingFrames = 1'280;   // 80 ms
  static constexpr size_t backlogKeepFrames = 640;        // 40 ms, a tap buffer of jitter
  // How far behind its time bridges may put a tap's audio: under load a monitor stream's audio
  // comes up to a whole microphone buffer (~90 ms) and a tap buffer after the microphone's.
  static constexpr size_t bridgedLatencyCeilingFrames = 2'560;  // 160 ms

  explicit SystemAudioMixGate(const runtime::Runtime& clock);

  void beginSession(const SessionFence& fence);
  bool activate(const SystemAttachToken& token);
  void invalidate(const SessionFence& fence);
  // Like `invalidate`, for a tap rebuilt on the output it moved to: once it had delivered, the
  // gap to the next tap's samples is bridged.
  void handOver(const SessionFence& fence);
  // Once after a handover that bridges: the system audio mixed from now on is another capture's.
  bool takeSourceChange(const SessionFence& fence);
  // Another clock takes the timeline's blocks from now on (the recovery write clock, or a
  // rebuilt microphone taking over from it): its blocks meet the tap's buffers at another phase,
  // so the latency the tap needs is learnt again, from its first block on.
  void timelineConsumerChanged(const SessionFence& fence);
  void setPaused(bool paused, const SessionFence& session);
  void clear(const SessionFence& fence);

  void append(std::span<const float> samples, const SystemAttachToken& token);
  void observe(const SystemAttachToken& token, std::optional<bool> rawNonzero, int64_t frames,
               std::optional<int64_t> error, const SystemTapFormatFields& format, const char* stage,
               bool outputNonzero);
  std::optional<SystemAudioDataHealth> healthSnapshot(const SystemAttachToken& token);
  bool hasReceivedFrames(const SystemAttachToken& token);

  // Mixes into the block; nothing (block untouched) unless the gate serves the session, it is
  // not paused, and a token is active or a retired tap's audio is still owed. The count of the
  // block's samples the active tap covers (mixed, or bridged with silence), and when
  // `contribution` is given (the block's length) its samples themselves, zeros where bridged or
  // not covered. The count and the contribution speak for the active tap only: a retired tap's
  // audio (and the silence after it) is mixed into the block but reported as not covered (but
  // for a handed-over tap's, see above), and
  // without an active token the result is nothing.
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
  // A block of the active tap was bridged with `frames` of silence.
  void noteBridgedLocked(size_t frames, uint64_t now) REQUIRES(lock_);
  // For a while from now, bridges add latency. `tapBegins`: the tap's audio starts on the
  // timeline here (its first delivery since the timing started over), where taking the worst
  // phase's latency at the first bridge puts no second step into audio the canceller has
  // learnt; elsewhere (another clock, late runs that recur) the latency grows as bridges show it.
  void openLatencyLearningLocked(uint64_t now, bool tapBegins) REQUIRES(lock_);
  // After a delivery: drops the late samples of a tap that has caught up.
  void dropCaughtUpLateLocked(size_t delivered, uint64_t now) REQUIRES(lock_);
  void endLateRunLocked() REQUIRES(lock_);
  size_t coveredLocked(size_t mixed, size_t blockFrames) REQUIRES(lock_);
  void trimBacklogLocked(size_t blockFrames) REQUIRES(lock_);
  void resetTimingLocked() REQUIRES(lock_);
  void resetShortfallAndBacklogLocked() REQUIRES(lock_);
  // The active token's buffered samples become a retired tap's, owed to the timeline.
  void retireActiveTokenLocked() REQUIRES(lock_);
  // Buffers the silence of the open gap up to the time.
  void extendGapLocked(uint64_t untilNanos) REQUIRES(lock_);
  // Lets the open gap go once the timeline keeps pace and the retired audio is in.
  void closeGapIfCaughtUpLocked(bool timelineBehind) REQUIRES(lock_);
  // The retired part of the ring's front, mixed into the block's first samples: how many
  // samples, and how many of them are the retired tap's audio (the rest is the gap's silence).
  struct RetiredMix {
    size_t frames = 0;
    size_t audioFrames = 0;
  };
  RetiredMix mixRetiredLocked(std::span<float> samples) REQUIRES(lock_);
  void discardOldestLocked(size_t count) REQUIRES(lock_);
  // The ring dropped its oldest samples: the retired audio first, then the gap's silence.
  void forgetOldestLocked(size_t dropped) REQUIRES(lock_);

  const runtime::Runtime& clock_;
  runtime::NamedLock lock_{"SystemAudioMixGate.lock", lockRank::mixGate};
  std::optional<SessionFence> currentSession_ GUARDED_BY(lock_);
  std::optional<SystemAttachToken> activeToken_ GUARDED_BY(lock_);
  bool receivedFrames_ GUARDED_BY(lock_) = false;
  bool paused_ GUARDED_BY(lock_) = false;
  SystemAudioDataHealth health_ GUARDED_BY(lock_);
  SystemAudioRing ring_ GUARDED_BY(lock_){ringCapacity};
  size_t shortfallRunFrames_ GUARDED_BY(lock_) = 0;  // bridged or lost in a row
  // The active tap's samples that silence stood in for beyond the latency it may take, since
  // its last delivery before the run of short blocks (`lateSinceNanos_`), and what it has
  // delivered since.
  size_t lateFrames_ GUARDED_BY(lock_) = 0;
  std::optional<uint64_t> lateSinceNanos_ GUARDED_BY(lock_);
  uint64_t lateDeliveredFrames_ GUARDED_BY(lock_) = 0;
  // How far behind its time the bridges so far have put the active tap's audio, and how much of
  // that the forecast took (see `trimBacklogLocked`).
  size_t bridgedLatencyFrames_ GUARDED_BY(lock_) = 0;
  size_t forecastLatencyFrames_ GUARDED_BY(lock_) = 0;
  // Until when bridges add latency, and when late samples were last dropped.
  std::optional<uint64_t> learningLatencyUntilNanos_ GUARDED_BY(lock_);
  MixLatencyForecast forecast_ GUARDED_BY(lock_);
  std::optional<uint64_t> lastLateDropNanos_ GUARDED_BY(lock_);
  // Another clock has taken the timeline and not yet mixed: its first block's shortfall is where
  // that block sits (a rebuilt microphone's first buffer spans time already written), not lateness.
  bool consumerStarting_ GUARDED_BY(lock_) = false;
  // A handed-over tap had delivered and the next one has not yet: its gap is bridged.
  bool bridgingHandover_ GUARDED_BY(lock_) = false;
  // The ring's front (see `retiredFrames_`) is a handed-over tap's: the same source, so the
  // blocks that take it are covered also after the next tap has delivered.
  bool handedOverFront_ GUARDED_BY(lock_) = false;
  bool sourceChanged_ GUARDED_BY(lock_) = false;  // not yet taken by the commit path
  size_t backlogWindowMixed_ GUARDED_BY(lock_) = 0;
  size_t backlogWindowLeast_ GUARDED_BY(lock_) = SIZE_MAX;  // least left after a mix
  // The ring's front: first a retired tap's samples, then the silence of the gap after it; the
  // active token's own samples follow.
  size_t retiredFrames_ GUARDED_BY(lock_) = 0;
  size_t gapFrames_ GUARDED_BY(lock_) = 0;
  // Silence a bridge took as latency ahead of the active token's samples, before the tap's
  // next ones: not the tap's audio, so not counted as consumed.
  size_t headroomFrames_ GUARDED_BY(lock_) = 0;
  // While no tap has captured since a retired one's last samples: when those arrived, and how
  // much of the time since is buffered as silence.
  std::optional<uint64_t> gapSinceNanos_ GUARDED_BY(lock_);
  uint64_t gapBufferedFrames_ GUARDED_BY(lock_) = 0;
  uint64_t lastAppendNanos_ GUARDED_BY(lock_) = 0;
  // When the timeline last took a block (a mix) or went on from the time it was emptied.
  std::optional<uint64_t> lastMixNanos_ GUARDED_BY(lock_);
};

}  // namespace corvena::recorder
