#include "platform/audio/sim/sim_audio_world.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace corvena::audio::sim {

namespace {

using runtime::Nanos;

// Buffer length when neither the world nor the tap chose one.
constexpr uint32_t kDefaultBufferFrames = 4096;
// How often an engine looks again at a device that has no usable format.
constexpr double kIdlePollNanos = 100e6;

void writeChannels(std::span<const float> mono, PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  for (uint32_t plane = 0; plane < format.planeCount(); ++plane) {
    const uint32_t stride = format.interleaved ? format.channels : 1;
    auto floats = buffer.floatPlane(plane);
    auto ints = buffer.int16Plane(plane);
    for (size_t frame = 0; frame < mono.size(); ++frame) {
      for (uint32_t channel = 0; channel < stride; ++channel) {
        const size_t at = frame * stride + channel;
        if (format.sampleKind == SampleKind::float32) {
          floats[at] = mono[frame];
        } else {
          ints[at] = static_cast<int16_t>(std::lround(std::clamp(mono[frame], -1.0f, 1.0f) * 32767.0f));
        }
      }
    }
  }
}

}  // namespace

// A device that still owes reads of an invalid format is not ready and delivers nothing.
bool deliversFormat(const SimDevice& device) {
  return device.format.isValid() && device.invalidFormatReads == 0;
}

// ---- SimSystemAudioPermission ----

SimSystemAudioPermission::SimSystemAudioPermission(std::shared_ptr<runtime::SerialQueue> queue)
    : queue_(std::move(queue)) {}

int SimSystemAudioPermission::status() {
  std::lock_guard guard(lock_);
  return status_;
}

void SimSystemAudioPermission::request(std::function<void(bool granted)> completion) {
  std::optional<bool> answer;
  {
    std::lock_guard guard(lock_);
    answer = answer_;
  }
  if (answer) queue_->async([completion = std::move(completion), granted = *answer] { completion(granted); });
}

void SimSystemAudioPermission::setStatus(int status) {
  std::lock_guard guard(lock_);
  status_ = status;
}

void SimSystemAudioPermission::setRequestAnswer(std::optional<bool> granted) {
  std::lock_guard guard(lock_);
  answer_ = granted;
}

// ---- SimKeepAwake ----

class SimKeepAwake::Activity final : public KeepAwakeActivity {
 public:
  explicit Activity(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Activity() override {
    std::lock_guard guard(state_->lock);
    --state_->active;
  }

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<KeepAwakeActivity> SimKeepAwake::begin(const std::string& reason) {
  std::lock_guard guard(state_->lock);
  ++state_->active;
  state_->reasons.push_back(reason);
  return std::make_unique<Activity>(state_);
}

int SimKeepAwake::activeCount() const {
  std::lock_guard guard(state_->lock);
  return state_->active;
}

std::vector<std::string> SimKeepAwake::reasonsBegun() const {
  std::lock_guard guard(state_->lock);
  return state_->reasons;
}

// ---- Engine ----

// Forwards to the world, which keeps all engine state under its lock.
class SimAudioWorld::Engine final : public CaptureEngine {
 public:
  Engine(std::shared_ptr<SimAudioWorld> world, uint64_t index)
      : world_(std::move(world)), index_(index) {}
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

// ---- SimAudioWorld: set-up and hardware ----

std::shared_ptr<SimAudioWorld> SimAudioWorld::create(runtime::Runtime& runtime) {
  return std::shared_ptr<SimAudioWorld>(new SimAudioWorld(runtime));
}

SimAudioWorld::SimAudioWorld(runtime::Runtime& runtime)
    : runtime_(runtime),
      startNanos_(runtime.monotonicNanos()),
      notifyQueue_(runtime.makeSerialQueue("sim-audio.notify", runtime::Qos::userInitiated)),
      permission_(notifyQueue_) {}

SimAudioWorld::~SimAudioWorld() = default;

HardwareResult<DeviceId> SimAudioWorld::defaultDevice(DefaultDeviceRole role) {
  std::lock_guard guard(lock_);
  if (const int32_t status = queryStatuses_[role]; status != 0) {
    return HardwareResult<DeviceId>::failure(status);
  }
  return defaults_[role];
}

HardwareResult<std::string> SimAudioWorld::deviceUID(DeviceId device) {
  std::lock_guard guard(lock_);
  const auto found = devices_.find(device);
  if (found == devices_.end()) return HardwareResult<std::string>::failure(kUnknownDeviceStatus);
  if (found->second.device.uidStatus != 0) {
    return HardwareResult<std::string>::failure(found->second.device.uidStatus);
  }
  return found->second.device.uid;
}

bool SimAudioWorld::addDefaultDeviceListener(DefaultDeviceRole role,
                                             std::shared_ptr<runtime::SerialQueue> queue,
                                             std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  listeners_.push_back(Listener{role, std::move(queue), std::move(onChange)});
  return true;
}

void SimAudioWorld::addDevice(SimDevice device) {
  std::lock_guard guard(lock_);
  const DeviceId id = device.id;
  devices_[id] = DeviceState{std::move(device)};
}

void SimAudioWorld::removeDevice(DeviceId id) {
  std::lock_guard guard(lock_);
  if (devices_.erase(id) == 0) return;
  for (auto& [index, engine] : engines_) {
    if (engine.record.boundDevice != id) continue;
    engine.record.boundDevice.reset();
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
  for (auto& [role, device] : defaults_) {
    if (device != id) continue;
    device = kNoDevice;
    notifyListenersLocked(role);
  }
  // A capture of a device that is gone has ended.
  for (auto& [index, tap] : taps_) {
    if (tap.record.running && tap.record.device == id) postTapFormatChangeLocked(tap);
  }
}

void SimAudioWorld::setDefaultDevice(DefaultDeviceRole role, DeviceId id) {
  std::lock_guard guard(lock_);
  if (defaults_[role] == id) return;
  defaults_[role] = id;
  notifyListenersLocked(role);
  if (role == DefaultDeviceRole::output) {
    // A tap keeps capturing the device it was made for: what it captures is no longer what
    // the user hears.
    for (auto& [index, tap] : taps_) {
      if (tap.record.running && tap.record.device != id) postTapFormatChangeLocked(tap);
    }
  }
  if (role != DefaultDeviceRole::input) return;
  for (auto& [index, engine] : engines_) {
    if (engine.record.released) continue;
    engine.record.boundDevice = devices_.contains(id) ? std::optional(id) : std::nullopt;
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
}

void SimAudioWorld::setDeviceFormat(DeviceId id, const AudioFormat& format) {
  std::lock_guard guard(lock_);
  if (auto found = devices_.find(id); found != devices_.end()) found->second.device.format = format;
}

void SimAudioWorld::setDeviceWaveform(DeviceId id, Waveform waveform) {
  std::lock_guard guard(lock_);
  if (auto found = devices_.find(id); found != devices_.end()) {
    found->second.device.waveform = std::move(waveform);
  }
}

void SimAudioWorld::setDelivering(DeviceId id, bool delivering) {
  std::lock_guard guard(lock_);
  if (auto found = devices_.find(id); found != devices_.end()) found->second.delivering = delivering;
}

void SimAudioWorld::setDefaultDeviceQueryStatus(DefaultDeviceRole role, int32_t status) {
  std::lock_guard guard(lock_);
  queryStatuses_[role] = status;
}

void SimAudioWorld::failPrepares(NativeError error, uint32_t count) {
  std::lock_guard guard(lock_);
  prepareFailures_ = Failures{std::move(error), count};
}

void SimAudioWorld::failStarts(NativeError error, uint32_t count) {
  std::lock_guard guard(lock_);
  startFailures_ = Failures{std::move(error), count};
}

void SimAudioWorld::setBufferFrames(uint32_t frames) {
  std::lock_guard guard(lock_);
  bufferFrames_ = frames;
}

void SimAudioWorld::postConfigurationChange() {
  std::lock_guard guard(lock_);
  for (auto& [index, engine] : engines_) {
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
}

void SimAudioWorld::after(Nanos delay, std::function<void(SimAudioWorld&)> action) {
  notifyQueue_->asyncAfter(delay, [weak = weak_from_this(), action = std::move(action)] {
    if (auto world = weak.lock()) action(*world);
  });
}

std::vector<SimEngineRecord> SimAudioWorld::engines() const {
  std::lock_guard guard(lock_);
  std::vector<SimEngineRecord> records;
  for (const auto& [index, engine] : engines_) records.push_back(engine.record);
  return records;
}

std::optional<SimDevice> SimAudioWorld::device(DeviceId id) const {
  std::lock_guard guard(lock_);
  const auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  return found->second.device;
}

void SimAudioWorld::notifyListenersLocked(DefaultDeviceRole role) {
  for (const auto& listener : listeners_) {
    if (listener.role == role) listener.queue->async(listener.onChange);
  }
}

void SimAudioWorld::postConfigurationChangeLocked(EngineState& engine) {
  if (!engine.configurationHandler) return;
  ++engine.record.configurationChangesPosted;
  notifyQueue_->async([handler = engine.configurationHandler] { (*handler)(); });
}

// ---- SimAudioWorld: engines ----

std::shared_ptr<CaptureEngine> SimAudioWorld::makeCaptureEngine() {
  uint64_t index = 0;
  {
    std::lock_guard guard(lock_);
    index = ++lastEngineIndex_;
  }
  auto queue = runtime_.makeSerialQueue("sim-audio.engine-" + std::to_string(index),
                                        runtime::Qos::userInteractive);
  std::lock_guard guard(lock_);
  EngineState& engine = engines_[index];
  engine.record.index = index;
  engine.queue = std::move(queue);
  const DeviceId input = defaults_[DefaultDeviceRole::input];
  if (devices_.contains(input)) engine.record.boundDevice = input;
  return std::make_shared<Engine>(shared_from_this(), index);
}

SimAudioWorld::EngineState* SimAudioWorld::engineLocked(uint64_t engine) {
  const auto found = engines_.find(engine);
  return found == engines_.end() ? nullptr : &found->second;
}

const SimAudioWorld::DeviceState* SimAudioWorld::boundDeviceLocked(const EngineState& engine) const {
  if (!engine.record.boundDevice) return nullptr;
  const auto found = devices_.find(*engine.record.boundDevice);
  return found == devices_.end() ? nullptr : &found->second;
}

AudioFormat SimAudioWorld::readFormat(uint64_t index) {
  std::lock_guard guard(lock_);
  EngineState* engine = engineLocked(index);
  ++engine->record.formatReads;
  if (!engine->record.boundDevice) return AudioFormat{};
  DeviceState& device = devices_.at(*engine->record.boundDevice);
  AudioFormat format = device.device.format;
  if (device.device.invalidFormatReads > 0) {
    if (device.device.invalidFormatReads != kAlways) --device.device.invalidFormatReads;
    format.sampleRate = 0;
    format.channels = 0;
  }
  return format;
}

void SimAudioWorld::installTap(uint64_t index, uint32_t frames, CaptureEngine::TapCallback callback) {
  std::lock_guard guard(lock_);
  EngineState* engine = engineLocked(index);
  engine->record.requestedBufferFrames = frames;
  engine->tap = std::make_shared<CaptureEngine::TapCallback>(std::move(callback));
}

void SimAudioWorld::removeTap(uint64_t index) {
  std::lock_guard guard(lock_);
  engineLocked(index)->tap.reset();
}

std::optional<NativeError> SimAudioWorld::takeFailure(std::optional<Failures>& failures) {
  if (!failures || failures->remaining == 0) return std::nullopt;
  if (failures->remaining != kAlways) --failures->remaining;
  return failures->error;
}

std::optional<NativeError> SimAudioWorld::prepare(uint64_t index) {
  std::lock_guard guard(lock_);
  ++engineLocked(index)->record.prepares;
  return takeFailure(prepareFailures_);
}

std::optional<NativeError> SimAudioWorld::start(uint64_t index) {
  uint64_t generation = 0;
  double delayNanos = 0;
  {
    std::lock_guard guard(lock_);
    EngineState& engine = *engineLocked(index);
    ++engine.record.starts;
    if (auto error = takeFailure(startFailures_)) return error;
    if (!boundDeviceLocked(engine)) return NativeError{kSimErrorDomain, 1, "no input device"};
    if (engine.record.running) return std::nullopt;
    engine.record.running = true;
    generation = ++engine.generation;
    engine.sampleRate = 0;
    delayNanos = periodNanosLocked(engine);
    engine.nextDueNanos = static_cast<double>(runtime_.monotonicNanos()) + delayNanos;
  }
  scheduleDelivery(index, generation, Nanos(std::llround(delayNanos)));
  return std::nullopt;
}

void SimAudioWorld::stop(uint64_t index) {
  std::lock_guard guard(lock_);
  EngineState& engine = *engineLocked(index);
  ++engine.record.stops;
  stopLocked(engine);
}

void SimAudioWorld::stopLocked(EngineState& engine) {
  engine.record.running = false;
  ++engine.generation;
}

void SimAudioWorld::setConfigurationChangeHandler(uint64_t index, std::function<void()> handler) {
  std::lock_guard guard(lock_);
  EngineState& engine = *engineLocked(index);
  engine.configurationHandler =
      handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

std::optional<DeviceId> SimAudioWorld::boundDevice(uint64_t index) {
  std::lock_guard guard(lock_);
  EngineState& engine = *engineLocked(index);
  if (!boundDeviceLocked(engine)) return std::nullopt;
  return engine.record.boundDevice;
}

void SimAudioWorld::release(uint64_t index) {
  // On the real runtime the queue is a thread: it ends once the last handle is gone, which
  // waits for a delivery that is running and so must happen outside the lock.
  std::shared_ptr<runtime::SerialQueue> retired;
  std::lock_guard guard(lock_);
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
  return bufferFramesLocked(engine) * 1e9 / device->device.format.sampleRate;
}

void SimAudioWorld::scheduleDelivery(uint64_t index, uint64_t generation, Nanos delay) {
  std::shared_ptr<runtime::SerialQueue> queue;
  {
    std::lock_guard guard(lock_);
    queue = engineLocked(index)->queue;
  }
  if (!queue) return;  // released
  queue->asyncAfter(delay, [weak = weak_from_this(), index, generation] {
    if (auto world = weak.lock()) world->deliver(index, generation);
  });
}

std::optional<SimAudioWorld::Delivery> SimAudioWorld::nextDelivery(uint64_t index,
                                                                    uint64_t generation) {
  std::lock_guard guard(lock_);
  EngineState& engine = *engineLocked(index);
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
    engine.nextSampleIndex += frames;
  } else {
    engine.sampleRate = 0;
  }
  engine.nextDueNanos += periodNanosLocked(engine);
  delivery.nextDelay = Nanos(std::llround(std::max(0.0, engine.nextDueNanos - nowNanos)));
  return delivery;
}

void SimAudioWorld::deliver(uint64_t index, uint64_t generation) {
  auto delivery = nextDelivery(index, generation);
  if (!delivery) return;
  if (delivery->tap) {
    std::vector<float> mono(delivery->frames);
    delivery->waveform.render(delivery->firstIndex, delivery->format.sampleRate, mono);
    PcmBuffer buffer(delivery->format, delivery->frames);
    writeChannels(mono, buffer);
    (*delivery->tap)(buffer.view());
  }
  scheduleDelivery(index, generation, delivery->nextDelay);
}

// ---- system taps ----

// Forwards to the world, which keeps all tap state under its lock.
class SimAudioWorld::Tap final : public SystemTap {
 public:
  Tap(std::shared_ptr<SimAudioWorld> world, uint64_t index) : world_(std::move(world)), index_(index) {}
  ~Tap() override { world_->destroyTap(index_); }

  int32_t createTap() override { return world_->createTap(index_); }
  int32_t readTapUID() override { return world_->tapStage(index_, SystemTapStage::tapUid); }
  int32_t createAggregate(const std::string& name, const std::string& uid) override {
    return world_->createAggregate(index_, name, uid);
  }
  int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue, std::function<void()> onChange) override {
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
  const std::shared_ptr<SimAudioWorld> world_;
  const uint64_t index_;
};

std::shared_ptr<SystemTap> SimAudioWorld::makeSystemTap() {
  uint64_t index = 0;
  {
    std::lock_guard guard(lock_);
    index = ++lastTapIndex_;
    taps_[index].record.index = index;
  }
  auto queue = runtime_.makeSerialQueue("sim-audio.tap-" + std::to_string(index), runtime::Qos::userInteractive);
  {
    std::lock_guard guard(lock_);
    taps_[index].queue = std::move(queue);
  }
  return std::make_shared<Tap>(shared_from_this(), index);
}

void SimAudioWorld::failSystemTapStage(SystemTapStage stage, int32_t status, uint32_t count) {
  std::lock_guard guard(lock_);
  tapFailureStage_ = stage;
  tapFailureStatus_ = status;
  tapFailuresLeft_ = count;
}

void SimAudioWorld::setSystemTapBuildTime(Nanos duration, uint32_t count) {
  std::lock_guard guard(lock_);
  tapBuildTime_ = duration;
  tapBuildTimesLeft_ = count;
}

void SimAudioWorld::setSystemTapBufferFrames(uint32_t frames) {
  std::lock_guard guard(lock_);
  tapBufferFrames_ = std::max<uint32_t>(frames, 1);
}

std::optional<uint64_t> SimAudioWorld::freeStorageBytes(const std::string&) {
  std::lock_guard guard(lock_);
  return freeStorageBytes_;
}

void SimAudioWorld::setFreeStorageBytes(std::optional<uint64_t> bytes) {
  std::lock_guard guard(lock_);
  freeStorageBytes_ = bytes;
}

void SimAudioWorld::setSystemTapBuffersEmpty(bool empty) {
  std::lock_guard guard(lock_);
  tapBuffersEmpty_ = empty;
}

void SimAudioWorld::postSystemTapFormatChange() {
  std::lock_guard guard(lock_);
  for (auto& [index, tap] : taps_) {
    if (tap.record.running) postTapFormatChangeLocked(tap);
  }
}

std::vector<SimSystemTapRecord> SimAudioWorld::systemTaps() const {
  std::lock_guard guard(lock_);
  std::vector<SimSystemTapRecord> records;
  for (const auto& [index, tap] : taps_) records.push_back(tap.record);
  return records;
}

void SimAudioWorld::postTapFormatChangeLocked(TapState& tap) {
  if (!tap.formatListener || !tap.formatQueue) return;
  ++tap.record.formatChangesPosted;
  tap.formatQueue->async([listener = tap.formatListener] { (*listener)(); });
}

// A stage that fails as the test asked (counting the failure down) or succeeds and is noted.
int32_t SimAudioWorld::tapStage(uint64_t index, SystemTapStage stage) {
  std::lock_guard guard(lock_);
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
    std::lock_guard guard(lock_);
    const DeviceId output = defaults_[DefaultDeviceRole::output];
    if (!devices_.contains(output)) return kUnknownDeviceStatus;
  }
  const int32_t status = tapStage(index, SystemTapStage::tapCreate);
  if (status != 0) return status;
  std::lock_guard guard(lock_);
  TapState& tap = taps_.at(index);
  const DeviceId output = defaults_[DefaultDeviceRole::output];
  tap.record.device = output;
  tap.format = devices_.at(output).device.format;
  if (tap.format.sampleRate == 0 && tap.format.channels == 0) {
    tap.format = AudioFormat{48'000, 2, SampleKind::float32, true};
  }
  return 0;
}

int32_t SimAudioWorld::createAggregate(uint64_t index, const std::string& name, const std::string& uid) {
  Nanos buildTime{0};
  {
    std::lock_guard guard(lock_);
    if (tapBuildTimesLeft_ > 0) {
      if (tapBuildTimesLeft_ != kAlways) --tapBuildTimesLeft_;
      buildTime = tapBuildTime_;
    }
  }
  if (buildTime > Nanos(0)) runtime_.sleepFor(buildTime);
  const int32_t status = tapStage(index, SystemTapStage::aggregateCreate);
  if (status != 0) return status;
  std::lock_guard guard(lock_);
  taps_.at(index).record.aggregateName = name;
  taps_.at(index).record.aggregateUID = uid;
  return 0;
}

int32_t SimAudioWorld::addTapFormatListener(uint64_t index, std::shared_ptr<runtime::SerialQueue> queue,
                                            std::function<void()> onChange) {
  const int32_t status = tapStage(index, SystemTapStage::formatListener);
  if (status != 0) return status;
  std::lock_guard guard(lock_);
  taps_.at(index).formatQueue = std::move(queue);
  taps_.at(index).formatListener = std::make_shared<std::function<void()>>(std::move(onChange));
  return 0;
}

HardwareResult<AudioFormat> SimAudioWorld::tapFormat(uint64_t index) {
  const int32_t status = tapStage(index, SystemTapStage::streamFormat);
  if (status != 0) return HardwareResult<AudioFormat>::failure(status);
  std::lock_guard guard(lock_);
  return taps_.at(index).format;
}

int32_t SimAudioWorld::setTapInput(uint64_t index, SystemTap::InputCallback callback) {
  const int32_t status = tapStage(index, SystemTapStage::ioprocCreate);
  if (status != 0) return status;
  std::lock_guard guard(lock_);
  taps_.at(index).input = std::make_shared<SystemTap::InputCallback>(std::move(callback));
  return 0;
}

int32_t SimAudioWorld::startTap(uint64_t index) {
  const int32_t status = tapStage(index, SystemTapStage::deviceStart);
  if (status != 0) return status;
  uint64_t generation = 0;
  Nanos period{0};
  {
    std::lock_guard guard(lock_);
    TapState& tap = taps_.at(index);
    tap.record.running = true;
    generation = ++tap.generation;
    period = Nanos(std::llround(tapBufferFrames_ * 1e9 / tap.format.sampleRate));
    // Made for an output that is no longer the default: tell the listener at once.
    if (tap.record.device != defaults_[DefaultDeviceRole::output]) postTapFormatChangeLocked(tap);
  }
  scheduleTapDelivery(index, generation, period);
  return 0;
}

bool SimAudioWorld::tapAlive(uint64_t index) {
  std::lock_guard guard(lock_);
  const TapState& tap = taps_.at(index);
  return !tap.record.destroyed && tap.record.device && devices_.contains(*tap.record.device);
}

void SimAudioWorld::destroyTap(uint64_t index) {
  std::shared_ptr<runtime::SerialQueue> retired;  // released outside the lock
  std::lock_guard guard(lock_);
  TapState& tap = taps_.at(index);
  ++tap.record.destroyCalls;
  if (tap.record.destroyed) return;
  tap.record.destroyed = true;
  tap.record.running = false;
  ++tap.generation;
  tap.input.reset();
  tap.formatListener.reset();
  retired = std::move(tap.queue);
}

void SimAudioWorld::scheduleTapDelivery(uint64_t index, uint64_t generation, Nanos delay) {
  std::shared_ptr<runtime::SerialQueue> queue;
  {
    std::lock_guard guard(lock_);
    queue = taps_.at(index).queue;
  }
  if (!queue) return;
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
    std::lock_guard guard(lock_);
    empty = tapBuffersEmpty_;
    TapState& tap = taps_.at(index);
    if (!tap.record.running || tap.generation != generation) return;
    format = tap.format;
    frames = tapBufferFrames_;
    period = Nanos(std::llround(frames * 1e9 / format.sampleRate));
    if (!tap.indexed) {
      // The first buffer ends now on the world's timeline.
      const double end = double(runtime_.monotonicNanos() - startNanos_) * format.sampleRate / 1e9;
      tap.nextSampleIndex = static_cast<uint64_t>(std::max(0.0, std::floor(end) - frames));
      tap.indexed = true;
    }
    firstIndex = tap.nextSampleIndex;
    tap.nextSampleIndex += frames;
    const auto device = tap.record.device ? devices_.find(*tap.record.device) : devices_.end();
    if (device != devices_.end() && device->second.delivering && tap.input) {
      input = tap.input;
      waveform = device->second.device.waveform;
      ++tap.record.buffersDelivered;
    }
  }
  if (input) {
    std::vector<float> mono(empty ? 0 : frames);
    waveform.render(firstIndex, format.sampleRate, mono);
    PcmBuffer buffer(format, static_cast<uint32_t>(mono.size()));
    writeChannels(mono, buffer);
    (*input)(buffer.view());
  }
  scheduleTapDelivery(index, generation, period);
}

}  // namespace corvena::audio::sim
