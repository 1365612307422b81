#pragma once
// The session's system audio: attaching a tap to the session through the attach coordinator,
// the 100 ms attach monitor that confirms its first frames or gives up on it, retries once the
// output route is stable, degrading to microphone only, rebuilding a tap that failed (or handing
// the sound over to the output it moved to), releasing everything when system audio is turned
// off or the session ends, the data-health repairs of the one-second monitor and the host's
// repair command, and the "systemAudioHealth" events.
//
// Everything runs on the control queue, except the tap builds and releases on the attach worker
// and the tap's callbacks, which only post back there, and the mix gate, which the commit path
// uses on capture threads (it is thread-safe itself). The component sees the session only
// through `SessionContext`.

#include "platform/audio/system_tap.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_annotations.h"
#include "recorder/common/session_context.h"
#include "recorder/common/signal_state.h"
#include "recorder/common/system_health_phase.h"
#include "recorder/system-audio/system_attach_coordinator.h"
#include "recorder/system-audio/system_attach_token.h"
#include "recorder/system-audio/system_audio_mix_gate.h"
#include "recorder/system-audio/system_audio_state.h"
#include "recorder/system-audio/system_tap_health.h"
#include "recorder/system-audio/system_tap_resources.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

namespace corvena::recorder {

class SystemAudioSource {
 public:
  // `noteSystemAudioMigration` is told when a meeting's system audio is rebuilt because its
  // device was lost (control queue; it only posts).
  SystemAudioSource(SessionContext& session, std::function<void()> noteSystemAudioMigration);
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;

  // The gate between the taps and the recording: the commit path mixes from it and the
  // microphone's recovery write clock carries it (any thread).
  SystemAudioMixGate& mixGate() const { return *mixGate_; }

  // ---- the session's steps (control queue) ----
  // A new session generation: the gate serves the new session only.
  void beginSystemAudioSession();
  // A meeting recording attaches its tap once the session records.
  void startSystemAudioForSession();
  // The session ends: a repair in flight is cancelled and the tap released.
  void endSystemAudioSession();
  void pauseSystemAudio(bool paused);
  // No attach is pending and no tap attached.
  bool canSwitchSystemAudioOn() const;
  // The host switched system audio on (the enable flag is already set) or off (already clear).
  void switchSystemAudioOn();
  void switchSystemAudioOff();
  // A default device changed; `outputRoute` when it was the output or system output.
  void handleSystemAudioRouteChange(bool outputRoute);
  // The host's repair command.
  void repairSystemAudio();

  // ---- the session's periodic checks (control queue) ----
  // The session's health tracking starts: signal state, repairs and their budget start afresh.
  void resetSystemHealthForSession();
  // The heartbeat's probe of the attached tap's liveness; a dead tap is rebuilt.
  void checkSystemLiveness();
  // The one-second monitor's steps: a repair confirmed by its first committed frame, then the
  // data health of the attached tap and the retry after a repair cooldown.
  void finishSystemRepairOnFirstFrame();
  void runSystemDataHealthSteps(double now);

  // ---- what the session reports of the system source (control queue) ----
  SignalState signalState() const;
  int64_t silenceEpisode() const;
  // A tap is being attached or rebuilt.
  bool recovering() const;
  // A tap is attached and not being rebuilt: its signal health is watched.
  bool capturing() const;
  int64_t repairAttempt() const;
  bool repairAttemptActive() const;
  const std::string& repairReason() const;
  // When the next automatic repair may run after a cooldown (seconds of uptime).
  std::optional<double> repairRetryAt() const;

 private:
  void assertOnControlQueue(std::source_location where = std::source_location::current()) const
      ASSERT_CAPABILITY(controlQueue_);

  // Attach, monitor, retries, degrade and release.
  bool systemAudioRecordingEnabled();
  bool systemAudioWanted();
  void requestSystemAudioAttach(const std::string& failureCode, const std::string& failureMessage)
      REQUIRES(controlQueue_);
  void handleSystemAttachResult(SystemAttachResult result, const SystemAttachToken& token,
                                const std::string& failureCode, const std::string& failureMessage)
      REQUIRES(controlQueue_);
  void beginSystemAudioRecovery() REQUIRES(controlQueue_);
  int64_t retryDelayAfterFailedBuildMs() REQUIRES(controlQueue_);
  void scheduleSystemAudioMonitor(const SessionFence& session) REQUIRES(controlQueue_);
  void runSystemAudioMonitor(const SessionFence& session) REQUIRES(controlQueue_);
  void scheduleSystemAudioRecoveryRetry(std::optional<int64_t> delayMs) REQUIRES(controlQueue_);
  void scheduleStableSystemAudioRoutePoll(int64_t delayMs) REQUIRES(controlQueue_);
  void waitForStableSystemAudioRoute() REQUIRES(controlQueue_);
  void stopSystemAudioRecovery() REQUIRES(controlQueue_);
  void fenceAndReleaseSystemAudio() REQUIRES(controlQueue_);
  void degradeSystemAudio(const std::string& code, const std::string& message)
      REQUIRES(controlQueue_);
  // `outputMoved`: the tap is rebuilt on the output the sound moved to, not for a loss.
  void rebuildSystemAudio(SystemTapLiveness after, bool outputMoved = false)
      REQUIRES(controlQueue_);
  void rebuildSystemAudio(const std::string& reason, bool outputMoved = false)
      REQUIRES(controlQueue_);
  void endSystemAudioHandover() REQUIRES(controlQueue_);
  void reportSystemRepairHealthEnded() REQUIRES(controlQueue_);

  // The tap itself (the build runs on the attach worker).
  std::shared_ptr<SystemTapResources> buildSystemTap(
      const SystemAttachToken& token,
      const std::shared_ptr<SystemAttachCancellation>& cancellation);
  void reportSystemTapFailure(const SystemAttachToken& token, audio::SystemTapStage stage,
                              int32_t status) REQUIRES(controlQueue_);
  void handleSystemTapFormatChange(const SystemAttachToken& token) REQUIRES(controlQueue_);
  void rebuildChangedSystemTap(const SystemAttachToken& token, SystemTapLiveness liveness)
      REQUIRES(controlQueue_);
  void handleSystemLiveness(const SystemAttachToken& checked, SystemTapLiveness liveness)
      REQUIRES(controlQueue_);

  // Events.
  void emitSystemHealth(SystemHealthPhase phase, const std::string& reason,
                        std::optional<SystemAttachToken> token, std::optional<int64_t> error)
      REQUIRES(controlQueue_);
  void emitSystemAudioRoute(const char* phase, const char* reason);
  void emitSystemAudioWarning(const std::string& code, const std::string& message);

  // A callback for another thread: it posts `step` with the callback's arguments to the control
  // queue, where it runs unless the session is gone by then. `step` asserts the queue itself.
  template <typename Step>
  auto postedBack(Step step) const {
    return [queue = session_.controlQueue(), alive = session_.lifetime(),
            step = std::move(step)](auto... args) {
      queue->async([alive, step, args...] {
        if (const auto owner = alive.lock()) step(args...);
      });
    };
  }
  // Runs `step` on the control queue after `delayMs`, unless the session is gone by then.
  runtime::DelayedWork scheduleOnControlQueue(int64_t delayMs, std::function<void()> step);

  SessionContext& session_;
  runtime::SerialQueue& controlQueue_;
  const std::function<void()> noteSystemAudioMigration_;
  // Both live as long as the source and are thread-safe themselves.
  const std::unique_ptr<SystemAttachCoordinator> coordinator_;
  const std::shared_ptr<SystemAudioMixGate> mixGate_;  // the tap callbacks hold it weakly
  SystemAudioState state_ GUARDED_BY(controlQueue_);
};

}  // namespace corvena::recorder
