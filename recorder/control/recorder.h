#pragma once
// The recording engine: one per process. Every operation runs on the control queue
// ("recorder.control"); the fields that capture threads also touch name their lock.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder_activity_state.h"
#include "recorder/control/recorder_operations.h"
#include "recorder/control/session_fence.h"
#include "recorder/output/wav_writer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvena::recorder {

// What the recorder needs from the process around it.
struct RecorderEnvironment {
  runtime::Runtime& runtime;
  EventSink& events;
  RecorderActivityState& recorderActivity;
};

enum class CaptureDeviceState { active, recoveringDevice, recoveryFailed };
const char* captureDeviceStateText(CaptureDeviceState state);

// Runs on the control queue.
class Recorder final : public RecorderOperations {
 public:
  explicit Recorder(RecorderEnvironment environment);
  ~Recorder() override;

  void start(const std::string& mode, const std::string& path,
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

  void emitRecordingState(bool upgraded);

  uint64_t helperGeneration() const { return helperGeneration_; }

 private:
  SessionFence currentFence() const { return {helperGeneration_, session_.sessionGeneration}; }

  RecorderEnvironment env_;
  const uint64_t helperGeneration_;

  // The session's own state.
  struct SessionState {
    uint64_t sessionGeneration = 0;
    bool recording = false;
    bool meeting = false;
    std::string requestedMode = "mic";
    std::optional<std::string> degradedReason;
    bool paused = false;
    std::unique_ptr<WavWriter> writer;
    std::string healthSessionId;
    bool externalMicSource = false;
    std::string systemAudioSignalState = "unknown";
    int64_t systemAudioSilenceEpisode = 0;
  } session_;

  // Guards the source generation and enable flags; the commit path takes it on capture threads,
  // so every flag change lands on a block boundary together with a generation increment.
  runtime::NamedLock sourceCommitLock_{"sourceCommitLock"};
  struct SourceState {
    uint64_t sourceGeneration = 0;
    bool microphoneRecordingEnabled = true;
    bool systemAudioRecordingEnabled = false;
  } sources_;  // guarded by sourceCommitLock_

  runtime::NamedLock micGenerationLock_{"micGenerationLock"};
  uint64_t micGeneration_ = 0;  // guarded by micGenerationLock_

  CaptureDeviceState captureDeviceState_ = CaptureDeviceState::active;
};

// Whether a health-session identifier is acceptable: at most 96 characters, each a letter or
// digit (in the Unicode sense), "_" or "-".
bool isValidHealthSessionId(const std::string& id);

}  // namespace corvena::recorder
