#pragma once
// A simulated audio system that tests script and change at any time: devices appear, vanish,
// become default, report a format that is not ready yet or change it; engines deliver the
// default input's waveform in buffers of a chosen size, on an audio queue of their own paced by
// the runtime's clock, or fail to prepare or start, or go silent; configuration changes are
// posted on request. It uses only the Runtime interface, so it runs in virtual time under the
// simulated runtime and in wall-clock time under the real one (the recorder run from a scenario
// file).
//
// One world state under one lock; each facility is defined in a file of its own: devices, defaults
// and hardware queries (sim_audio_world.cc), capture engines (sim_capture_engines.cc), system taps
// (sim_system_taps.cc), the free space of volumes (sim_storage.cc); the processes using audio are
// a world of their own (sim_process_audio.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_platform.h"
#include "platform/audio/lock_ranks.h"
#include "platform/audio/sim/waveform.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::sim {

// A count that never runs out.
inline constexpr uint32_t kAlways = UINT32_MAX;
// The status of a query about a device the world does not have.
inline constexpr int32_t kUnknownDeviceStatus = -1;
// Domain of the errors the world makes up itself (an engine started with no input device).
inline constexpr const char* kSimErrorDomain = "corvena.sim-audio";

struct SimDevice {
  DeviceId id = kNoDevice;
  std::string uid;
  AudioFormat format;  // what an input delivers; outputs leave it empty
  Waveform waveform;
  // The first reads of the format report 0 Hz and 0 channels, as a device that is not ready.
  uint32_t invalidFormatReads = 0;  // kAlways: every read
  int32_t uidStatus = 0;            // non-zero: reading the unique identifier fails so
};

// What the world saw of one engine, in creation order.
struct SimEngineRecord {
  uint64_t index = 0;  // 1 for the first engine the world made
  std::optional<DeviceId> boundDevice;
  uint32_t formatReads = 0;
  uint32_t prepares = 0;
  uint32_t starts = 0;  // calls to start, failed ones included
  uint32_t stops = 0;
  bool running = false;
  bool released = false;  // the engine object was destroyed
  uint32_t requestedBufferFrames = 0;
  uint64_t buffersDelivered = 0;
  uint64_t framesDelivered = 0;
  uint32_t configurationChangesPosted = 0;
};

// What the world saw of one system tap, in creation order.
struct SimSystemTapRecord {
  uint64_t index = 0;                      // 1 for the first tap the world made
  std::optional<DeviceId> device;          // the output device it captures, once created
  std::vector<SystemTapStage> stagesDone;  // stages that succeeded, in order
  std::string aggregateName;
  std::string aggregateUID;
  bool running = false;
  bool destroyed = false;
  uint32_t destroyCalls = 0;
  uint64_t buffersDelivered = 0;
  uint32_t formatChangesPosted = 0;
};

// Consent as the test sets it; a request is answered on the world's notification queue.
class SimSystemAudioPermission final : public SystemAudioPermission {
 public:
  explicit SimSystemAudioPermission(std::shared_ptr<runtime::SerialQueue> queue);
  int status() override;
  void request(std::function<void(bool granted)> completion) override;

  void setStatus(int status);
  // Nothing: requests are never answered.
  void setRequestAnswer(std::optional<bool> granted);

 private:
  std::shared_ptr<runtime::SerialQueue> queue_;
  runtime::NamedLock lock_{"SimSystemAudioPermission.lock", lockRank::simPermission};
  int status_ GUARDED_BY(lock_) = 0;
  std::optional<bool> answer_ GUARDED_BY(lock_) = true;
};

// Counts the activities that are held.
class SimKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) override;
  int activeCount() const;
  std::vector<std::string> reasonsBegun() const;

 private:
  class Activity;
  struct State {
    runtime::NamedLock lock{"SimKeepAwake.lock", lockRank::simKeepAwake};
    int active GUARDED_BY(lock) = 0;
    std::vector<std::string> reasons GUARDED_BY(lock);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Safe to call from any thread; all state is guarded by lock_, and no callback (tap,
// configuration change, listener, timed action) runs while it is held. Taps run on one queue
// per engine, system-tap input on one queue per system tap and its format listener on the
// queue it was given, configuration changes and timed actions on the world's notification
// queue, listeners on their own queues. Engines and system taps keep the world alive; the
// runtime must outlive both.
class SimAudioWorld final : public AudioPlatform,
                            public Hardware,
                            public std::enable_shared_from_this<SimAudioWorld> {
 public:
  static std::shared_ptr<SimAudioWorld> create(runtime::Runtime& runtime);
  ~SimAudioWorld() override;

  // AudioPlatform. Engines follow the default input: they are bound to it when made and move
  // with it.
  std::shared_ptr<CaptureEngine> makeCaptureEngine() override;
  // Taps capture the default output as it is when created: its waveform, in its format (48 kHz
  // stereo float when the device has none). They post a format change when the default output
  // moves to another device, when their device is removed (they are dead then) and on
  // postSystemTapFormatChange; they stop delivering while the device does not deliver.
  std::shared_ptr<SystemTap> makeSystemTap() override;
  Hardware& hardware() override { return *this; }
  SystemAudioPermission& systemAudioPermission() override { return permission_; }
  KeepAwake& keepAwake() override { return keepAwake_; }
  SimSystemAudioPermission& simPermission() { return permission_; }
  SimKeepAwake& simKeepAwake() { return keepAwake_; }
  // The free space of the volume that holds the directory: the innermost volume mounted at it
  // or above it, else the world's one default volume (1 TiB until set; nothing: unreadable).
  std::optional<uint64_t> freeStorageBytes(const std::string& directory) override;
  void setFreeStorageBytes(std::optional<uint64_t> bytes);
  // A volume of its own for everything under the absolute directory `mountPoint`.
  void setVolumeFreeStorageBytes(const std::string& mountPoint, std::optional<uint64_t> bytes);

  // Hardware.
  HardwareResult<DeviceId> defaultDevice(DefaultDeviceRole role) override;
  HardwareResult<std::string> deviceUID(DeviceId device) override;
  bool addDefaultDeviceListener(DefaultDeviceRole role, std::shared_ptr<runtime::SerialQueue> queue,
                                std::function<void()> onChange) override;

  // Devices. Replaces a device with the same id.
  void addDevice(SimDevice device);
  // Engines bound to the device stop delivering and, when running, see a configuration change;
  // a default that named it becomes none (its listeners run).
  void removeDevice(DeviceId id);
  // Listeners of the role run when the default changes; for the input, every engine moves to
  // the new device and running ones see a configuration change.
  void setDefaultDevice(DefaultDeviceRole role, DeviceId id);
  // Later format reads and buffers use the new format; engines are not told (post a
  // configuration change for that).
  void setDeviceFormat(DeviceId id, const AudioFormat& format);
  void setDeviceWaveform(DeviceId id, Waveform waveform);
  // While false, engines bound to the device deliver nothing (the device stalls).
  void setDelivering(DeviceId id, bool delivering);
  // Non-zero: the default-device query of the role fails with this status.
  void setDefaultDeviceQueryStatus(DefaultDeviceRole role, int32_t status);

  // Engines. The next `count` calls to prepare / start (of any engine) fail with the error.
  void failPrepares(NativeError error, uint32_t count = kAlways);
  void failStarts(NativeError error, uint32_t count = kAlways);
  // Frames per delivered buffer; 0 (the default): the size the tap asked for.
  void setBufferFrames(uint32_t frames);
  // Every running engine sees a configuration change.
  void postConfigurationChange();

  // System taps. The next `count` builds fail at the stage with the status.
  void failSystemTapStage(SystemTapStage stage, int32_t status, uint32_t count = kAlways);
  // The next `count` builds take this long in their aggregate stage.
  void setSystemTapBuildTime(runtime::Nanos duration, uint32_t count = kAlways);
  // Frames per delivered tap buffer (default 1920, 40 ms at 48 kHz).
  void setSystemTapBufferFrames(uint32_t frames);
  // Every running tap sees a format change.
  void postSystemTapFormatChange();
  // While true, taps keep calling back, but with buffers that hold no frames to convert.
  void setSystemTapBuffersEmpty(bool empty);
  std::vector<SimSystemTapRecord> systemTaps() const;

  // Runs `action` on the world's notification queue after `delay` (while the world exists).
  void after(runtime::Nanos delay, std::function<void(SimAudioWorld&)> action);

  std::vector<SimEngineRecord> engines() const;
  // The device as it is now (its remaining invalid reads counted down), if the world has it.
  std::optional<SimDevice> device(DeviceId id) const;
  // Nanoseconds of the runtime's clock when the world was made; sample index 0 of every waveform.
  uint64_t startNanos() const { return startNanos_; }
  runtime::Runtime& runtime() const { return runtime_; }

 private:
  class Engine;
  struct DeviceState {
    SimDevice device;
    bool delivering = true;
  };
  struct EngineState {
    SimEngineRecord record;
    std::shared_ptr<runtime::SerialQueue> queue;  // the audio queue, until the engine is released
    std::shared_ptr<CaptureEngine::TapCallback> tap;
    std::shared_ptr<std::function<void()>> configurationHandler;
    uint64_t generation = 0;  // bumped by start and stop; stale deliveries see the change
    double sampleRate = 0;    // rate of nextSampleIndex; 0: derive it from the clock
    uint64_t nextSampleIndex = 0;
    double nextDueNanos = 0;
  };
  // One buffer to hand to a tap (none when tap is null) and when the next one is due.
  struct Delivery {
    std::shared_ptr<CaptureEngine::TapCallback> tap;
    AudioFormat format;
    Waveform waveform;
    uint64_t firstIndex = 0;
    uint32_t frames = 0;
    runtime::Nanos nextDelay{0};
  };
  struct Failures {
    NativeError error;
    uint32_t remaining = 0;
  };
  struct Listener {
    DefaultDeviceRole role;
    std::shared_ptr<runtime::SerialQueue> queue;
    std::function<void()> onChange;
  };
  class Tap;
  struct TapState {
    SimSystemTapRecord record;
    std::shared_ptr<runtime::SerialQueue> queue;  // the tap's audio queue
    std::shared_ptr<SystemTap::InputCallback> input;
    std::shared_ptr<runtime::SerialQueue> formatQueue;
    std::shared_ptr<std::function<void()>> formatListener;
    AudioFormat format;
    uint64_t generation = 0;
    uint64_t nextSampleIndex = 0;
    bool indexed = false;
  };
  explicit SimAudioWorld(runtime::Runtime& runtime);

  // Tap operations, called by Tap.
  int32_t tapStage(uint64_t tap, SystemTapStage stage);
  int32_t createTap(uint64_t tap);
  int32_t createAggregate(uint64_t tap, const std::string& name, const std::string& uid);
  int32_t addTapFormatListener(uint64_t tap, std::shared_ptr<runtime::SerialQueue> queue,
                               std::function<void()> onChange);
  HardwareResult<AudioFormat> tapFormat(uint64_t tap);
  int32_t setTapInput(uint64_t tap, SystemTap::InputCallback callback);
  int32_t startTap(uint64_t tap);
  bool tapAlive(uint64_t tap);
  void destroyTap(uint64_t tap);
  void postTapFormatChangeLocked(TapState& tap) REQUIRES(lock_);
  void scheduleTapDelivery(uint64_t tap, uint64_t generation, runtime::Nanos delay);
  void deliverTap(uint64_t tap, uint64_t generation);

  // Engine operations, called by Engine.
  AudioFormat readFormat(uint64_t engine);
  void installTap(uint64_t engine, uint32_t frames, CaptureEngine::TapCallback callback);
  void removeTap(uint64_t engine);
  std::optional<NativeError> prepare(uint64_t engine);
  std::optional<NativeError> start(uint64_t engine);
  void stop(uint64_t engine);
  void setConfigurationChangeHandler(uint64_t engine, std::function<void()> handler);
  std::optional<DeviceId> boundDevice(uint64_t engine);
  void release(uint64_t engine);

  // Called with lock_ held.
  EngineState* engineLocked(uint64_t engine) REQUIRES(lock_);
  static std::optional<NativeError> takeFailure(std::optional<Failures>& failures);
  void stopLocked(EngineState& engine) REQUIRES(lock_);
  void postConfigurationChangeLocked(EngineState& engine) REQUIRES(lock_);
  void notifyListenersLocked(DefaultDeviceRole role) REQUIRES(lock_);
  uint32_t bufferFramesLocked(const EngineState& engine) const REQUIRES(lock_);
  const DeviceState* boundDeviceLocked(const EngineState& engine) const REQUIRES(lock_);
  // Time until the engine's next buffer: its length at the device's rate, or a poll interval
  // while the device has no usable format.
  double periodNanosLocked(const EngineState& engine) const REQUIRES(lock_);
  void scheduleDelivery(uint64_t engine, uint64_t generation, runtime::Nanos delay);
  // Plans the buffer that is due now for a running engine; nothing once it stopped.
  std::optional<Delivery> nextDelivery(uint64_t engine, uint64_t generation);
  void deliver(uint64_t engine, uint64_t generation);

  runtime::Runtime& runtime_;
  const uint64_t startNanos_;
  const std::shared_ptr<runtime::SerialQueue> notifyQueue_;
  SimSystemAudioPermission permission_;
  SimKeepAwake keepAwake_;

  mutable runtime::NamedLock lock_{"SimAudioWorld.lock", lockRank::simWorld};
  std::map<DeviceId, DeviceState> devices_ GUARDED_BY(lock_);
  std::map<DefaultDeviceRole, DeviceId> defaults_ GUARDED_BY(lock_);
  std::map<DefaultDeviceRole, int32_t> queryStatuses_ GUARDED_BY(lock_);
  std::vector<Listener> listeners_ GUARDED_BY(lock_);
  std::map<uint64_t, EngineState> engines_ GUARDED_BY(lock_);
  uint64_t lastEngineIndex_ GUARDED_BY(lock_) = 0;
  std::optional<Failures> prepareFailures_ GUARDED_BY(lock_);
  std::optional<Failures> startFailures_ GUARDED_BY(lock_);
  uint32_t bufferFrames_ GUARDED_BY(lock_) = 0;
  std::map<uint64_t, TapState> taps_ GUARDED_BY(lock_);
  uint64_t lastTapIndex_ GUARDED_BY(lock_) = 0;
  std::optional<SystemTapStage> tapFailureStage_ GUARDED_BY(lock_);
  int32_t tapFailureStatus_ GUARDED_BY(lock_) = 0;
  uint32_t tapFailuresLeft_ GUARDED_BY(lock_) = 0;
  runtime::Nanos tapBuildTime_ GUARDED_BY(lock_){0};
  uint32_t tapBuildTimesLeft_ GUARDED_BY(lock_) = 0;
  uint32_t tapBufferFrames_ GUARDED_BY(lock_) = 1920;
  bool tapBuffersEmpty_ GUARDED_BY(lock_) = false;
  std::optional<uint64_t> freeStorageBytes_ GUARDED_BY(lock_) = uint64_t{1} << 40;
  std::map<std::string, std::optional<uint64_t>> volumes_ GUARDED_BY(lock_);
};

}  // namespace corvena::audio::sim
