#pragma once
// The recording engine: one per process. Every operation runs on the control queue
// ("recorder.control"); fields that capture threads also touch name their lock. The microphone
// (`MicrophoneSource`), the system audio (`SystemAudioSource`) and the source health
// (`SourceHealthMonitor`) are components of their own that see the session through
// `SessionContext` (and the microphone through `MicrophoneSession`); the health monitor sees the
// microphone through `MicrophoneHealthPort`, which the microphone implements.

#include "platform/audio/audio_platform.h"
#include "platform/audio/converter.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/activity-bridge/activity_feed.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/common/recording_mode.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/control/commit_path.h"
#include "recorder/control/recorder_operations.h"
#include "recorder/control/session_checks.h"
#include "recorder/health/source_health_monitor.h"
#include "recorder/lock_ranks.h"
#include "recorder/microphone/device_route_state.h"
#include "recorder/microphone/microphone_session.h"
#include "recorder/microphone/microphone_source.h"
#include "recorder/output/audio_level_publisher.h"
#include "recorder/output/source_track_writer.h"
#include "recorder/output/wav_writer.h"
#include "recorder/system-audio/system_audio_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvena::recorder {

// What the recorder needs from the process around it.
struct RecorderEnvironment {
  runtime::Runtime& runtime;
  EventSink& events;
  RecorderActivityState& recorderActivity;
  RecorderDeviceRouteState& routeState;
  audio::AudioPlatform& audio;
  std::shared_ptr<runtime::SerialQueue> controlQueue;
  std::shared_ptr<runtime::SerialQueue> micEngineRetirementQueue;
  // The value of CORVENA_SOURCE_ACTIVITY_MODE, read at every start (empty when unset).
  std::function<std::string()> sourceActivityMode;
  // Starts a session's activity analysis; without it sessions record without one.
  ActivityFeedFactory startActivityFeed = {};
  // Where a rebuilt microphone's readiness is awaited ("recorder.mic-rebuild-readiness"); the
  // microphone makes its own when none is given.
  std::shared_ptr<runtime::SerialQueue> micRebuildReadinessQueue = {};
  // Told when a meeting recording's system audio is rebuilt because its device was lost (the
  // meeting detector holds a gap of the meeting's browser for a while then); called on the
  // control queue, so it only posts.
  std::function<void()> noteSafariSystemAudioMigration = {};
};

// Runs on the control queue.
class Recorder final : public RecorderOperations,
                       private SessionContext,
                       private MicrophoneSession,
                       public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> create(RecorderEnvironment environment);
  ~Recorder() override;

  void start(StartMode mode, const std::string& path,
             std::function<bool()> shouldContinue) override;
  void stop(std::optional<std::string> reason) override;
  void cancel() override;
  void shutdown() override;
  void pause() override;
  void resume() override;
  void upgradeToMeeting() override;
  void setMicrophoneRecordingEnabled(bool on) override;
  void setSystemAudioRecordingEnabled(bool on) override;
  void repairMicrophone() override;
  void repairSystemAudio() override;
  void setHealthSession(const std::string& id) override;
  void appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                            std::optional<uint64_t> expectedEpoch) override;
  void handleHardwareRouteChange(uint32_t deviceId) override;

  void emitRecordingState(bool upgraded) override;

  // The one path from a microphone block to the recording (any thread).
  std::optional<CommitResult> commitSourceFrame(std::span<const float> samples, uint64_t generation,
                                                const SessionFence& session,
                                                const std::shared_ptr<WavWriter>& writer) override {
    return commitPath_.commitSourceFrame(samples, generation, session, writer);
  }

  uint64_t helperGeneration() const { return helperGeneration_; }

 private:
  explicit Recorder(RecorderEnvironment environment);

  // Every operation of the session starts here: run anywhere but on the control queue, it
  // aborts naming the operation, in every build, as a broken lock order does.
  void assertOnControlQueue(std::source_location where = std::source_location::current()) const
      ASSERT_CAPABILITY(*env_.controlQueue);

  // Session lifecycle (control/recorder.cc).
  // Steps every start shares: a new session generation, its mode and sources, the recording
  // file and its feeds. False when the file cannot be created (the host was told).
  bool openSession(RecordingMode requestedMode, const std::string& path);
  // The host supplies the microphone's audio: nothing is opened or awaited.
  void startExternalMic(const std::string& path, const std::function<bool()>& shouldContinue);
  void failStartup(Event payload);
  void cleanup();
  void endActivityToken();
  void startSessionFeeds(const std::string& path);
  void discardSessionFiles();
  // One "audioRoute" event of the default input or output, at a device notification.
  void emitRouteDiagnostic(bool input, const char* phase, const char* reason);
  SessionFence currentFence() const override {
    return {helperGeneration_, session_.sessionGeneration};
  }
  // Runs a change of the recorded sources (flags, generation, the system source's signal
  // health) under the recovery write clock's lock and then the source commit lock, so it never
  // interleaves with a tick or a claim of the clock; a body that touches the source state says
  // so with REQUIRES on the commit path's lock on its lambda.
  void changeSources(const std::function<void()>& body) override {
    commitPath_.changeSources(body);
  }
  uint64_t currentSourceGeneration() override { return commitPath_.currentSourceGeneration(); }
  // Whether the microphone's audio goes into the file (any thread).
  bool microphoneRecordingEnabled() override { return commitPath_.microphoneRecordingEnabled(); }

  // What the system audio sees of the session (control/session_context.cc).
  std::weak_ptr<const void> lifetime() const override { return weak_from_this(); }
  runtime::Runtime& runtime() const override { return env_.runtime; }
  const std::shared_ptr<runtime::SerialQueue>& controlQueue() const override {
    return env_.controlQueue;
  }
  audio::AudioPlatform& audio() const override { return env_.audio; }
  EventSink& events() const override { return env_.events; }
  bool recording() const override;
  bool paused() const override;
  bool meetingRequested() const override;
  bool meeting() const override;
  void setMeeting(bool meeting) override;
  bool degraded() const override;
  void setDegradedReason(std::optional<std::string> reason) override;
  bool healthSessionActive() const override;
  const std::string& healthSessionId() const override { return session_.healthSessionId; }
  bool systemAudioRecordingEnabled() override { return commitPath_.systemAudioRecordingEnabled(); }
  void emitOutputRouteEvent(const char* phase, const char* reason) override;
  uint64_t currentOutputGeneration() override;
  bool defaultOutputKnown() override;
  OutputRouteSnapshot outputRoute() override;
  // The system source's health accounting, the monitor's.
  void startSystemSourceHealth() override { health_.startSystemSourceHealth(); }
  void resetSystemSourceHealthForRepair() override { health_.resetSystemSourceHealthForRepair(); }
  void reportSystemHealthPhase(SystemHealthPhase phase) override {
    health_.reportSystemHealthPhase(phase);
  }
  bool systemSignalSeenFrame() override { return health_.systemSignalSeenFrame(); }
  void emitSystemSourceHealth(SourceHealthKind kind, const std::optional<std::string>& reason,
                              const std::optional<std::string>& outcome) override {
    health_.emitSourceHealth(kind, SourceKind::systemAudio, reason, outcome);
  }

  // What the microphone sees of the session (control/session_context.cc).
  std::shared_ptr<WavWriter> writer() const override { return session_.writer; }
  void stopAfterWriteFailure() override;
  void resetSourceAudioHealth() override { health_.resetSourceAudioHealth(); }
  void restartMicSignalHealth() override { health_.restartMicSignalHealth(); }
  void emitMicrophoneHealth(SourceHealthKind kind, const std::optional<std::string>& reason,
                            const std::optional<std::string>& outcome) override {
    health_.emitSourceHealth(kind, SourceKind::microphone, reason, outcome);
  }
  // Commit path (control/commit_path.cc).
  // The recovery write clock committed system audio (its queue, no ranked lock held but its own).
  void observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                     bool hadSignal) override {
    commitPath_.observeWriteClockSystemCommit(session, frames, hadSignal);
  }

  RecorderEnvironment env_;
  const uint64_t helperGeneration_;
  // The microphone's level meter, made before the components so that the simulated runtime
  // sees the queues made in the same order; the microphone feeds and drives it.
  const std::shared_ptr<AudioLevelPublisher> audioLevelPublisher_;

  // The session's own state (control queue).
  struct SessionState {
    uint64_t sessionGeneration = 0;
    bool recording = false;
    bool meeting = false;
    RecordingMode requestedMode = RecordingMode::mic;
    std::optional<std::string> degradedReason;
    std::atomic<bool> paused = false;  // also read by the capture threads
    std::shared_ptr<WavWriter> writer;
    std::unique_ptr<audio::KeepAwakeActivity> activityToken;
    std::string healthSessionId;
  } session_;

  // Made before the components that share its lock; it only refers to them until a session.
  CommitPath commitPath_{helperGeneration_, microphone_, systemAudio_, health_};

  SystemAudioSource systemAudio_{*this, env_.noteSafariSystemAudioMigration};
  MicrophoneSource microphone_{
      *this, *this, systemAudio_, commitPath_.lock(),
      MicrophoneEnvironment{env_.routeState, env_.micEngineRetirementQueue,
                            env_.micRebuildReadinessQueue, audioLevelPublisher_}};
  SourceHealthMonitor health_{*this, microphone_, systemAudio_, commitPath_.lock()};
  SessionChecks checks_{*this,        *this,   microphone_,
                        systemAudio_, health_, [this] { stop("low_storage"); }};
};

}  // namespace corvena::recorder
