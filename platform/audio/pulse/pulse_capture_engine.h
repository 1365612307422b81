#pragma once
// The microphone as a record stream on the sound server's default source. The stream asks for
// 32-bit float samples at the source's own rate and channel count; the server's chunks are
// collected and re-cut into buffers of the size the tap asked for, which the tap receives on
// the engine's own audio queue. The stream follows the default source as the server moves it;
// every move, failure, removal or format change of its source is a configuration change, and a
// stream that lands on the monitor of a sink delivers nothing: that is not a microphone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/capture_engine.h"
#include "platform/audio/lock_ranks.h"
#include "platform/audio/pulse/device_directory.h"
#include "platform/audio/pulse/frame_ring.h"
#include "platform/audio/pulse/lost_time_bridge.h"
#include "platform/audio/pulse/pulse_client.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::pulse {

// One connection to the server and the number that tells its events from a predecessor's.
struct PulseConnection {
  std::shared_ptr<PulseClient> client;  // null: no server reachable yet
  uint64_t serial = 0;
};

// What an engine shares with the platform that made it.
struct PulseEngineContext {
  runtime::Runtime& runtime;
  // The platform's live connection when asked, without waiting for one. An engine binds to the
  // first live connection it sees and keeps it: after that connection failed, it stays failed.
  std::function<PulseConnection()> connection;
  std::shared_ptr<DeviceDirectory> devices;
  // Configuration changes are posted here, and the platform hands source events over here.
  std::shared_ptr<runtime::SerialQueue> notifyQueue;
  uint64_t index = 0;  // names the audio queue
};

// Methods are safe to call from any thread but the main loop's. The stream's callbacks run on
// the loop thread and only copy into ring_ and post; the tap runs on audioQueue_; source events
// and configuration changes run on the notify queue. stateLock_ guards the stream, tap and
// binding fields and the connection; ringLock_ guards ring_, accepting_ and drainPosted_. Lock
// order: the loop's lock, stateLock_, ringLock_; the loop's lock is never taken while either is
// held, nor either while the tap runs. stop waits for a delivery in flight. Owned by a
// shared_ptr (posted tasks hold it weakly).
class PulseCaptureEngine final : public CaptureEngine,
                                 public std::enable_shared_from_this<PulseCaptureEngine> {
 public:
  explicit PulseCaptureEngine(PulseEngineContext context);
  ~PulseCaptureEngine() override;

  AudioFormat inputFormat() override;
  void installTap(uint32_t bufferFrames, TapCallback callback) override;
  void removeTap() override;
  std::optional<NativeError> prepare() override;
  std::optional<NativeError> start() override;
  void stop() override;
  void setConfigurationChangeHandler(std::function<void()> handler) override;
  std::optional<DeviceId> boundDeviceId() override;

  // A source was added, changed or removed on the engine's connection; on the notify queue.
  void handleSourceEvent(const PulseEvent& event);
  // The serial of the connection the engine is bound to; 0 while unbound.
  uint64_t connectionSerial();

 private:
  // The bound connection's client, binding to the platform's live one on first use.
  std::shared_ptr<PulseClient> client();
  // The default source when it is a microphone with a usable format.
  std::optional<SourceDescription> defaultMicrophone();
  std::optional<NativeError> notConnectedError();
  RecordCallbacks streamCallbacks();

  // Loop thread.
  void onSamples(std::span<const float> samples);
  void onHole(size_t samples);
  void bridgeLostTimeLocked(size_t samples, bool quiet) REQUIRES(ringLock_);
  void onMoved(const std::optional<SourceDescription>& source);
  void onEnded();

  // Rebinds to `source` (nothing: no device) and stops taking samples unless it is a microphone.
  void rebind(const std::optional<SourceDescription>& source);
  void postConfigurationChange();
  void scheduleDrainLocked() REQUIRES(ringLock_);
  // Audio queue: hands every complete buffer to the tap.
  void drain();
  void waitForDeliveryInFlight();

  runtime::Runtime& runtime_;
  const std::function<PulseConnection()> liveConnection_;
  const std::shared_ptr<DeviceDirectory> devices_;
  const std::shared_ptr<runtime::SerialQueue> notifyQueue_;
  const std::shared_ptr<runtime::SerialQueue> audioQueue_;

  runtime::NamedLock stateLock_{"PulseCaptureEngine.stateLock", lockRank::pulseEngineState};
  PulseConnection connection_ GUARDED_BY(stateLock_);
  std::unique_ptr<RecordStream> stream_ GUARDED_BY(stateLock_);
  bool running_ GUARDED_BY(stateLock_) = false;
  bool streaming_ GUARDED_BY(stateLock_) = false;      // a stream is opening or running
  uint64_t runGeneration_ GUARDED_BY(stateLock_) = 0;  // bumped by stop
  std::optional<SourceDescription> bound_ GUARDED_BY(stateLock_);
  uint32_t bufferFrames_ GUARDED_BY(stateLock_) = 4096;
  std::shared_ptr<TapCallback> tap_ GUARDED_BY(stateLock_);
  std::shared_ptr<std::function<void()>> changeHandler_ GUARDED_BY(stateLock_);

  runtime::NamedLock ringLock_{"PulseCaptureEngine.ringLock", lockRank::pulseEngineRing};
  std::optional<FrameRing> ring_ GUARDED_BY(ringLock_);
  AudioFormat ringFormat_ GUARDED_BY(ringLock_);  // the format of ring_'s samples
  bool accepting_ GUARDED_BY(ringLock_) = false;
  bool drainPosted_ GUARDED_BY(ringLock_) = false;
  std::optional<LostTimeBridge> lostTime_ GUARDED_BY(ringLock_);  // restarted with each binding
};

}  // namespace corvena::audio::pulse
