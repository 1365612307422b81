#pragma once
// The recording engine: one per process. Every operation runs on the control queue
// ("recorder.control"). It composes the components and keeps the session's lifecycle: the
// session (`RecordingSession`), the commit path (`CommitPath`), the microphone
// (`MicrophoneSource`), the system audio (`SystemAudioSource`), the source health
// (`SourceHealthMonitor`) and the periodic checks (`SessionChecks`). The sources see the session
// through `SessionContext` (and the microphone through `MicrophoneSession`), which
// `RecordingSession` implements; the health monitor sees the microphone through
// `MicrophoneHealthPort`, which the microphone implements.

#include "platform/audio/audio_platform.h"
#include "platform/runtime/runtime.h"
#include "recorder/activity-bridge/activity_feed.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/common/recording_mode.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/control/commit_path.h"
#include "recorder/control/recorder_operations.h"
#include "recorder/control/recording_session.h"
#include "recorder/control/session_checks.h"
#include "recorder/health/source_health_monitor.h"
#include "recorder/microphone/device_route_state.h"
#include "recorder/microphone/microphone_session.h"
#include "recorder/microphone/microphone_source.h"
#include "recorder/output/audio_level_publisher.h"
#include "recorder/output/source_track_writer.h"
#include "recorder/output/wav_writer.h"
#include "recorder/system-audio/system_audio_source.h"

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

// Runs on the control queue. The session's lifecycle and the host's commands; the session's
// state is `RecordingSession`'s and each source's is its component's.
class Recorder final : public RecorderOperations, public std::enable_shared_from_this<Recorder> {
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

  // The one path from a microphone block to the recording (any thread).
  std::optional<CommitResult> commitSourceFrame(std::span<const float> samples, uint64_t generation,
                                                const SessionFence& session,
                                                const std::shared_ptr<WavWriter>& writer) {
    return commitPath_.commitSourceFrame(samples, generation, session, writer);
  }

  uint64_t helperGeneration() const { return helperGeneration_; }

 private:
  explicit Recorder(RecorderEnvironment environment);

  // Every operation of the session starts here: run anywhere but on the control queue, it
  // aborts naming the operation, in every build, as a broken lock order does.
  void assertOnControlQueue(std::source_location where = std::source_location::current()) const
      ASSERT_CAPABILITY(*env_.controlQueue);

  // Steps every start shares: a new session generation, its mode and sources, the recording
  // file and its feeds. False when the file cannot be created (the host was told).
  bool openSession(RecordingMode requestedMode, const std::string& path);
  // The host supplies the microphone's audio: nothing is opened or awaited.
  void startExternalMic(const std::string& path, const std::function<bool()>& shouldContinue);
  void failStartup(Event payload);
  void cleanup();
  void startSessionFeeds(const std::string& path);
  void discardSessionFiles();
  // One "audioRoute" event of the default input or output, at a device notification.
  void emitRouteDiagnostic(bool input, const char* phase, const char* reason);

  RecorderEnvironment env_;
  const uint64_t helperGeneration_;
  // The microphone's level meter, made before the components so that the simulated runtime
  // sees the queues made in the same order; the microphone feeds and drives it.
  const std::shared_ptr<AudioLevelPublisher> audioLevelPublisher_;

  // The components refer to one another by reference; each is used only once a session runs,
  // when all are made.
  RecordingSession session_{
      SessionServices{env_.runtime, env_.events, env_.routeState, env_.audio, env_.controlQueue},
      helperGeneration_, SessionParts{*this, commitPath_, microphone_, systemAudio_, health_}};
  CommitPath commitPath_{helperGeneration_, microphone_, systemAudio_, health_};
  SystemAudioSource systemAudio_{session_, env_.noteSafariSystemAudioMigration};
  MicrophoneSource microphone_{
      session_, session_, systemAudio_, commitPath_.lock(),
      MicrophoneEnvironment{env_.routeState, env_.micEngineRetirementQueue,
                            env_.micRebuildReadinessQueue, audioLevelPublisher_}};
  SourceHealthMonitor health_{session_, microphone_, systemAudio_, commitPath_.lock()};
  SessionChecks checks_{session_,     session_, microphone_,
                        systemAudio_, health_,  [this] { stop("low_storage"); }};
};

}  // namespace corvena::recorder
