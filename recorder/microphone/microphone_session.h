#pragma once
// What the microphone needs of the session beyond `SessionContext`: the recording file and the
// commit path its blocks go through, the end of a session whose file failed, and the steps of the
// microphone's health accounting it drives. The session implements it; the microphone keeps a
// reference and never reaches past it. It lives beside the microphone because the commit's
// result is the WAV writer's.

#include "recorder/common/session_fence.h"
#include "recorder/common/source_health_kind.h"
#include "recorder/output/wav_writer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvena::recorder {

class MicrophoneSession {
 public:
  // The session's recording file; nothing when none is open (control queue).
  virtual std::shared_ptr<WavWriter> writer() const = 0;

  // The one path from a microphone block to the recording (any thread): nothing when
  // `sourceGeneration` is stale.
  virtual std::optional<WavWriter::AppendResult> commitSourceFrame(
      std::span<const float> samples, uint64_t sourceGeneration, const SessionFence& session,
      const std::shared_ptr<WavWriter>& writer) = 0;
  // The recovery write clock committed system audio of `session` (its queue, holding no ranked
  // lock but its own).
  virtual void observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                             bool hadSignal) = 0;
  // The recording file could not take the microphone's audio: the host is warned and the session
  // ends (control queue).
  virtual void stopAfterWriteFailure() = 0;

  // The microphone's health accounting (control queue).
  // The session's energy summary starts afresh.
  virtual void resetSourceAudioHealth() = 0;
  // A new episode of the microphone's signal health, started now.
  virtual void restartMicSignalHealth() = 0;
  // One "sourceHealth" event of the microphone.
  virtual void emitMicrophoneHealth(SourceHealthKind kind,
                                    const std::optional<std::string>& reason = std::nullopt,
                                    const std::optional<std::string>& outcome = std::nullopt) = 0;

 protected:
  ~MicrophoneSession() = default;
};

}  // namespace corvena::recorder
