/*
 * Keeps the state of the simulated sound hardware and tells its users when that state changes.
 * Set-up calls and timeline actions alter devices, default roles, engines and taps under one lock,
 * then queue the notifications a change calls for. Callbacks run later from a serial queue and not
 * inside the call that caused them, so they can call back into the world. Methods whose names end
 * in Locked expect the caller to hold lock_ already.
 */
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/audio/sim/sim_world_detail.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace corvena::audio::sim {

using runtime::Nanos;

namespace detail {

// Copies one mono signal to every channel of the buffer, which must have room for as many frames
// as `mono` holds.
void writeChannels(std::span<const float> mono, PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  for (uint32_t plane = 0; plane < format.planeCount(); ++plane) {
    const uint32_t stride = format.interleaved ? format.channels : 1;
    auto floats = buffer.floatPlane(plane);
    auto ints = buffer.int16Plane(plane);
    for (size_t frame = 0; frame < mono.size(); ++frame) {
      for (uint32_t channel = 0; channel < stride; ++channel) {
        // Interleaved samples of a frame lie side by side: in stereo, frame 3 of channel 1 is at 3
        // * 2 + 1 = 7. With separate planes the stride is 1 and the index is the frame itself.
        const size_t at = frame * stride + channel;
        if (format.sampleKind == SampleKind::float32) {
          floats[at] = mono[frame];
        } else {
          // Clamping comes before scaling because 1.5 would give about 49150, which does not fit
          // 16 bits. Full scale is symmetric: -1.0 becomes -32767. Float samples are passed on
          // unclamped.
          ints[at] =
              static_cast<int16_t>(std::lround(std::clamp(mono[frame], -1.0f, 1.0f) * 32767.0f));
        }
      }
    }
  }
}

// While reads of an invalid format are still pending, the device does not deliver, even if its
// stored format is valid.
bool deliversFormat(const SimDevice& device) {
  return device.format.isValid() && device.invalidFormatReads == 0;
}

}  // namespace detail

// ---- SimSystemAudioPermission ----

SimSystemAudioPermission::SimSystemAudioPermission(std::shared_ptr<runtime::SerialQueue> queue)
    : queue_(std::move(queue)) {}

int SimSystemAudioPermission::status() {
  runtime::NamedLockGuard guard(lock_);
  return status_;
}

// The answer is the one in force at the time of the call; changing it later does not affect a
// completion already queued. With no answer set, the completion is dropped without being called.
void SimSystemAudioPermission::request(std::function<void(bool granted)> completion) {
  std::optional<bool> answer;
  {
    runtime::NamedLockGuard guard(lock_);
    answer = answer_;
  }
  if (answer)
    queue_->async([completion = std::move(completion), granted = *answer] { completion(granted); });
}

void SimSystemAudioPermission::setStatus(int status) {
  runtime::NamedLockGuard guard(lock_);
  status_ = status;
}

void SimSystemAudioPermission::setRequestAnswer(std::optional<bool> granted) {
  runtime::NamedLockGuard guard(lock_);
  answer_ = granted;
}

// ---- SimKeepAwake ----

class SimKeepAwake::Activity final : public KeepAwakeActivity {
 public:
  explicit Activity(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Destroying the activity is what ends it. The shared state lets an activity outlive the
  // SimKeepAwake that began it.
  ~Activity() override {
    runtime::NamedLockGuard guard(state_->lock);
    --state_->active;
  }

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<KeepAwakeActivity> SimKeepAwake::begin(const std::string& reason) {
  runtime::NamedLockGuard guard(state_->lock);
  ++state_->active;
  // Reasons are only added and stay after their activity ends, so reasonsBegun() gives the history
  // while activeCount() gives the present.
  state_->reasons.push_back(reason);
  return std::make_unique<Activity>(state_);
}

int SimKeepAwake::activeCount() const {
  runtime::NamedLockGuard guard(state_->lock);
  return state_->active;
}

std::vector<std::string> SimKeepAwake::reasonsBegun() const {
  runtime::NamedLockGuard guard(state_->lock);
  return state_->reasons;
}

// ---- SimAudioWorld: set-up and hardware ----

std::shared_ptr<SimAudioWorld> SimAudioWorld::create(runtime::Runtime& runtime) {
  // The world must be owned by a shared_ptr, because after() relies on weak_from_this().
  return std::shared_ptr<SimAudioWorld>(new SimAudioWorld(runtime));
}

// permission_ is given notifyQueue_, so the queue has to be declared before it in the class.
// Sharing the queue puts permission answers, configuration changes and timeline actions in one
// serial order.
SimAudioWorld::SimAudioWorld(runtime::Runtime& runtime)
    : runtime_(runtime),
      startNanos_(runtime.monotonicNanos()),
      notifyQueue_(runtime.makeSerialQueue("sim-audio.notify", runtime::Qos::userInitiated)),
      permission_(notifyQueue_) {}

SimAudioWorld::~SimAudioWorld() = default;

HardwareResult<DeviceId> SimAudioWorld::defaultDevice(DefaultDeviceRole role) {
  runtime::NamedLockGuard guard(lock_);
  // A status set for the role hides the device, even when a default exists.
  if (const int32_t status = queryStatuses_[role]; status != 0) {
    return HardwareResult<DeviceId>::failure(status);
  }
  return defaults_[role];
}

HardwareResult<std::string> SimAudioWorld::deviceUID(DeviceId device) {
  runtime::NamedLockGuard guard(lock_);
  const auto found = devices_.find(device);
  if (found == devices_.end()) return HardwareResult<std::string>::failure(kUnknownDeviceStatus);
  // A device can be present and still refuse to give its identifier; its own status is then
  // returned instead of the one for an unknown device.
  if (found->second.device.uidStatus != 0) {
    return HardwareResult<std::string>::failure(found->second.device.uidStatus);
  }
  return found->second.device.uid;
}

bool SimAudioWorld::addDefaultDeviceListener(DefaultDeviceRole role,
                                             std::shared_ptr<runtime::SerialQueue> queue,
                                             std::function<void()> onChange) {
  runtime::NamedLockGuard guard(lock_);
  listeners_.push_back(Listener{role, std::move(queue), std::move(onChange)});
  return true;
}

void SimAudioWorld::addDevice(SimDevice device) {
  runtime::NamedLockGuard guard(lock_);
  const DeviceId id = device.id;
  // Adding an id that is already present replaces the whole entry, including whether it was
  // delivering. Neither engines nor listeners are told.
  devices_[id] = DeviceState{std::move(device)};
}

void SimAudioWorld::removeDevice(DeviceId id) {
  runtime::NamedLockGuard guard(lock_);
  // An unknown id ends here, so removing a device twice notifies nobody the second time.
  if (devices_.erase(id) == 0) return;
  for (auto& [index, engine] : engines_) {
    // Each engine bound to the device loses its binding, but only a running one is told about it.
    if (engine.record.boundDevice != id) continue;
    engine.record.boundDevice.reset();
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
  // One device may fill several roles, so all of them are checked and each cleared role notifies
  // its own listeners.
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
  runtime::NamedLockGuard guard(lock_);
  // Setting the same device again is not a change and causes no notification.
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
    // The default may name a device that is not present; engines are then left unbound. Idle
    // engines are rebound too, so they have the right device when they start.
    engine.record.boundDevice = devices_.contains(id) ? std::optional(id) : std::nullopt;
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
}

void SimAudioWorld::setDeviceFormat(DeviceId id, const AudioFormat& format) {
  runtime::NamedLockGuard guard(lock_);
  // Only stores the format. Running engines get no configuration change from this call;
  // postConfigurationChange() is the separate step for that.
  if (auto found = devices_.find(id); found != devices_.end()) found->second.device.format = format;
}

void SimAudioWorld::setDeviceWaveform(DeviceId id, Waveform waveform) {
  runtime::NamedLockGuard guard(lock_);
  if (auto found = devices_.find(id); found != devices_.end()) {
    found->second.device.waveform = std::move(waveform);
  }
}

void SimAudioWorld::setDelivering(DeviceId id, bool delivering) {
  runtime::NamedLockGuard guard(lock_);
  if (auto found = devices_.find(id); found != devices_.end())
    found->second.delivering = delivering;
}

void SimAudioWorld::setDefaultDeviceQueryStatus(DefaultDeviceRole role, int32_t status) {
  runtime::NamedLockGuard guard(lock_);
  queryStatuses_[role] = status;
}

void SimAudioWorld::failPrepares(NativeError error, uint32_t count) {
  runtime::NamedLockGuard guard(lock_);
  // Replaces an earlier set of failures together with what was left of its count; the two do not
  // add up.
  prepareFailures_ = Failures{std::move(error), count};
}

void SimAudioWorld::failStarts(NativeError error, uint32_t count) {
  runtime::NamedLockGuard guard(lock_);
  startFailures_ = Failures{std::move(error), count};
}

void SimAudioWorld::setBufferFrames(uint32_t frames) {
  runtime::NamedLockGuard guard(lock_);
  bufferFrames_ = frames;
}

void SimAudioWorld::postConfigurationChange() {
  runtime::NamedLockGuard guard(lock_);
  for (auto& [index, engine] : engines_) {
    if (engine.record.running) postConfigurationChangeLocked(engine);
  }
}

void SimAudioWorld::after(Nanos delay, std::function<void(SimAudioWorld&)> action) {
  // A pending action does not keep the world alive and is skipped once the world is gone. It runs
  // without lock_ held, so it can use the public setters, which take the lock themselves.
  notifyQueue_->asyncAfter(delay, [weak = weak_from_this(), action = std::move(action)] {
    if (auto world = weak.lock()) action(*world);
  });
}

std::vector<SimEngineRecord> SimAudioWorld::engines() const {
  runtime::NamedLockGuard guard(lock_);
  std::vector<SimEngineRecord> records;
  for (const auto& [index, engine] : engines_) records.push_back(engine.record);
  return records;
}

std::optional<SimDevice> SimAudioWorld::device(DeviceId id) const {
  runtime::NamedLockGuard guard(lock_);
  const auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  // Returns a copy, so later changes to the world do not show in it.
  return found->second.device;
}

void SimAudioWorld::notifyListenersLocked(DefaultDeviceRole role) {
  for (const auto& listener : listeners_) {
    // Callbacks go to the queue each listener registered with, so none of them runs while lock_ is
    // held here.
    if (listener.role == role) listener.queue->async(listener.onChange);
  }
}

void SimAudioWorld::postConfigurationChangeLocked(EngineState& engine) {
  // An engine without a handler is skipped before counting, so the record counts only changes that
  // were really queued.
  if (!engine.configurationHandler) return;
  ++engine.record.configurationChangesPosted;
  // The handle is copied at this point, so clearing the engine's own member later does not
  // withdraw a call already queued.
  notifyQueue_->async([handler = engine.configurationHandler] { (*handler)(); });
}

}  // namespace corvena::audio::sim
