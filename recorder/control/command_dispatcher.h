#pragma once
// Runs every recorder operation on the one control queue, and lets a stop, cancel or quit take
// effect at once even while a start is still waiting for the microphone on that queue: the
// start's `shouldContinue` check turns false as soon as such a command is read.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/control/recorder_operations.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvena::recorder {

// Called on the reading thread (and the route observer's thread for hardwareRouteChanged);
// every operation returns at once. `stateLock` guards `startGeneration`, `cancelledGeneration`
// and `queuedPcmBytes`; it is never held while calling out.
class RecorderCommandDispatcher {
 public:
  // Host-supplied audio waiting for the control queue: a start can hold the queue for seconds,
  // and a host that keeps sending meanwhile must not grow the process without bound. About 5 s
  // of 48 kHz 16-bit mono.
  static constexpr size_t kMaxQueuedPcmBytes = 512 * 1024;

  // `endProcess` ends the process with status 0 after a quit's shutdown has run.
  RecorderCommandDispatcher(RecorderOperations& recorder,
                            std::shared_ptr<runtime::SerialQueue> queue,
                            RecorderActivityState& recorderActivity,
                            std::function<void()> endProcess);

  void start(StartMode mode, std::string path);
  void stop();
  void cancel();
  void quit();
  void pause();
  void resume();
  void upgradeToMeeting();
  void setMicrophoneRecordingEnabled(bool on);
  void setSystemAudioRecordingEnabled(bool on);
  void repairMicrophone();
  void repairSystemAudio();
  void setHealthSession(std::string id);
  void appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                            std::optional<uint64_t> expectedEpoch);
  void hardwareRouteChanged(uint32_t deviceId);

 private:
  bool shouldContinue(uint64_t generation);
  void cancelPendingStart();
  void post(std::function<void(RecorderOperations&)> work);

  RecorderOperations& recorder_;
  const std::shared_ptr<runtime::SerialQueue> queue_;
  RecorderActivityState& recorderActivity_;
  const std::function<void()> endProcess_;

  runtime::NamedLock stateLock_{"RecorderCommandDispatcher.stateLock", lockRank::commandDispatcher};
  uint64_t startGeneration_ GUARDED_BY(stateLock_) = 0;
  std::optional<uint64_t> cancelledGeneration_ GUARDED_BY(stateLock_);
  size_t queuedPcmBytes_ GUARDED_BY(stateLock_) = 0;  // audio posted and not yet taken
};

}  // namespace corvena::recorder
