#pragma once
// The process-wide record of the default input, output and system-output devices: generations
// that advance on every device change, and snapshots that say whether the defaults could all be
// read (complete) and have settled (stable: the same devices seen twice, at least 500 ms apart,
// with no change in between).

#include "platform/audio/hardware.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/recorder_activity_state.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvena::recorder {

// Thread-safe: `lock_` guards every field; no event is emitted while it is held.
class RecorderDeviceRouteState {
 public:
  struct Snapshot {
    uint64_t generation = 0;
    uint64_t inputGeneration = 0;
    uint64_t outputGeneration = 0;
    uint64_t routeChangedAtNanos = 0;
    std::optional<std::string> defaultInputUID;
    std::optional<std::string> defaultOutputUID;
    std::optional<std::string> defaultSystemOutputUID;
    bool complete = false;
    bool stable = false;
  };

  struct DefaultDeviceUID {
    bool complete = false;
    std::optional<std::string> uid;
  };

  RecorderDeviceRouteState(runtime::Runtime& runtime, audio::Hardware& hardware,
                           RecorderActivityState& recorderActivity, EventSink& events,
                           uint64_t stableObservationMinimumNanos = 500'000'000);

  // A default device of the role changed.
  void noteHardwareRouteChange(audio::DefaultDeviceRole role);
  // The capture engine's configuration changed underneath it.
  void noteInputConfigurationChange();
  uint64_t currentInputGeneration();
  uint64_t currentOutputGeneration();

  Snapshot snapshot();
  // The identifier route events report for the input or the output at `generation`, when the
  // last complete snapshot saw that generation.
  std::optional<std::string> diagnosticEndpoint(bool input, uint64_t generation);
  DefaultDeviceUID defaultDeviceUID(audio::DefaultDeviceRole role);

 private:
  void noteRouteChangeLocked() REQUIRES(lock_);
  void emitRouteSnapshot(const Snapshot& snapshot);

  runtime::Runtime& runtime_;
  audio::Hardware& hardware_;
  RecorderActivityState& recorderActivity_;
  EventSink& events_;

  runtime::NamedLock lock_{"RecorderDeviceRouteState.lock", lockRank::deviceRouteState};
  uint64_t hardwareRouteGeneration_ GUARDED_BY(lock_) = 0;
  uint64_t inputRouteGeneration_ GUARDED_BY(lock_) = 0;
  uint64_t outputRouteGeneration_ GUARDED_BY(lock_) = 0;
  uint64_t hardwareRouteChangedAtNanos_ GUARDED_BY(lock_) = 0;
  std::optional<std::string> lastObservedIdentity_ GUARDED_BY(lock_);
  std::optional<Snapshot> diagnosticRoute_ GUARDED_BY(lock_);
  std::optional<std::string> diagnosticIdentity_ GUARDED_BY(lock_);
  uint64_t lastObservedGeneration_ GUARDED_BY(lock_) = 0;
  int64_t stableObservationCount_ GUARDED_BY(lock_) = 0;
  uint64_t stableObservationStartedAtNanos_ GUARDED_BY(lock_) = 0;
  const uint64_t stableObservationMinimumNanos_;
};

}  // namespace corvena::recorder
