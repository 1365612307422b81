#include "recorder/system-audio/system_audio_mix_gate.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace corvena::recorder {

namespace {

// Our own description of a tap format for the health record: linear PCM, its sample kind and
// layout as flags, and the bytes of one frame of one channel buffer.
constexpr uint32_t kLinearPcmFormatID = 0x6c70636d;  // 'lpcm'
constexpr uint32_t kFloatFlag = 1u << 0;
constexpr uint32_t kSignedIntegerFlag = 1u << 2;
constexpr uint32_t kPackedFlag = 1u << 3;
constexpr uint32_t kNonInterleavedFlag = 1u << 5;

constexpr uint64_t kNanosPerFrame = 1'000'000'000 / 16'000;
// A timeline with no block for longer than two of the microphone side's buffers has stalled.
constexpr uint64_t kStalledTimelineNanos = 200'000'000;
// How long after a tap's first delivery (a recurrence of late runs, another clock taking the
// timeline) the silence of short blocks is latency its buffers need rather than lateness.
constexpr uint64_t kLatencyLearningNanos = 2'000'000'000;

}  // namespace

SystemTapFormatFields systemTapFormatFields(const audio::AudioFormat& format) {
  SystemTapFormatFields fields;
  fields.sampleRate = format.sampleRate;
  fields.channels = format.channels;
  fields.formatID = kLinearPcmFormatID;
  fields.formatFlags =
      (format.sampleKind == audio::SampleKind::float32 ? kFloatFlag : kSignedIntegerFlag) |
      kPackedFlag | (format.interleaved ? 0 : kNonInterleavedFlag);
  fields.bytesPerFrame = format.bytesPerSample() * (format.interleaved ? format.channels : 1);
  return fields;
}

SystemAudioMixGate::SystemAudioMixGate(const runtime::Runtime& clock) : clock_(clock) {}

bool SystemAudioMixGate::servesLocked(const SessionFence& fence) const {
  return currentSession_ && *currentSession_ == fence;
}

bool SystemAudioMixGate::isActiveLocked(const SystemAttachToken& token) const {
  return servesLocked(token.session) && activeToken_ == token;
}

// Whenever the ring is emptied its timing starts over: nothing is owed and nothing is late, and
// the timeline goes on from now (a session's or a resume's start, a microphone rebuilt from an
// unknown position, a fill up to now).
void SystemAudioMixGate::resetTimingLocked() {
  ring_.clear();
  resetShortfallAndBacklogLocked();
  retiredFrames_ = 0;
  gapFrames_ = 0;
  headroomFrames_ = 0;
  handedOverFront_ = false;
  gapSinceNanos_.reset();
  gapBufferedFrames_ = 0;
  lastMixNanos_ = clock_.monotonicNanos();
}

void SystemAudioMixGate::resetShortfallAndBacklogLocked() {
  shortfallRunFrames_ = 0;
  endLateRunLocked();
  bridgedLatencyFrames_ = 0;
  forecastLatencyFrames_ = 0;
  learningLatencyUntilNanos_.reset();
  lastLateDropNanos_.reset();
  backlogWindowMixed_ = 0;
  backlogWindowLeast_ = SIZE_MAX;
}

void SystemAudioMixGate::retireActiveTokenLocked() {
  if (!activeToken_) return;
  activeToken_.reset();
  handedOverFront_ = false;
  // A handover's gap runs on until the next tap delivers: its shortfall is not forgiven.
  const size_t shortfall = shortfallRunFrames_;
  resetShortfallAndBacklogLocked();
  if (bridgingHandover_) shortfallRunFrames_ = shortfall;
  // A token that never delivered leaves the gap of the tap before it open.
  if (gapSinceNanos_) return;
  retiredFrames_ = ring_.availableFrames();
  gapFrames_ = 0;
  headroomFrames_ = 0;              // the retired tap's now
  if (retiredFrames_ == 0) return;  // the timeline has all of it: nothing is owed
  gapSinceNanos_ = lastAppendNanos_;
  gapBufferedFrames_ = 0;
}

void SystemAudioMixGate::extendGapLocked(uint64_t untilNanos) {
  if (!gapSinceNanos_ || untilNanos <= *gapSinceNanos_) return;
  const uint64_t due = (untilNanos - *gapSinceNanos_) / kNanosPerFrame;
  if (due <= gapBufferedFrames_) return;
  // More than the ring holds would only push out what it holds.
  const size_t silence =
      static_cast<size_t>(std::min<uint64_t>(due - gapBufferedFrames_, ringCapacity));
  gapBufferedFrames_ = due;
  const size_t dropped = ring_.appendSilence(silence);
  gapFrames_ += silence;
  forgetOldestLocked(dropped);
}

void SystemAudioMixGate::closeGapIfCaughtUpLocked(bool timelineBehind) {
  if (!gapSinceNanos_ || timelineBehind || retiredFrames_ > 0) return;
  discardOldestLocked(gapFrames_);  // only silence is left: the ring's whole content
  gapSinceNanos_.reset();
  gapBufferedFrames_ = 0;
}

SystemAudioMixGate::RetiredMix SystemAudioMixGate::mixRetiredLocked(std::span<float> samples) {
  const size_t taken = std::min(retiredFrames_ + gapFrames_, samples.size());
  ring_.mix(samples.first(taken));
  const size_t retired = std::min(retiredFrames_, taken);
  retiredFrames_ -= retired;
  gapFrames_ -= taken - retired;
  return {taken, retired};
}

void SystemAudioMixGate::discardOldestLocked(size_t count) {
  const size_t discarded = std::min(count, ring_.availableFrames());
  ring_.discardOldest(discarded);
  forgetOldestLocked(discarded);
}

void SystemAudioMixGate::forgetOldestLocked(size_t dropped) {
  const size_t retired = std::min(retiredFrames_, dropped);
  retiredFrames_ -= retired;
  const size_t gap = std::min(gapFrames_, dropped - retired);
  gapFrames_ -= gap;
  headroomFrames_ -= std::min(headroomFrames_, dropped - retired - gap);
}

void SystemAudioMixGate::openLatencyLearningLocked(uint64_t now, bool tapBegins) {
  learningLatencyUntilNanos_ = now + kLatencyLearningNanos;
  forecast_ = {};
  if (tapBegins) forecast_.restart(now);
}

void SystemAudioMixGate::beginSession(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  currentSession_ = fence;
  activeToken_.reset();
  receivedFrames_ = false;
  paused_ = false;
  bridgingHandover_ = false;
  sourceChanged_ = false;
  health_ = {};
  resetTimingLocked();
}

bool SystemAudioMixGate::activate(const SystemAttachToken& token) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(token.session)) return false;
  retireActiveTokenLocked();
  activeToken_ = token;
  health_ = {};
  receivedFrames_ = false;
  return true;
}

void SystemAudioMixGate::invalidate(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence)) return;
  bridgingHandover_ = false;
  handedOverFront_ = false;
  sourceChanged_ = false;  // what follows is unavailable, which says more
  retireActiveTokenLocked();
}

void SystemAudioMixGate::handOver(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence)) return;
  bridgingHandover_ = bridgingHandover_ || (activeToken_ && receivedFrames_);
  sourceChanged_ = sourceChanged_ || bridgingHandover_;
  const bool handedOver = activeToken_.has_value();
  retireActiveTokenLocked();
  if (handedOver) handedOverFront_ = bridgingHandover_;
  receivedFrames_ = false;
}

bool SystemAudioMixGate::takeSourceChange(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence) || !sourceChanged_) return false;
  sourceChanged_ = false;
  return true;
}

void SystemAudioMixGate::timelineConsumerChanged(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence)) return;
  consumerStarting_ = true;
  bridgedLatencyFrames_ = 0;  // what the ring holds now met the old clock's blocks
  forecastLatencyFrames_ = 0;
  // Before the tap's first delivery the window opens with it.
  learningLatencyUntilNanos_.reset();
  if (receivedFrames_) openLatencyLearningLocked(clock_.monotonicNanos(), false);
}

void SystemAudioMixGate::setPaused(bool paused, const SessionFence& session) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(session)) return;
  paused_ = paused;
  bridgingHandover_ = false;
  sourceChanged_ = false;
  health_.resetWindow();
  resetTimingLocked();
}

void SystemAudioMixGate::clear(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (servesLocked(fence)) resetTimingLocked();
}

void SystemAudioMixGate::append(std::span<const float> samples, const SystemAttachToken& token) {
  const uint64_t now = clock_.monotonicNanos();
  runtime::NamedLockGuard guard(lock_);
  if (!isActiveLocked(token) || samples.empty()) return;
  receivedFrames_ = true;
  bridgingHandover_ = false;
  if (paused_) return;
  // The first delivery since the tap began or the ring was emptied: the latency the buffers
  // need shows from here.
  if (!learningLatencyUntilNanos_) openLatencyLearningLocked(now, true);
  forecast_.noteDelivery(now, samples.size());
  const uint64_t span = samples.size() * kNanosPerFrame;
  const uint64_t begin = now > span ? now - span : 0;
  if (!gapSinceNanos_ && ring_.availableFrames() == 0 && lastMixNanos_ &&
      begin > *lastMixNanos_ + kStalledTimelineNanos) {
    // The timeline has not moved since its last block (the microphone side stalled), and no
    // tap's audio waits for it: the time from there to these samples is silence on it.
    gapSinceNanos_ = *lastMixNanos_;
    gapBufferedFrames_ = 0;
    endLateRunLocked();  // the gap places them
  }
  if (gapSinceNanos_) {
    // A new tap's first samples: the gap ends where they begin.
    extendGapLocked(begin);
    gapSinceNanos_.reset();
    gapBufferedFrames_ = 0;
  }
  forgetOldestLocked(ring_.append(samples));
  lastAppendNanos_ = now;
  dropCaughtUpLateLocked(samples.size(), now);
}

// A tap that has delivered and runs short is late, or the microphone ran ahead of it, or it
// stopped for a while: silence stands in for what it owes the block. The latency the two
// sides' buffers need shows in the first seconds of its delivery, and is kept (up to
// `bridgedLatencyCeilingFrames`); after that a run is lateness, owed to the timeline only if the
// tap delivers it late after all. Late runs that recur mean the buffers need more than they
// did: for a while again their silence is kept as latency.
void SystemAudioMixGate::noteBridgedLocked(size_t frames, uint64_t now) {
  if (consumerStarting_) return;  // its place: the tap's audio follows it as it comes
  if (!lateSinceNanos_) {
    lateSinceNanos_ = lastAppendNanos_;  // the last delivery before the run
    lateDeliveredFrames_ = 0;
  }
  if (!learningLatencyUntilNanos_) openLatencyLearningLocked(now, false);
  if (now >= *learningLatencyUntilNanos_) {
    lateFrames_ += frames;
    return;
  }
  const size_t kept = std::min(frames, bridgedLatencyCeilingFrames - bridgedLatencyFrames_);
  bridgedLatencyFrames_ += kept;
  lateFrames_ += frames - kept;
  // The ring is empty: the headroom is silence before the tap's next samples, next to the
  // bridge's own.
  const size_t headroom =
      std::min(forecast_.headroomFrames(now), bridgedLatencyCeilingFrames - bridgedLatencyFrames_);
  if (headroom == 0) return;
  forgetOldestLocked(ring_.appendSilence(headroom));
  headroomFrames_ += headroom;
  bridgedLatencyFrames_ += headroom;
  forecastLatencyFrames_ += headroom;
}

// A tap that catches up, delivering the time since the run began, brings the samples the
// silence stood in for: those are dropped (they were buffered first, the ring being empty when
// the run began), so that the rest land level with the microphone's audio. A tap that starts
// afresh after a pause never catches up, and its audio is placed as it arrives.
void SystemAudioMixGate::dropCaughtUpLateLocked(size_t delivered, uint64_t now) {
  if (!lateSinceNanos_ || lateFrames_ == 0) return;
  lateDeliveredFrames_ += delivered;
  const uint64_t elapsed = now > *lateSinceNanos_ ? (now - *lateSinceNanos_) / kNanosPerFrame : 0;
  const uint64_t uncovered = elapsed > lateDeliveredFrames_ ? elapsed - lateDeliveredFrames_ : 0;
  if (uncovered >= lateFrames_) return;  // not caught up (yet)
  discardOldestLocked(lateFrames_);
  endLateRunLocked();
  if (lastLateDropNanos_ && now - *lastLateDropNanos_ < kLatencyLearningNanos)
    openLatencyLearningLocked(now, false);
  lastLateDropNanos_ = now;
}

void SystemAudioMixGate::endLateRunLocked() {
  lateFrames_ = 0;
  lateSinceNanos_.reset();
  lateDeliveredFrames_ = 0;
}

void SystemAudioMixGate::observe(const SystemAttachToken& token, std::optional<bool> rawNonzero,
                                 int64_t frames, std::optional<int64_t> error,
                                 const SystemTapFormatFields& format, const char* stage,
                                 bool outputNonzero) {
  const double now = clock_.uptimeSeconds();
  runtime::NamedLockGuard guard(lock_);
  if (!isActiveLocked(token) || paused_) return;
  health_.sampleRate = format.sampleRate;
  health_.channels = format.channels;
  health_.formatID = format.formatID;
  health_.formatFlags = format.formatFlags;
  health_.bytesPerFrame = format.bytesPerFrame;
  health_.observe(now, rawNonzero, frames, error, stage, outputNonzero);
}

std::optional<SystemAudioDataHealth> SystemAudioMixGate::healthSnapshot(
    const SystemAttachToken& token) {
  runtime::NamedLockGuard guard(lock_);
  if (!isActiveLocked(token) || paused_) return std::nullopt;
  return health_;
}

bool SystemAudioMixGate::hasReceivedFrames(const SystemAttachToken& token) {
  runtime::NamedLockGuard guard(lock_);
  return isActiveLocked(token) && receivedFrames_;
}

void SystemAudioMixGate::accountConsumptionLocked(size_t available) {
  if (available == 0 || !activeToken_) return;
  health_.consume(static_cast<int64_t>(available), clock_.uptimeSeconds(),
                  ring_.lastMixHadSignal());
}

// A shortfall is bridged only once the tap has shown it delivers, and only while the run of
// missing samples stays within the tolerance; the run ends with the first fully covered block.
size_t SystemAudioMixGate::coveredLocked(size_t mixed, size_t blockFrames) {
  if (mixed >= blockFrames) {
    shortfallRunFrames_ = 0;
    endLateRunLocked();  // what did not come by now is not late but missing
    return mixed;
  }
  if (!receivedFrames_ && !bridgingHandover_) return mixed;
  shortfallRunFrames_ = std::min(shortfallRunFrames_ + (blockFrames - mixed), ringCapacity);
  if (shortfallRunFrames_ <= bridgeToleranceFrames) return blockFrames;
  bridgingHandover_ = false;  // the next tap is too late: the source was lost
  endLateRunLocked();         // what comes after a loss is placed as it arrives
  return mixed;
}

// The least backlog seen after a mix over the window is latency the tap never needed: what
// stays buffered through every block is late by that much. But for the forecast's: that is there
// for a phase that may not have come in the window, and cutting it would only make that phase
// find the tap short.
void SystemAudioMixGate::trimBacklogLocked(size_t blockFrames) {
  backlogWindowLeast_ = std::min(backlogWindowLeast_, ring_.availableFrames());
  backlogWindowMixed_ += blockFrames;
  if (backlogWindowMixed_ < backlogWindowFrames) return;
  if (backlogWindowLeast_ > backlogCeilingFrames + forecastLatencyFrames_) {
    const size_t cut = backlogWindowLeast_ - backlogKeepFrames;
    discardOldestLocked(cut);
    bridgedLatencyFrames_ -= std::min(bridgedLatencyFrames_, cut);
    forecastLatencyFrames_ = 0;  // cut with the rest
  }
  backlogWindowMixed_ = 0;
  backlogWindowLeast_ = SIZE_MAX;
}

std::optional<size_t> SystemAudioMixGate::mix(std::span<float> samples, const SessionFence& session,
                                              std::span<float> contribution, bool timelineBehind) {
  const uint64_t now = clock_.monotonicNanos();
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(session) || paused_) return std::nullopt;
  lastMixNanos_ = now;
  extendGapLocked(now);
  if (!activeToken_ && !bridgingHandover_ && retiredFrames_ + gapFrames_ == 0) return std::nullopt;
  const RetiredMix mixedRetired = mixRetiredLocked(samples);
  const size_t retired = mixedRetired.frames;
  if (!activeToken_) {
    closeGapIfCaughtUpLocked(timelineBehind);
    // The output moved: the old tap's last samples are the source's, the silence until the
    // new tap delivers a shortfall bridged within the tolerance.
    if (bridgingHandover_) return coveredLocked(mixedRetired.audioFrames, samples.size());
    return std::nullopt;
  }
  health_.noteMixRequest(clock_.uptimeSeconds());
  const auto own = samples.subspan(retired);
  if (!contribution.empty()) std::fill_n(contribution.begin(), retired, 0.0f);
  const size_t available =
      ring_.mix(own, contribution.empty() ? contribution : contribution.subspan(retired));
  // The headroom's silence stands in for the tap like a bridge's: it covers the block but is
  // not the tap's audio.
  const size_t headroomTaken = std::min(headroomFrames_, available);
  headroomFrames_ -= headroomTaken;
  const size_t tapFrames = available - headroomTaken;
  accountConsumptionLocked(tapFrames);
  if (timelineBehind) {
    forecast_.forgetBlocks();
  } else {
    forecast_.noteBlock(now, samples.size());
  }
  const bool sameSource = bridgingHandover_ || (handedOverFront_ && retired > 0);
  const size_t covered = sameSource
                             ? coveredLocked(tapFrames + mixedRetired.audioFrames, samples.size())
                         : retired > 0 ? 0
                                       : coveredLocked(tapFrames, samples.size());
  // When the timeline fills time already passed, the ring ran out of that time's audio instead.
  if (receivedFrames_ && covered == samples.size() && available < own.size() && !timelineBehind)
    noteBridgedLocked(own.size() - available, now);
  consumerStarting_ = false;
  if (timelineBehind) {
    // The window starts again once the timeline has caught up with the wall clock.
    backlogWindowMixed_ = 0;
    backlogWindowLeast_ = SIZE_MAX;
  } else {
    trimBacklogLocked(samples.size());
  }
  closeGapIfCaughtUpLocked(timelineBehind);
  return covered;
}

void SystemAudioMixGate::mixRecentIntoTail(std::span<float> samples, const SessionFence& session,
                                           bool discardAsUnlocated) {
  const uint64_t now = clock_.monotonicNanos();
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(session) || paused_) return;
  lastMixNanos_ = now;
  extendGapLocked(now);
  if (!activeToken_ && retiredFrames_ + gapFrames_ == 0) return;
  if (activeToken_) health_.noteMixRequest(clock_.uptimeSeconds());
  if (discardAsUnlocated) {
    resetTimingLocked();  // cannot be placed on the timeline
    return;
  }
  // The buffered audio ends now, as the block does.
  const auto placed = samples.last(std::min(ring_.availableFrames(), samples.size()));
  const size_t retired = mixRetiredLocked(placed).frames;
  const size_t own = ring_.mixRecentIntoTail(placed.subspan(retired));
  const size_t headroomTaken = std::min(headroomFrames_, own);
  headroomFrames_ -= headroomTaken;
  if (activeToken_) accountConsumptionLocked(own - headroomTaken);
  closeGapIfCaughtUpLocked(false);
}

}  // namespace corvena::recorder
