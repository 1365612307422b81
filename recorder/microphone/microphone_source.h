#pragma once
// The session's microphone: the startup sequence that proves a started engine reaches the file,
// the tap that converts and commits each buffer, the rebuild and recovery of a lost microphone
// with the recovery write clock that keeps the file on the wall clock meanwhile, the
// host-supplied microphone ("external") with its epochs and repairs, the reaction to a new
// default input, and the repairs the health monitor asks for (it implements
// `MicrophoneHealthPort`).
//
// Everything runs on the control queue, except the tap (the engine's audio thread), which
// reads the generation under its lock and the session's paused flag, and commits through the
// session; the write clock ticks on its own queue. The component sees the session only through
// `SessionContext` and `MicrophoneSession`.

#include "platform/audio/audio_platform.h"
#include "platform/audio/converter.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_annotations.h"
#include "recorder/common/microphone_health_port.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"
#include "recorder/microphone/device_route_state.h"
#include "recorder/microphone/mic_capture_readiness.h"
#include "recorder/microphone/mic_recovery_write_clock.h"
#include "recorder/microphone/microphone_session.h"
#include "recorder/microphone/microphone_state.h"
#include "recorder/output/audio_level_publisher.h"
#include "recorder/system-audio/system_audio_source.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvena::recorder {

// How the startup sequence ended: the microphone reaches the file, the start was abandoned, or
// the "error" event the host is told.
struct MicStartupReady {};
struct MicStartupAbandoned {};
using MicStartupOutcome = std::variant<MicStartupReady, MicStartupAbandoned, Event>;

// What the microphone needs of the process around it.
struct MicrophoneEnvironment {
  RecorderDeviceRouteState& routeState;
  // Where replaced engines are stopped, a little after they were retired.
  std::shared_ptr<runtime::SerialQueue> engineRetirementQueue;
  // Where a rebuilt engine's readiness is awaited; the component makes its own when none is
  // given.
  std::shared_ptr<runtime::SerialQueue> rebuildReadinessQueue;
  // The microphone's level meter ("audioLevel"), which the tap feeds.
  std::shared_ptr<AudioLevelPublisher> levelPublisher;
};

class MicrophoneSource final : public MicrophoneHealthPort {
 public:
  // `sourceCommitLock` is the session's lock over the recorded sources; it also guards the
  // microphone's callback times, which the health monitor reads with it held.
  MicrophoneSource(SessionContext& session, MicrophoneSession& recording,
                   SystemAudioSource& systemAudio, runtime::NamedLock& sourceCommitLock,
                   MicrophoneEnvironment environment);
  // Callbacks still in flight do nothing, and the engine is stopped.
  ~MicrophoneSource();
  MicrophoneSource(const MicrophoneSource&) = delete;
  MicrophoneSource& operator=(const MicrophoneSource&) = delete;

  // ---- the session's steps (control queue) ----
  // A session opened its file: a fresh engine, no recovery, and the kind of microphone.
  void prepareSession(bool external);
  // Starts the engine and waits for its first frames in the file, within the startup budget
  // and with one retry; `shouldContinue` turns false when the host gave up on the start.
  MicStartupOutcome runMicStartupSequence(const std::function<bool()>& shouldContinue);
  // The level meter follows the current generation.
  void beginLevelMeter();
  // The clock writes the silence due up to now (a stop or pause keeps the stall's seconds).
  void catchUpWriteClock();
  void stopMicRecoveryWriteClock();
  // Pause: the host's repair in flight ends (before the session's health is reset), then the
  // clock stops and the level meter goes dark.
  void pauseExternalMicRepair();
  void pause();
  // Resume (the session is no longer paused): a microphone that is not active resumes its
  // recovery or the host's repair; either way the session's state is emitted.
  void resume();
  // The session ends: the level meter goes dark, the engine is replaced and no recovery is left.
  void endSession();
  // The host switched the microphone on or off (the enable flag is already changed).
  void restartMicRecoveryAfterEnable();
  void cancelMicRepairForDisabledSource();
  // The host's repair command.
  void repairMicrophone();
  // A block of the host's microphone (16-bit PCM at `sampleRate`, of epoch `expectedEpoch`).
  void appendExternalMicPCM(const std::vector<uint8_t>& data, double sampleRate,
                            std::optional<uint64_t> expectedEpoch);
  // The default input changed while recording.
  void rebuildMicForNewDefaultInput();
  // Takes an active microphone into recovery when `expectedGeneration` is still current.
  void rebuildMicEngine(uint64_t expectedGeneration);
  // The session's health tracking starts: the microphone's repairs and their budget afresh.
  void resetMicRepairForSession();
  // Runs a change of the recorded sources so that it never interleaves with a tick or a claim
  // of the recovery write clock.
  void withSourceChange(const std::function<void()>& body);

  // ---- what the session reports of the microphone (control queue) ----
  CaptureDeviceState captureDeviceState() const;

  // ---- MicrophoneHealthPort (control queue) ----
  // The generation of the microphone's engine or the host's epoch (any thread).
  uint64_t currentMicGeneration() override;
  bool micCaptureActive() const override;
  bool externalMicSource() const override;
  MicCallbackTimes micCallbackTimes() const override REQUIRES(sourceCommitLock_);
  void forgetMicCallbackTimes() override REQUIRES(sourceCommitLock_);
  void setMicCallbackTimes(double now) override REQUIRES(sourceCommitLock_);
  MicRepairStatus micRepairStatus() const override;
  void repairStalledMic(const char* reason, uint64_t generation) override;
  void repairSwitchedOffMic(uint64_t generation, double now) override;
  void endMicRepairWithSession() override;
  void cancelMicRepair(double now) override;
  void dropMicDataRepair() override;
  void confirmMicRepair() override;
  void failMicRepairAttempt() override;
  void retryMicRepair() override;

 private:
  // What one installed tap captured when it was installed.
  struct MicTapContext;

  void assertOnControlQueue(std::source_location where = std::source_location::current()) const
      ASSERT_CAPABILITY(controlQueue_);
  // Raises the generation: callbacks, blocks and steps of the old one are fenced off.
  void raiseMicGeneration();
  // When the microphone last converted a buffer, as the clock's timeline end (monotonic ns).
  std::optional<uint64_t> lastConvertedNanos();

  // Start (microphone_source_startup.cc).
  bool startMic(const std::shared_ptr<MicCaptureReadiness>& readiness,
                const std::function<bool()>& sc) REQUIRES(controlQueue_);
  // After the format reads: starts the engine on a settled format, or keeps why not.
  bool startMicOnFormat(const std::shared_ptr<MicCaptureReadiness>& readiness,
                        const MicFormatReads& format, const std::function<bool()>& sc)
      REQUIRES(controlQueue_);
  bool waitForMicStartupRetry(int nextAttempt, uint64_t startupDeadlineNanos,
                              const std::function<bool()>& shouldContinue);
  void replaceMicEngine() REQUIRES(controlQueue_);
  void resetMicEngine() REQUIRES(controlQueue_);
  void installMicTap(const std::shared_ptr<MicCaptureReadiness>& readiness) REQUIRES(controlQueue_);
  void handleMicBuffer(MicTapContext& tap, const audio::AudioBuffer& buffer);
  void handleMicWriteFailure(uint64_t callbackGeneration);

  // Rebuild and recovery (microphone_source_recovery.cc).
  bool micRecoveryRunning() const REQUIRES(controlQueue_);
  void resetMicRebuildState() REQUIRES(controlQueue_);
  void resumeMicRecovery() REQUIRES(controlQueue_);
  // The repair admission gate; false when it refuses the engine start.
  bool admitPendingMicRepair() REQUIRES(controlQueue_);
  void rebuildMicAfterConfigurationChange();
  void beginMicRebuildAttempts() REQUIRES(controlQueue_);
  void waitForStableMicInputRoute();
  void startMicRebuildAttempt();
  // Whether a rebuild attempt may go on: recovery running, on its route, within its budget.
  bool micRebuildAttemptMayGoOn() REQUIRES(controlQueue_);
  void readMicFormatForRebuild(uint64_t attempt, uint64_t attemptGeneration,
                               std::shared_ptr<MicCaptureReadiness> readiness,
                               MicFormatReads format) REQUIRES(controlQueue_);
  void awaitMicRebuildReadiness(uint64_t attemptGeneration,
                                std::shared_ptr<MicCaptureReadiness> readiness)
      REQUIRES(controlQueue_);
  void finishMicRebuildAttempt(MicCaptureReadinessResult result, uint64_t attemptGeneration,
                               const std::shared_ptr<MicCaptureReadiness>& readiness);
  void scheduleMicRebuildRetry(uint64_t failedGeneration);
  void runMicRebuildRetry(uint64_t generation);
  void continueMicRebuildAfterAttemptBudget();
  void startNextMicRebuildCycle();
  void enterMicRecoveryFailed();
  void scheduleMicRecoveryFailedRetry() REQUIRES(controlQueue_);
  void retryMicRecoveryFromFailed();
  void restartMicRecoveryFromFailed() REQUIRES(controlQueue_);
  void restartMicRebuildAfterInputRouteChange();
  void restartMicRecoveryAfterInvalidatedClaim(uint64_t staleCallbackGeneration);
  void resumeClockAfterInvalidatedClaim(uint64_t generation);
  void fenceMicEngineForRouteChange() REQUIRES(controlQueue_);
  void deferMicRebuildUntilResume() REQUIRES(controlQueue_);
  void reportMicRepair(const MicRepairReport& report);

  // The recovery write clock (microphone_source_write_clock.cc).
  // `timelineEndNanos`: where the file's timeline ends when a lost microphone's last frames
  // arrived before now (monotonic ns); the clock fills from there.
  void startMicRecoveryWriteClock(std::optional<uint64_t> timelineEndNanos = std::nullopt);
  void stopSessionAfterClockWriteFailure(const std::weak_ptr<WavWriter>& failingWriter);
  // The tap's claim of the write clock's timeline (audio thread); true when the claim took the
  // buffer (committed or dropped it), so the tap must not commit it again.
  bool claimMicRecoveryWriteClock(const MicClaimRequest& request, uint64_t sourceGeneration,
                                  std::optional<WavWriter::AppendResult>& result);
  // The claim's fence: `body` runs only while `generation` is current, under its lock.
  MicClaimCommit claimCommit(
      uint64_t generation,
      std::function<std::optional<WavWriter::AppendResult>(std::span<const float>)> commit);

  // The host-supplied microphone (microphone_source_external.cc).
  void beginExternalMicRecovery();
  bool acceptsExternalMicBlock(size_t bytes, double sampleRate,
                               std::optional<uint64_t> expectedEpoch) REQUIRES(controlQueue_);
  void commitExternalMicBlock(const std::vector<float>& samples, uint64_t epoch,
                              MicCaptureReadiness* readiness);
  void settleExternalMicRepair(MicCaptureReadiness& readiness) REQUIRES(controlQueue_);
  // Resume's step of the host-supplied microphone; whole when it says so.
  bool resumeExternalMic() REQUIRES(controlQueue_);

  // Routes (microphone_source_routes.cc).
  void observeMicConfigurationChange(uint64_t capturedGeneration);
  void emitSelectedMicRoute(audio::CaptureEngine& engine);
  void emitMicRebuildRoute(const char* phase, const char* reason);

  // Runs `step` on the control queue (after `delay`), unless the session is gone by then.
  void postToControlQueue(std::function<void()> step);
  runtime::DelayedWork scheduleOnControlQueue(std::chrono::milliseconds delay,
                                              std::function<void()> step);

  SessionContext& session_;
  MicrophoneSession& recording_;
  SystemAudioSource& systemAudio_;
  runtime::NamedLock& sourceCommitLock_;
  runtime::SerialQueue& controlQueue_;
  RecorderDeviceRouteState& routeState_;
  const std::shared_ptr<runtime::SerialQueue> engineRetirementQueue_;
  // The level meter, fed by the tap (thread-safe itself).
  const std::shared_ptr<AudioLevelPublisher> audioLevelPublisher_;
  // Both set once, by the constructor. The readiness of a rebuilt engine is awaited on its own
  // queue, never on the control queue; the clock keeps the file's timeline while the microphone
  // is away (thread-safe itself).
  std::shared_ptr<runtime::SerialQueue> rebuildReadinessQueue_;
  std::shared_ptr<MicRecoveryWriteClock> recoveryWriteClock_;

  // Read on capture threads: a buffer or block of an older generation never reaches the file.
  runtime::NamedLock micGenerationLock_{"micGenerationLock", lockRank::micGeneration};
  uint64_t micGeneration_ GUARDED_BY(micGenerationLock_) = 0;
  // When the engine last called back and converted (seconds of uptime); written by the tap.
  std::optional<double> micLastCallback_ GUARDED_BY(sourceCommitLock_);
  std::optional<double> micLastConverted_ GUARDED_BY(sourceCommitLock_);

  MicrophoneState mic_ GUARDED_BY(controlQueue_);
};

// Converts one captured buffer to the recording format into `output` (grown when too small,
// never shrunk, so a capture reuses it for every buffer); the converted frames are the start of
// `output`. Nothing on an error (reported to `onError` with the converter's code, or -1) or
// when no frame came out.
std::optional<std::span<const float>> convertToMono(
    const audio::AudioBuffer& buffer, audio::AudioConverter& conv, std::vector<float>& output,
    const std::function<void(int64_t)>& onError = {});

// One "audioRoute" event of the default input (`input`) or output; the endpoint is named when
// asked and known.
void emitDefaultRouteEvent(EventSink& events, RecorderDeviceRouteState& routeState, bool input,
                           const char* phase, const char* reason, bool withEndpoint);

}  // namespace corvena::recorder
