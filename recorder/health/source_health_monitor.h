#pragma once
// The session's source signal health: each source's signal health, fed by the commit path and
// the microphone's recovery write clock, the session's energy summary ("sourceAudioHealth"), the
// one-second monitor (its polls, reset checks and the microphone's stall check), and the
// "sourceHealth" reports of every health and repair step of both sources.
//
// The monitor reports and asks a source to repair itself; it never edits a source's state. It
// sees the microphone through `MicrophoneHealthPort`, the system audio through
// `SystemAudioSource`'s methods and the session through `SessionContext`. Its signal health and
// energy window are guarded by the session's source commit lock, which the commit path holds on
// capture threads when it accounts a block; everything else runs on the control queue.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_annotations.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/common/microphone_health_port.h"
#include "recorder/common/source_health_kind.h"
#include "recorder/common/source_kind.h"
#include "recorder/common/system_health_phase.h"
#include "recorder/health/source_health_state.h"
#include "recorder/system-audio/system_audio_source.h"

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>

namespace corvena::recorder {

class SourceHealthMonitor {
 public:
  // `sourceCommitLock` is the session's lock over the recorded sources, which the commit path
  // holds when it accounts a block.
  SourceHealthMonitor(SessionContext& session, MicrophoneHealthPort& microphone,
                      SystemAudioSource& systemAudio, runtime::NamedLock& sourceCommitLock);
  SourceHealthMonitor(const SourceHealthMonitor&) = delete;
  SourceHealthMonitor& operator=(const SourceHealthMonitor&) = delete;

  // ---- the session's steps (control queue) ----
  // The session's health tracking starts with its periodic checks: both sources' signal health
  // afresh and the microphone's "source_health_started".
  void startSourceHealth();
  // Repair attempts in flight end with the session, and so does health tracking and the
  // monitor's next tick.
  void reportSourceHealthEnded();
  // A paused session's energy window is discarded; the monitor resets the signal health when it
  // sees the pause.
  void resetSourceHealth();
  // The session's energy summary starts afresh.
  void resetSourceAudioHealth();
  // A new episode of the microphone's signal health, started now.
  void restartMicSignalHealth();
  // The file's timeline goes on from now (a start that opens nothing, a resume): a microphone
  // that delivers nothing from here is stalled since now, and its silence is filled from now.
  void noteMicTimelineResumesNow();

  // ---- the system source's health accounting (control queue) ----
  void startSystemSourceHealth();
  void resetSystemSourceHealthForRepair();
  // A "systemAudioHealth" phase was reported; its "sourceHealth" counterpart follows.
  void reportSystemHealthPhase(SystemHealthPhase phase);
  // The system source committed a frame since its health was last reset.
  bool systemSignalSeenFrame();

  // Builds and emits one "sourceHealth" event of `source`.
  void emitSourceHealth(SourceHealthKind kind, SourceKind source,
                        const std::optional<std::string>& reason = std::nullopt,
                        const std::optional<std::string>& outcome = std::nullopt);

  // ---- observations (any thread, the caller holding the source commit lock) ----
  // The health accounting of one committed block: the captured block, the microphone's
  // contribution, the system audio's (nothing when the gate gave none), the mix, and the
  // sources recorded for it.
  void accountCommittedBlockHealth(const runtime::NamedLock& held, const RecordedSources& sources,
                                   std::span<const float> captured,
                                   std::span<const float> microphone,
                                   std::optional<std::span<const float>> systemAudio,
                                   bool systemAvailable, std::span<const float> mix) REQUIRES(held);
  // The recovery write clock committed system audio of `session` while the system source was
  // recorded.
  void observeWriteClockSystemCommit(const runtime::NamedLock& held, const SessionFence& session,
                                     int64_t frames, bool hadSignal) REQUIRES(held);
  // The system source was switched off.
  void resetSystemSignalHealth(const runtime::NamedLock& held) REQUIRES(held);

  // ---- the one-second monitor (control queue) ----
  void scheduleSystemHealth();
  void runHealthMonitor();

 private:
  // What the monitor noted of the microphone's health while it held the lock.
  struct MicHealthNotes {
    uint64_t micGeneration = 0;
    double started = 0;
    double lastCallback = 0;
    double lastConverted = 0;
    double lastFrame = 0;
    double age = 0;
    // The engine's last callback and conversion are known: its stall can be judged on them,
    // from its start on.
    bool engineTimesKnown = false;
  };

  void assertOnControlQueue(std::source_location where = std::source_location::current()) const
      ASSERT_CAPABILITY(controlQueue_);
  // The lock a caller holds is this monitor's source commit lock (checked; aborts otherwise).
  void assertHoldsCommitLock(const runtime::NamedLock& held) const
      ASSERT_CAPABILITY(sourceCommitLock_);

  MicHealthNotes pollSourceHealth(double now) REQUIRES(controlQueue_);
  void repairStalledMicrophone(const MicHealthNotes& notes, double now) REQUIRES(controlQueue_);
  void publishSourceAudioSummary() REQUIRES(controlQueue_);

  SessionContext& session_;
  MicrophoneHealthPort& microphone_;
  SystemAudioSource& systemAudio_;
  runtime::NamedLock& sourceCommitLock_;
  runtime::SerialQueue& controlQueue_;
  SourceHealthState state_ GUARDED_BY(sourceCommitLock_);
  SourceHealthTracking tracking_ GUARDED_BY(controlQueue_);
  // The monitor's pending tick, cancelled when the session ends.
  runtime::DelayedWork healthMonitorTick_ GUARDED_BY(controlQueue_);
};

}  // namespace corvena::recorder
