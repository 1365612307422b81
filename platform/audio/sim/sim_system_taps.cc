// The simulated system taps: their build stages, which fail, slow down or change format as a
// test scripts, and the delivery of the default output's waveform.

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/audio/sim/sim_world_detail.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace corvena::audio::sim {

using detail::writeChannels;
using runtime::Nanos;

// ---- system taps ----

// Forwards to the world, which keeps all tap state under its lock.
class SimAudioWorld::Tap final : public SystemTap {
 public:
  Tap(std::shared_ptr<SimAudioWorld> world, uint64_t index)
      : world_(std::move(world)), index_(index) {}
  // Destroys a tap that its owner only dropped; after an explicit destroy this second call only
  // raises destroyCalls.
  ~Tap() override { world_->destroyTap(index_); }

  int32_t createTap() override { return world_->createTap(index_); }
  int32_t readTapUID() override { return world_->tapStage(index_, SystemTapStage::tapUid); }
  int32_t createAggregate(const std::string& name, const std::string& uid) override {
    return world_->createAggregate(index_, name, uid);
  }
  int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                            std::function<void()> onChange) override {
    return world_->addTapFormatListener(index_, std::move(queue), std::move(onChange));
  }
  HardwareResult<AudioFormat> streamFormat() override { return world_->tapFormat(index_); }
  int32_t createInputCallback(InputCallback callback) override {
    return world_->setTapInput(index_, std::move(callback));
  }
  int32_t start() override { return world_->startTap(index_); }
  bool isAlive() override { return world_->tapAlive(index_); }
  void destroy() override { world_->destroyTap(index_); }

 private:
  // Keeps the world alive as long as the tap, whereas scheduled deliveries hold it weakly.
  const std::shared_ptr<SimAudioWorld> world_;
  const uint64_t index_;
};

std::shared_ptr<SystemTap> SimAudioWorld::makeSystemTap() {
  // Reserves the index and its entry under the lock, makes the queue without it, then locks again
  // to store the queue. Indexes start at 1.
  uint64_t index = 0;
  {
    runtime::NamedLockGuard guard(lock_);
    index = ++lastTapIndex_;
    taps_[index].record.index = index;
  }
  auto queue = runtime_.makeSerialQueue("sim-audio.tap-" + std::to_string(index),
                                        runtime::Qos::userInteractive);
  {
    runtime::NamedLockGuard guard(lock_);
    taps_[index].queue = std::move(queue);
  }
  return std::make_shared<Tap>(shared_from_this(), index);
}

void SimAudioWorld::failSystemTapStage(SystemTapStage stage, int32_t status, uint32_t count) {
  runtime::NamedLockGuard guard(lock_);
  // One failure script serves all taps, and a new call replaces the previous one. With a count of
  // 2, the next two attempts at this stage fail, on whichever tap, and the third succeeds.
  tapFailureStage_ = stage;
  tapFailureStatus_ = status;
  tapFailuresLeft_ = count;
}

void SimAudioWorld::setSystemTapBuildTime(Nanos duration, uint32_t count) {
  runtime::NamedLockGuard guard(lock_);
  tapBuildTime_ = duration;
  tapBuildTimesLeft_ = count;
}

void SimAudioWorld::setSystemTapBufferFrames(uint32_t frames) {
  runtime::NamedLockGuard guard(lock_);
  // At least one frame, because a zero-length buffer would give a zero period and deliveries would
  // follow each other without pause.
  tapBufferFrames_ = std::max<uint32_t>(frames, 1);
}

void SimAudioWorld::setSystemTapBuffersEmpty(bool empty) {
  runtime::NamedLockGuard guard(lock_);
  tapBuffersEmpty_ = empty;
}

void SimAudioWorld::postSystemTapFormatChange() {
  runtime::NamedLockGuard guard(lock_);
  for (auto& [index, tap] : taps_) {
    if (tap.record.running) postTapFormatChangeLocked(tap);
  }
}

std::vector<SimSystemTapRecord> SimAudioWorld::systemTaps() const {
  runtime::NamedLockGuard guard(lock_);
  std::vector<SimSystemTapRecord> records;
  for (const auto& [index, tap] : taps_) records.push_back(tap.record);
  return records;
}

void SimAudioWorld::postTapFormatChangeLocked(TapState& tap) {
  // The listener is missing before its stage has succeeded and again after destroyTap.
  if (!tap.formatListener || !tap.formatQueue) return;
  ++tap.record.formatChangesPosted;
  // Posted rather than called, since lock_ is held here and the listener may call back into the
  // world.
  tap.formatQueue->async([listener = tap.formatListener] { (*listener)(); });
}

// A stage that fails as the test asked (counting the failure down) or succeeds and is noted.
int32_t SimAudioWorld::tapStage(uint64_t index, SystemTapStage stage) {
  runtime::NamedLockGuard guard(lock_);
  TapState& tap = taps_.at(index);
  if (tapFailureStage_ == stage && tapFailuresLeft_ > 0) {
    if (tapFailuresLeft_ != kAlways) --tapFailuresLeft_;
    return tapFailureStatus_;
  }
  tap.record.stagesDone.push_back(stage);
  return 0;
}

int32_t SimAudioWorld::createTap(uint64_t index) {
  {
    runtime::NamedLockGuard guard(lock_);
    const DeviceId output = defaults_[DefaultDeviceRole::output];
    // Without a default output the call ends before tapStage, so it uses up none of the scripted
    // failures.
    if (!devices_.contains(output)) return kUnknownDeviceStatus;
  }
  const int32_t status = tapStage(index, SystemTapStage::tapCreate);
  if (status != 0) return status;
  runtime::NamedLockGuard guard(lock_);
  TapState& tap = taps_.at(index);
  const DeviceId output = defaults_[DefaultDeviceRole::output];
  tap.record.device = output;
  tap.format = devices_.at(output).device.format;
  // A device that states neither rate nor channels gets 48 kHz stereo float, which gives startTap
  // a rate to divide by.
  if (tap.format.sampleRate == 0 && tap.format.channels == 0) {
    tap.format = AudioFormat{48'000, 2, SampleKind::float32, true};
  }
  return 0;
}

int32_t SimAudioWorld::createAggregate(uint64_t index, const std::string& name,
                                       const std::string& uid) {
  Nanos buildTime{0};
  {
    runtime::NamedLockGuard guard(lock_);
    // The slow build is counted down before the stage is tried, so an attempt that then fails has
    // used one up too.
    if (tapBuildTimesLeft_ > 0) {
      if (tapBuildTimesLeft_ != kAlways) --tapBuildTimesLeft_;
      buildTime = tapBuildTime_;
    }
  }
  // Sleeps without the lock, so that other taps and the test can use the world meanwhile.
  if (buildTime > Nanos(0)) runtime_.sleepFor(buildTime);
  const int32_t status = tapStage(index, SystemTapStage::aggregateCreate);
  if (status != 0) return status;
  runtime::NamedLockGuard guard(lock_);
  taps_.at(index).record.aggregateName = name;
  taps_.at(index).record.aggregateUID = uid;
  return 0;
}

int32_t SimAudioWorld::addTapFormatListener(uint64_t index,
                                            std::shared_ptr<runtime::SerialQueue> queue,
                                            std::function<void()> onChange) {
  const int32_t status = tapStage(index, SystemTapStage::formatListener);
  if (status != 0) return status;
  runtime::NamedLockGuard guard(lock_);
  taps_.at(index).formatQueue = std::move(queue);
  // Shared, so that a posted call holds its own reference to the function instead of reaching into
  // the tap's state.
  taps_.at(index).formatListener = std::make_shared<std::function<void()>>(std::move(onChange));
  return 0;
}

HardwareResult<AudioFormat> SimAudioWorld::tapFormat(uint64_t index) {
  const int32_t status = tapStage(index, SystemTapStage::streamFormat);
  if (status != 0) return HardwareResult<AudioFormat>::failure(status);
  runtime::NamedLockGuard guard(lock_);
  return taps_.at(index).format;
}

int32_t SimAudioWorld::setTapInput(uint64_t index, SystemTap::InputCallback callback) {
  const int32_t status = tapStage(index, SystemTapStage::ioprocCreate);
  if (status != 0) return status;
  runtime::NamedLockGuard guard(lock_);
  // Shared, so that deliverTap can copy the pointer under the lock and call it after unlocking,
  // even if destroyTap resets this field meanwhile.
  taps_.at(index).input = std::make_shared<SystemTap::InputCallback>(std::move(callback));
  return 0;
}

int32_t SimAudioWorld::startTap(uint64_t index) {
  const int32_t status = tapStage(index, SystemTapStage::deviceStart);
  if (status != 0) return status;
  uint64_t generation = 0;
  Nanos period{0};
  {
    runtime::NamedLockGuard guard(lock_);
    TapState& tap = taps_.at(index);
    tap.record.running = true;
    // Each start gets a new generation; a delivery scheduled under an older one finds the mismatch
    // and ends its chain.
    generation = ++tap.generation;
    // The time one buffer lasts: 4800 frames at 48000 Hz give 100,000,000 ns. The first buffer
    // comes one such period after the start.
    period = Nanos(std::llround(tapBufferFrames_ * 1e9 / tap.format.sampleRate));
    // Made for an output that is no longer the default: tell the listener at once.
    if (tap.record.device != defaults_[DefaultDeviceRole::output]) postTapFormatChangeLocked(tap);
  }
  // Called after the block has released lock_, because scheduling takes it again.
  scheduleTapDelivery(index, generation, period);
  return 0;
}

bool SimAudioWorld::tapAlive(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  const TapState& tap = taps_.at(index);
  // Also false before createTap has recorded a device.
  return !tap.record.destroyed && tap.record.device && devices_.contains(*tap.record.device);
}

void SimAudioWorld::destroyTap(uint64_t index) {
  // Declared before the guard, so it is destroyed after it and the queue's last reference is not
  // dropped under lock_.
  std::shared_ptr<runtime::SerialQueue> retired;  // released outside the lock
  runtime::NamedLockGuard guard(lock_);
  TapState& tap = taps_.at(index);
  // Counts repeated calls as well, while the teardown below runs once.
  ++tap.record.destroyCalls;
  if (tap.record.destroyed) return;
  tap.record.destroyed = true;
  tap.record.running = false;
  // Makes a delivery that is already scheduled stale.
  ++tap.generation;
  tap.input.reset();
  tap.formatListener.reset();
  retired = std::move(tap.queue);
}

void SimAudioWorld::scheduleTapDelivery(uint64_t index, uint64_t generation, Nanos delay) {
  std::shared_ptr<runtime::SerialQueue> queue;
  {
    runtime::NamedLockGuard guard(lock_);
    queue = taps_.at(index).queue;
  }
  // destroyTap has taken the queue away, so the chain of deliveries ends here.
  if (!queue) return;
  // The weak reference keeps a pending delivery from prolonging the world's life.
  queue->asyncAfter(delay, [weak = weak_from_this(), index, generation] {
    if (auto world = weak.lock()) world->deliverTap(index, generation);
  });
}

void SimAudioWorld::deliverTap(uint64_t index, uint64_t generation) {
  std::shared_ptr<SystemTap::InputCallback> input;
  AudioFormat format;
  Waveform waveform;
  uint64_t firstIndex = 0;
  uint32_t frames = 0;
  Nanos period{0};
  bool empty = false;
  {
    runtime::NamedLockGuard guard(lock_);
    empty = tapBuffersEmpty_;
    TapState& tap = taps_.at(index);
    if (!tap.record.running || tap.generation != generation) return;
    format = tap.format;
    frames = tapBufferFrames_;
    period = Nanos(std::llround(frames * 1e9 / format.sampleRate));
    if (!tap.indexed) {
      // The first buffer ends now on the world's timeline.
      const double end = double(runtime_.monotonicNanos() - startNanos_) * format.sampleRate / 1e9;
      // One second after the world's start, at 48000 Hz with 4800 frames, end is 48000 and the
      // buffer starts at 43200. A tap started earlier than one buffer length is clamped to index
      // 0. Later buffers continue from the previous one and do not read the clock.
      tap.nextSampleIndex = static_cast<uint64_t>(std::max(0.0, std::floor(end) - frames));
      tap.indexed = true;
    }
    firstIndex = tap.nextSampleIndex;
    // Advances even when the device delivers nothing, so a pause leaves a gap in the signal
    // instead of delaying what follows.
    tap.nextSampleIndex += frames;
    const auto device = tap.record.device ? devices_.find(*tap.record.device) : devices_.end();
    if (device != devices_.end() && device->second.delivering && tap.input) {
      input = tap.input;
      waveform = device->second.device.waveform;
      ++tap.record.buffersDelivered;
    }
  }
  // Runs without lock_, so the callback may call into the world, even to destroy its own tap.
  if (input) {
    // Empty buffers still reach the callback and count as delivered; they only carry zero frames.
    std::vector<float> mono(empty ? 0 : frames);
    waveform.render(firstIndex, format.sampleRate, mono);
    PcmBuffer buffer(format, static_cast<uint32_t>(mono.size()));
    writeChannels(mono, buffer);
    (*input)(buffer.view());
  }
  // Each delivery schedules the next, also when nothing was delivered, so the tap resumes by
  // itself once the device delivers again. The period was computed afresh above, so a new buffer
  // length takes effect from the next delivery.
  scheduleTapDelivery(index, generation, period);
}

}  // namespace corvena::audio::sim
