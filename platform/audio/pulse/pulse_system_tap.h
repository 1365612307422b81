#pragma once
// What other applications play, as a record stream on the monitor of the sink that is the
// default when the tap is created. The stream asks for 32-bit float at the sink's own rate and
// channel map (nothing the user hears is changed) and is pinned to that monitor: when the sink
// goes the stream fails instead of moving, possibly onto the microphone. A monitor captures one
// sink only, so the tap reports a format change when the default sink moves to another sink,
// when the sink's format changes and when the stream ends, and its owner rebuilds it on the
// new default. Statuses are negative PulseAudio error codes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/lock_ranks.h"
#include "platform/audio/pulse/frame_ring.h"
#include "platform/audio/pulse/lost_time_bridge.h"
#include "platform/audio/pulse/pulse_client.h"
#include "platform/audio/system_tap.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::pulse {

// Stages, isAlive and destroy run on the owner's worker; the stream's callbacks on the loop
// thread only copy into ring_ and post a drain to audioQueue_, where the input callback runs;
// server events arrive on the platform's event queue. stateLock_ guards the stream and
// listener fields, ringLock_ the ring. Lock order: the loop's lock, stateLock_, ringLock_.
// Callbacks run with none of these held; destroy waits for one in flight on its queue.
class PulseSystemTap final : public SystemTap, public std::enable_shared_from_this<PulseSystemTap> {
 public:
  // `connect` gives the platform's live connection, or null while there is none; the tap binds
  // to it when its first stage runs.
  PulseSystemTap(runtime::Runtime& runtime, std::function<std::shared_ptr<PulseClient>()> connect,
                 uint64_t index);
  ~PulseSystemTap() override;

  int32_t createTap() override;
  int32_t readTapUID() override;
  int32_t createAggregate(const std::string& name, const std::string& uid) override;
  int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                            std::function<void()> onChange) override;
  HardwareResult<AudioFormat> streamFormat() override;
  int32_t createInputCallback(InputCallback callback) override;
  int32_t start() override;
  bool isAlive() override;
  void destroy() override;

  // The server's defaults changed, or a sink was added, changed or removed.
  void handleServerChange();
  void handleSinkEvent(const PulseEvent& event);

 private:
  void postFormatChange();
  bool listening();
  void waitForCallbacksInFlight(const std::shared_ptr<runtime::SerialQueue>& queue);
  std::optional<std::string> capturedSinkName();
  std::shared_ptr<PulseClient> client();
  // Loop thread.
  void onSamples(std::span<const float> samples);
  void onHole(size_t samples);
  void bridgeLostTimeLocked(size_t samples, bool quiet) REQUIRES(ringLock_);
  void onEnded();
  void scheduleDrainLocked() REQUIRES(ringLock_);
  // Audio queue.
  void drain();

  runtime::Runtime& runtime_;
  const std::function<std::shared_ptr<PulseClient>()> connect_;
  const std::shared_ptr<runtime::SerialQueue> audioQueue_;

  runtime::NamedLock stateLock_{"PulseSystemTap.stateLock", lockRank::pulseTapState};
  std::shared_ptr<PulseClient> client_ GUARDED_BY(stateLock_);  // set by createTap
  std::optional<SinkDescription> sink_ GUARDED_BY(stateLock_);
  std::optional<SourceDescription> monitor_ GUARDED_BY(stateLock_);
  std::string streamName_ GUARDED_BY(stateLock_);
  std::shared_ptr<runtime::SerialQueue> formatQueue_ GUARDED_BY(stateLock_);
  std::shared_ptr<std::function<void()>> formatListener_ GUARDED_BY(stateLock_);
  std::shared_ptr<InputCallback> input_ GUARDED_BY(stateLock_);
  std::unique_ptr<RecordStream> stream_ GUARDED_BY(stateLock_);
  bool ended_ GUARDED_BY(stateLock_) = false;
  bool destroyed_ GUARDED_BY(stateLock_) = false;
  bool changeReported_ GUARDED_BY(stateLock_) = false;

  runtime::NamedLock ringLock_{"PulseSystemTap.ringLock", lockRank::pulseTapRing};
  std::optional<FrameRing> ring_ GUARDED_BY(ringLock_);
  bool accepting_ GUARDED_BY(ringLock_) = false;
  bool drainPosted_ GUARDED_BY(ringLock_) = false;
  std::optional<LostTimeBridge> lostTime_ GUARDED_BY(ringLock_);
  std::vector<float> scratch_;  // audio queue only: one buffer, allocated once
  AudioFormat format_;          // set before the stream starts, constant after
};

}  // namespace corvena::audio::pulse
