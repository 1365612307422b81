/*
 * Turns each command into work on the serial control queue, so the calling thread never waits for
 * the recorder. A start takes a new generation number before it is queued; stop, cancel and quit
 * mark the current number as cancelled before they queue their own work, so a start that is queued
 * or already running learns of it at its next check. Audio blocks are also counted against a byte
 * bound from posting until the queue takes them.
 */
#include "recorder/control/command_dispatcher.h"

#include <mutex>

namespace corvena::recorder {

RecorderCommandDispatcher::RecorderCommandDispatcher(RecorderOperations& recorder,
                                                     std::shared_ptr<runtime::SerialQueue> queue,
                                                     RecorderActivityState& recorderActivity,
                                                     std::function<void()> endProcess)
    : recorder_(recorder),
      queue_(std::move(queue)),
      recorderActivity_(recorderActivity),
      endProcess_(std::move(endProcess)) {}

// The closure holds a plain `this`, so the dispatcher and the recorder must outlive whatever is
// still queued.
void RecorderCommandDispatcher::post(std::function<void(RecorderOperations&)> work) {
  queue_->async([this, work = std::move(work)] { work(recorder_); });
}

// Both tests are needed. After start 1, a stop and start 2, the cancel mark has been cleared, but
// start 1 still gets false because the latest number is 2.
bool RecorderCommandDispatcher::shouldContinue(uint64_t generation) {
  runtime::NamedLockGuard lock(stateLock_);
  return startGeneration_ == generation && cancelledGeneration_ != generation;
}

void RecorderCommandDispatcher::cancelPendingStart() {
  {
    runtime::NamedLockGuard lock(stateLock_);
    // Before the first start this marks 0, which no start uses, since numbering begins at 1.
    cancelledGeneration_ = startGeneration_;
  }
  // Set after the state lock is released, so the two locks are never nested.
  recorderActivity_.set(false);
}

void RecorderCommandDispatcher::start(StartMode mode, std::string path) {
  uint64_t generation = 0;
  {
    runtime::NamedLockGuard lock(stateLock_);
    generation = ++startGeneration_;
    cancelledGeneration_.reset();
  }
  recorderActivity_.set(true);
  post([this, generation, mode, path = std::move(path)](RecorderOperations& r) {
    r.start(mode, path, [this, generation] { return shouldContinue(generation); });
  });
}

void RecorderCommandDispatcher::stop() {
  cancelPendingStart();
  post([](RecorderOperations& r) { r.stop(std::nullopt); });
}

void RecorderCommandDispatcher::cancel() {
  cancelPendingStart();
  post([](RecorderOperations& r) { r.cancel(); });
}

// Cancelling first lets a waiting start give up instead of delaying the shutdown queued behind it.
void RecorderCommandDispatcher::quit() {
  cancelPendingStart();
  post([this](RecorderOperations& r) {
    r.shutdown();
    endProcess_();
  });
}

void RecorderCommandDispatcher::pause() {
  post([](RecorderOperations& r) { r.pause(); });
}

void RecorderCommandDispatcher::resume() {
  post([](RecorderOperations& r) { r.resume(); });
}

void RecorderCommandDispatcher::upgradeToMeeting() {
  post([](RecorderOperations& r) { r.upgradeToMeeting(); });
}

void RecorderCommandDispatcher::setMicrophoneRecordingEnabled(bool on) {
  post([on](RecorderOperations& r) { r.setMicrophoneRecordingEnabled(on); });
}

void RecorderCommandDispatcher::setSystemAudioRecordingEnabled(bool on) {
  post([on](RecorderOperations& r) { r.setSystemAudioRecordingEnabled(on); });
}

void RecorderCommandDispatcher::repairMicrophone() {
  post([](RecorderOperations& r) { r.repairMicrophone(); });
}

void RecorderCommandDispatcher::repairSystemAudio() {
  post([](RecorderOperations& r) { r.repairSystemAudio(); });
}

void RecorderCommandDispatcher::setHealthSession(std::string id) {
  post([id = std::move(id)](RecorderOperations& r) { r.setHealthSession(id); });
}

void RecorderCommandDispatcher::appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                                                     std::optional<uint64_t> expectedEpoch) {
  const size_t bytes = data.size();
  {
    runtime::NamedLockGuard lock(stateLock_);
    // Beyond the bound the block is dropped, as a refused block would be.
    if (queuedPcmBytes_ + bytes > kMaxQueuedPcmBytes) return;
    // Reserved under the same lock hold as the check, so two callers cannot both claim the last
    // space. Blocks of 65,536 bytes fill the 524,288 byte bound with eight; a ninth is dropped.
    queuedPcmBytes_ += bytes;
  }
  post([this, bytes, data = std::move(data), sampleRate,
        expectedEpoch](RecorderOperations& r) mutable {
    {
      runtime::NamedLockGuard lock(stateLock_);
      // Released before the recorder handles the block, so the bound covers waiting audio only.
      queuedPcmBytes_ -= bytes;
    }
    r.appendExternalMicPCM(std::move(data), sampleRate, expectedEpoch);
  });
}

void RecorderCommandDispatcher::hardwareRouteChanged(uint32_t deviceId) {
  post([deviceId](RecorderOperations& r) { r.handleHardwareRouteChange(deviceId); });
}

}  // namespace corvena::recorder
