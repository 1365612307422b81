// The simulated capture engines: each forwards to the world, which keeps their state under its
// lock and delivers the default input's waveform on the engine's own audio queue.

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/audio/sim/sim_world_detail.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace corvena::audio::sim {

using detail::deliversFormat;
using detail::kDefaultBufferFrames;
using detail::kIdlePollNanos;
using detail::writeChannels;
using runtime::Nanos;

// ---- Engine ----

// Forwards to the world, which keeps all engine state under its lock.
class SimAudioWorld::Engine final : public CaptureEngine {
 public:
  Engine(std::shared_ptr<SimAudioWorld> world, uint64_t index)
      : world_(std::move(world)), index_(index) {}
  // Runs before world_ is destroyed, so the world and its lock are still there while release
  // works, even if this engine holds the last handle.
  ~Engine() override { world_->release(index_); }

  AudioFormat inputFormat() override { return world_->readFormat(index_); }
  void installTap(uint32_t bufferFrames, TapCallback callback) override {
    world_->installTap(index_, bufferFrames, std::move(callback));
  }
  void removeTap() override { world_->removeTap(index_); }
  std::optional<NativeError> prepare() override { return world_->prepare(index_); }
  std::optional<NativeError> start() override { return world_->start(index_); }
  void stop() override { world_->stop(index_); }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    world_->setConfigurationChangeHandler(index_, std::move(handler));
  }
  std::optional<DeviceId> boundDeviceId() override { return world_->boundDevice(index_); }

 private:
  const std::shared_ptr<SimAudioWorld> world_;
  const uint64_t index_;
};

// ---- SimAudioWorld: engines ----

std::shared_ptr<CaptureEngine> SimAudioWorld::makeCaptureEngine() {
  // The index is taken under one lock and the engine filled in under a second, so the queue is
  // made with the lock free. The default input is read in the second, so a change made in between
  // is seen.
  uint64_t index = 0;
  {
    runtime::NamedLockGuard guard(lock_);
    index = ++lastEngineIndex_;
  }
  auto queue = runtime_.makeSerialQueue("sim-audio.engine-" + std::to_string(index),
                                        runtime::Qos::userInteractive);
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = engines_[index];
  engine.record.index = index;
  engine.queue = std::move(queue);
  // With no default set, the lookup adds a value-initialized id; the check against devices_ then
  // decides whether the engine is bound.
  const DeviceId input = defaults_[DefaultDeviceRole::input];
  if (devices_.contains(input)) engine.record.boundDevice = input;
  return std::make_shared<Engine>(shared_from_this(), index);
}

// makeCaptureEngine adds the entry before the Engine exists and release leaves it in place, so the
// methods here use the result unchecked.
SimAudioWorld::EngineState* SimAudioWorld::engineLocked(uint64_t engine) {
  const auto found = engines_.find(engine);
  return found == engines_.end() ? nullptr : &found->second;
}

// Null both when no device is bound and when the bound id is no longer in devices_.
const SimAudioWorld::DeviceState* SimAudioWorld::boundDeviceLocked(
    const EngineState& engine) const {
  if (!engine.record.boundDevice) return nullptr;
  const auto found = devices_.find(*engine.record.boundDevice);
  return found == devices_.end() ? nullptr : &found->second;
}

AudioFormat SimAudioWorld::readFormat(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  EngineState* engine = engineLocked(index);
  ++engine->record.formatReads;
  if (!engine->record.boundDevice) return AudioFormat{};
  DeviceState& device = devices_.at(*engine->record.boundDevice);
  AudioFormat format = device.device.format;
  // Only the returned copy is blanked; the device keeps its format, which deliveries use. With
  // invalidFormatReads at 2, two reads report 0 Hz and 0 channels and the third the real format.
  // The count belongs to the device, so engines bound to it share it.
  if (device.device.invalidFormatReads > 0) {
    if (device.device.invalidFormatReads != kAlways) --device.device.invalidFormatReads;
    format.sampleRate = 0;
    format.channels = 0;
  }
  return format;
}

void SimAudioWorld::installTap(uint64_t index, uint32_t frames,
                               CaptureEngine::TapCallback callback) {
  runtime::NamedLockGuard guard(lock_);
  EngineState* engine = engineLocked(index);
  engine->record.requestedBufferFrames = frames;
  // Held by shared pointer so that a delivery can call it after the lock is dropped, even if
  // removeTap or release clears this handle meanwhile.
  engine->tap = std::make_shared<CaptureEngine::TapCallback>(std::move(callback));
}

void SimAudioWorld::removeTap(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  engineLocked(index)->tap.reset();
}

// The count is shared by every engine: with 2 remaining, the next two calls fail and the third
// succeeds. kAlways is never counted down.
std::optional<NativeError> SimAudioWorld::takeFailure(std::optional<Failures>& failures) {
  if (!failures || failures->remaining == 0) return std::nullopt;
  if (failures->remaining != kAlways) --failures->remaining;
  return failures->error;
}

std::optional<NativeError> SimAudioWorld::prepare(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  ++engineLocked(index)->record.prepares;
  return takeFailure(prepareFailures_);
}

std::optional<NativeError> SimAudioWorld::start(uint64_t index) {
  uint64_t generation = 0;
  double delayNanos = 0;
  {
    runtime::NamedLockGuard guard(lock_);
    EngineState& engine = *engineLocked(index);
    ++engine.record.starts;
    // Comes before the device and running checks, so a start that would fail for want of a device,
    // or do nothing, still uses up one planned failure.
    if (auto error = takeFailure(startFailures_)) return error;
    if (!boundDeviceLocked(engine)) return NativeError{kSimErrorDomain, 1, "no input device"};
    // Starting a running engine succeeds without a new generation, which would cut off the
    // delivery chain already under way.
    if (engine.record.running) return std::nullopt;
    engine.record.running = true;
    generation = ++engine.generation;
    // Zero makes the first delivery work out its sample index from the clock instead of resuming
    // where an earlier run stopped.
    engine.sampleRate = 0;
    delayNanos = periodNanosLocked(engine);
    engine.nextDueNanos = static_cast<double>(runtime_.monotonicNanos()) + delayNanos;
  }
  // Outside the block because scheduleDelivery takes lock_ itself. If a stop slips in between, the
  // generation no longer matches and the delivery does nothing.
  scheduleDelivery(index, generation, Nanos(std::llround(delayNanos)));
  return std::nullopt;
}

void SimAudioWorld::stop(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = *engineLocked(index);
  ++engine.record.stops;
  stopLocked(engine);
}

// Does not wait for a tap callback that is already running; the new generation only ends the chain
// at its next step.
void SimAudioWorld::stopLocked(EngineState& engine) {
  engine.record.running = false;
  ++engine.generation;
}

void SimAudioWorld::setConfigurationChangeHandler(uint64_t index, std::function<void()> handler) {
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = *engineLocked(index);
  engine.configurationHandler =
      handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

std::optional<DeviceId> SimAudioWorld::boundDevice(uint64_t index) {
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = *engineLocked(index);
  // A stored id whose device is gone is reported as no device.
  if (!boundDeviceLocked(engine)) return std::nullopt;
  return engine.record.boundDevice;
}

void SimAudioWorld::release(uint64_t index) {
  // On the real runtime the queue is a thread: it ends once the last handle is gone, which
  // waits for a delivery that is running and so must happen outside the lock.
  std::shared_ptr<runtime::SerialQueue> retired;
  // Declared after retired, so it is destroyed first: the lock is released before the queue handle
  // is dropped.
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = *engineLocked(index);
  engine.record.released = true;
  stopLocked(engine);
  engine.tap.reset();
  engine.configurationHandler.reset();
  retired = std::move(engine.queue);
}

// ---- SimAudioWorld: delivery ----

uint32_t SimAudioWorld::bufferFramesLocked(const EngineState& engine) const {
  if (bufferFrames_ != 0) return bufferFrames_;
  if (engine.record.requestedBufferFrames != 0) return engine.record.requestedBufferFrames;
  return kDefaultBufferFrames;
}

double SimAudioWorld::periodNanosLocked(const EngineState& engine) const {
  const DeviceState* device = boundDeviceLocked(engine);
  if (!device || !deliversFormat(device->device)) return kIdlePollNanos;
  // For example, 480 frames at 48000 Hz give 10,000,000 ns, or 10 ms.
  return bufferFramesLocked(engine) * 1e9 / device->device.format.sampleRate;
}

void SimAudioWorld::scheduleDelivery(uint64_t index, uint64_t generation, Nanos delay) {
  std::shared_ptr<runtime::SerialQueue> queue;
  {
    runtime::NamedLockGuard guard(lock_);
    queue = engineLocked(index)->queue;
  }
  if (!queue) return;  // released
  // The weak pointer keeps a pending delivery from holding the world alive.
  queue->asyncAfter(delay, [weak = weak_from_this(), index, generation] {
    if (auto world = weak.lock()) world->deliver(index, generation);
  });
}

std::optional<SimAudioWorld::Delivery> SimAudioWorld::nextDelivery(uint64_t index,
                                                                   uint64_t generation) {
  runtime::NamedLockGuard guard(lock_);
  EngineState& engine = *engineLocked(index);
  // The running flag alone is not enough: after a stop and a quick start it is true again, and the
  // old chain would run beside the new one.
  if (!engine.record.running || engine.generation != generation) return std::nullopt;
  Delivery delivery;
  const DeviceState* device = boundDeviceLocked(engine);
  const double nowNanos = static_cast<double>(runtime_.monotonicNanos());
  if (device && deliversFormat(device->device)) {
    const AudioFormat& format = device->device.format;
    const uint32_t frames = bufferFramesLocked(engine);
    if (engine.sampleRate != format.sampleRate) {
      // A new rate (or the first buffer): the buffer ends now on the world's timeline.
      engine.sampleRate = format.sampleRate;
      const double end = (nowNanos - static_cast<double>(startNanos_)) * format.sampleRate / 1e9;
      // At 48000 Hz with 480 frames, a first buffer due 1.01 s after the world was made ends at
      // sample 48480 and starts at 48000. The clamp comes before the cast because a buffer longer
      // than the elapsed time would give a negative index.
      engine.nextSampleIndex = static_cast<uint64_t>(std::max(0.0, std::floor(end) - frames));
    }
    if (device->delivering && engine.tap) {
      delivery.tap = engine.tap;
      delivery.format = format;
      delivery.waveform = device->device.waveform;
      delivery.firstIndex = engine.nextSampleIndex;
      delivery.frames = frames;
      ++engine.record.buffersDelivered;
      engine.record.framesDelivered += frames;
    }
    // Advances even when nothing is handed over, so audio from a stall or a time without a tap is
    // skipped, not delivered late.
    engine.nextSampleIndex += frames;
  } else {
    // Once the format is usable again, the index is taken afresh from the clock, past the gap.
    engine.sampleRate = 0;
  }
  // Counts from the previous due time, not from now, so lateness does not add up: a buffer due at
  // 10 ms but run at 12 ms is followed by one 8 ms later, at 20 ms. When more than a period
  // behind, the delay is 0 until it catches up.
  engine.nextDueNanos += periodNanosLocked(engine);
  delivery.nextDelay = Nanos(std::llround(std::max(0.0, engine.nextDueNanos - nowNanos)));
  return delivery;
}

// One step of the chain that start begins: plan under the lock, render and call the tap without
// it, then schedule the next step. The tap may therefore call back into the engine, and steps of
// one chain never overlap.
void SimAudioWorld::deliver(uint64_t index, uint64_t generation) {
  auto delivery = nextDelivery(index, generation);
  if (!delivery) return;
  // Without a tap the step still schedules the next one, so delivery resumes by itself when a tap
  // or a usable device appears.
  if (delivery->tap) {
    std::vector<float> mono(delivery->frames);
    delivery->waveform.render(delivery->firstIndex, delivery->format.sampleRate, mono);
    PcmBuffer buffer(delivery->format, delivery->frames);
    writeChannels(mono, buffer);
    (*delivery->tap)(buffer.view());
  }
  scheduleDelivery(index, generation, delivery->nextDelay);
}

}  // namespace corvena::audio::sim
