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
class SystemAudioMixGate {
 public:
  static constexpr size_t ringCapacity = 80'000;  // 5 s at 16 kHz

  explicit SystemAudioMixGate(const runtime::Runtime& clock);

  void beginSession(const SessionFence& fence);
  bool activate(const SystemAttachToken& token);
  void invalidate(const SessionFence& fence);
  void setPaused(bool paused, const SessionFence& session);
  void clear(const SessionFence& fence);

  void append(std::span<const float> samples, const SystemAttachToken& token);
  void observe(const SystemAttachToken& token, std::optional<bool> rawNonzero, int64_t frames,
               std::optional<int64_t> error, const SystemTapFormatFields& format, const char* stage,
               bool outputNonzero);
  std::optional<SystemAudioDataHealth> healthSnapshot(const SystemAttachToken& token);
  bool hasReceivedFrames(const SystemAttachToken& token);

  // Mixes into the block; nothing (block untouched) unless the gate serves the session, a token
  // is active and it is not paused. Otherwise the count of valid samples mixed, and when
  // `contribution` is given (the block's length) the system samples themselves.
  std::optional<size_t> mix(std::span<float> samples, const SessionFence& session,
                            std::span<float> contribution = {});
  void mixRecentIntoTail(std::span<float> samples, const SessionFence& session,
                         bool discardAsUnlocated);

 private:
  bool servesLocked(const SessionFence& fence) const;
  bool isActiveLocked(const SystemAttachToken& token) const;
  void accountConsumptionLocked(size_t available);

  const runtime::Runtime& clock_;
  runtime::NamedLock lock_{"SystemAudioMixGate.lock", lockRank::mixGate};
  std::optional<SessionFence> currentSession_;    // guarded by lock_
  std::optional<SystemAttachToken> activeToken_;  // guarded by lock_
  bool receivedFrames_ = false;                   // guarded by lock_
  bool paused_ = false;                           // guarded by lock_
  SystemAudioDataHealth health_;                  // guarded by lock_
  SystemAudioRing ring_{ringCapacity};            // guarded by lock_
};

}  // namespace corvena::recorder
