#pragma once
// The session the components record into: its fence, its state (recording, paused, the modes,
// the degraded reason, the health session), its recording file and its keep-awake activity. It
// implements what the components see of the session (`SessionContext`, `MicrophoneSession`) and
// hands the commit path's, the health monitor's and the commands' parts to their owners. The
// recorder's lifecycle changes the state through the methods below; every method runs on the
// control queue except where `SessionContext` says otherwise.

#include "platform/audio/audio_platform.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recording_mode.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/common/source_health_kind.h"
#include "recorder/control/commit_path.h"
#include "recorder/microphone/device_route_state.h"
#include "recorder/microphone/microphone_session.h"
#include "recorder/output/wav_writer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvena::recorder {

class MicrophoneSource;
class RecorderOperations;
class SourceHealthMonitor;
class SystemAudioSource;

// The process's services as the session hands them out.
struct SessionServices {
  runtime::Runtime& runtime;
  EventSink& events;
  RecorderDeviceRouteState& routeState;
  audio::AudioPlatform& audio;
  std::shared_ptr<runtime::SerialQueue> controlQueue;
};

// The components the session hands its parts to; made after it, used only once a session runs.
struct SessionParts {
  RecorderOperations& commands;
  CommitPath& commitPath;
  MicrophoneSource& microphone;
  SystemAudioSource& systemAudio;
  SourceHealthMonitor& health;
};

class RecordingSession final : public SessionContext, public MicrophoneSession {
 public:
  RecordingSession(SessionServices services, uint64_t helperGeneration, SessionParts parts);
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  ~RecordingSession();

  // What the delayed work of the components locks before it runs (the recorder that owns all).
  void bindLifetime(std::weak_ptr<const void> owner) { lifetime_ = std::move(owner); }

  // ---- the lifecycle's steps ----
  // A new session generation.
  void beginGeneration() { ++sessionGeneration_; }
  // The new session's modes and flags: not a meeting yet, not degraded, not paused.
  void resetForSession(RecordingMode requestedMode);
  // The session's recording file at `path`; false when it cannot be created.
  bool openWriter(const std::string& path);
  // Finalizes the recording file and lets it go; nothing when none was open.
  std::optional<WavWriter::FinalizeResult> closeWriter();
  void setRecording(bool recording) { recording_ = recording; }
  void setPaused(bool paused) { paused_ = paused; }
  void setRequestedMode(RecordingMode mode) { requestedMode_ = mode; }
  void setHealthSessionId(const std::string& id) { healthSessionId_ = id; }
  // The system is kept awake while a session records.
  void beginActivity();
  void endActivity() { activityToken_.reset(); }
  // One "state" event of the session.
  void emitRecordingState(bool upgraded) override;

  // ---- SessionContext ----
  std::weak_ptr<const void> lifetime() const override { return lifetime_; }
  runtime::Runtime& runtime() const override { return services_.runtime; }
  const std::shared_ptr<runtime::SerialQueue>& controlQueue() const override {
    return services_.controlQueue;
  }
  audio::AudioPlatform& audio() const override { return services_.audio; }
  EventSink& events() const override { return services_.events; }
  SessionFence currentFence() const override { return {helperGeneration_, sessionGeneration_}; }
  bool recording() const override { return recording_; }
  bool paused() const override { return paused_; }
  bool meetingRequested() const override { return requestedMode_ == RecordingMode::meeting; }
  bool meeting() const override { return meeting_; }
  void setMeeting(bool meeting) override { meeting_ = meeting; }
  bool degraded() const override { return degradedReason_.has_value(); }
  void setDegradedReason(std::optional<std::string> reason) override {
    degradedReason_ = std::move(reason);
  }
  bool healthSessionActive() const override { return !healthSessionId_.empty(); }
  const std::string& healthSessionId() const override { return healthSessionId_; }
  bool systemAudioRecordingEnabled() override;
  bool microphoneRecordingEnabled() override;
  uint64_t currentSourceGeneration() override;
  void changeSources(const std::function<void()>& body) override;
  void upgradeToMeeting() override;
  void emitOutputRouteEvent(const char* phase, const char* reason) override;
  uint64_t currentOutputGeneration() override;
  bool defaultOutputKnown() override;
  OutputRouteSnapshot outputRoute() override;
  void startSystemSourceHealth() override;
  void resetSystemSourceHealthForRepair() override;
  void reportSystemHealthPhase(SystemHealthPhase phase) override;
  bool systemSignalSeenFrame() override;
  void emitSystemSourceHealth(SourceHealthKind kind, const std::optional<std::string>& reason,
                              const std::optional<std::string>& outcome) override;

  // ---- MicrophoneSession ----
  std::shared_ptr<WavWriter> writer() const override { return writer_; }
  std::optional<CommitResult> commitSourceFrame(std::span<const float> samples, uint64_t generation,
                                                const SessionFence& session,
                                                const std::shared_ptr<WavWriter>& writer) override;
  void observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                     bool hadSignal) override;
  void stopAfterWriteFailure() override;
  void resetSourceAudioHealth() override;
  void restartMicSignalHealth() override;
  void emitMicrophoneHealth(SourceHealthKind kind, const std::optional<std::string>& reason,
                            const std::optional<std::string>& outcome) override;

 private:
  const SessionServices services_;
  const uint64_t helperGeneration_;
  const SessionParts parts_;
  std::weak_ptr<const void> lifetime_;

  uint64_t sessionGeneration_ = 0;
  bool recording_ = false;
  bool meeting_ = false;
  RecordingMode requestedMode_ = RecordingMode::mic;
  std::optional<std::string> degradedReason_;
  std::atomic<bool> paused_ = false;  // also read by the capture threads
  std::shared_ptr<WavWriter> writer_;
  std::unique_ptr<audio::KeepAwakeActivity> activityToken_;
  std::string healthSessionId_;
};

}  // namespace corvena::recorder
