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

// Whenever the ring is emptied its timing starts over: nothing is owed and nothing is late.
void SystemAudioMixGate::resetTimingLocked() {
  ring_.clear();
  shortfallRunFrames_ = 0;
  backlogWindowMixed_ = 0;
  backlogWindowLeast_ = SIZE_MAX;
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
  activeToken_ = token;
  health_ = {};
  receivedFrames_ = false;
  // A handover's gap runs on until this tap delivers: its shortfall is not forgiven.
  const size_t shortfall = shortfallRunFrames_;
  resetTimingLocked();
  if (bridgingHandover_) shortfallRunFrames_ = shortfall;
  return true;
}

void SystemAudioMixGate::invalidate(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence)) return;
  activeToken_.reset();
  bridgingHandover_ = false;
  sourceChanged_ = false;  // what follows is unavailable, which says more
  resetTimingLocked();
}

void SystemAudioMixGate::handOver(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence)) return;
  bridgingHandover_ = bridgingHandover_ || (activeToken_ && receivedFrames_);
  sourceChanged_ = sourceChanged_ || bridgingHandover_;
  activeToken_.reset();
  receivedFrames_ = false;
  if (!bridgingHandover_) resetTimingLocked();
}

bool SystemAudioMixGate::takeSourceChange(const SessionFence& fence) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(fence) || !sourceChanged_) return false;
  sourceChanged_ = false;
  return true;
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
  runtime::NamedLockGuard guard(lock_);
  if (!isActiveLocked(token) || samples.empty()) return;
  receivedFrames_ = true;
  bridgingHandover_ = false;
  if (!paused_) ring_.append(samples);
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
    return mixed;
  }
  if (!receivedFrames_ && !bridgingHandover_) return mixed;
  shortfallRunFrames_ = std::min(shortfallRunFrames_ + (blockFrames - mixed), ringCapacity);
  if (shortfallRunFrames_ <= bridgeToleranceFrames) return blockFrames;
  bridgingHandover_ = false;  // the next tap is too late: the source was lost
  return mixed;
}

// The least backlog seen after a mix over the window is latency the tap never needed: what
// stays buffered through every block is late by that much.
void SystemAudioMixGate::trimBacklogLocked(size_t blockFrames) {
  backlogWindowLeast_ = std::min(backlogWindowLeast_, ring_.availableFrames());
  backlogWindowMixed_ += blockFrames;
  if (backlogWindowMixed_ < backlogWindowFrames) return;
  if (backlogWindowLeast_ > backlogCeilingFrames)
    ring_.discardOldest(backlogWindowLeast_ - backlogKeepFrames);
  backlogWindowMixed_ = 0;
  backlogWindowLeast_ = SIZE_MAX;
}

std::optional<size_t> SystemAudioMixGate::mix(std::span<float> samples, const SessionFence& session,
                                              std::span<float> contribution, bool timelineBehind) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(session) || paused_ || (!activeToken_ && !bridgingHandover_))
    return std::nullopt;
  if (activeToken_) health_.noteMixRequest(clock_.uptimeSeconds());
  const size_t available = ring_.mix(samples, contribution);
  accountConsumptionLocked(available);
  const size_t covered = coveredLocked(available, samples.size());
  if (timelineBehind) {
    // The window starts again once the timeline has caught up with the wall clock.
    backlogWindowMixed_ = 0;
    backlogWindowLeast_ = SIZE_MAX;
  } else {
    trimBacklogLocked(samples.size());
  }
  return covered;
}

void SystemAudioMixGate::mixRecentIntoTail(std::span<float> samples, const SessionFence& session,
                                           bool discardAsUnlocated) {
  runtime::NamedLockGuard guard(lock_);
  if (!servesLocked(session) || !activeToken_ || paused_) return;
  health_.noteMixRequest(clock_.uptimeSeconds());
  if (discardAsUnlocated) {
    resetTimingLocked();  // cannot be placed on the timeline
    return;
  }
  accountConsumptionLocked(ring_.mixRecentIntoTail(samples));
}

}  // namespace corvena::recorder
