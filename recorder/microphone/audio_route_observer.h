#pragma once
// Listens to the three default-device properties of the audio system (default input, default
// output, default system output), advances the route generations on every change and forwards
// the change, as the property's selector, to whoever set onRouteChange.

#include "platform/audio/hardware.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"
#include "recorder/microphone/device_route_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace corvena::recorder {

// The selectors a route change names, as four-character codes.
inline constexpr uint32_t kDefaultInputSelector = 0x64496e20;         // 'dIn '
inline constexpr uint32_t kDefaultOutputSelector = 0x644f7574;        // 'dOut'
inline constexpr uint32_t kDefaultSystemOutputSelector = 0x734f7574;  // 'sOut'
uint32_t routeSelectorOf(audio::DefaultDeviceRole role);
bool isOutputRouteSelector(uint32_t selector);

// One per process. start and setOnRouteChange may be called from any thread; listener
// callbacks run on `queue_` ("recorder.hardware-route"). `lock_` guards the callback and the
// started flag. Owned by a shared_ptr: listeners hold it weakly.
class AudioRouteObserver : public std::enable_shared_from_this<AudioRouteObserver> {
 public:
  static std::shared_ptr<AudioRouteObserver> create(runtime::Runtime& runtime,
                                                    audio::Hardware& hardware,
                                                    RecorderDeviceRouteState& routeState);

  // Registers the listeners once; later calls do nothing. A refused registration leaves that
  // property unobserved.
  void start();
  void setOnRouteChange(std::function<void(uint32_t selector)> onRouteChange);
  bool started();

 private:
  AudioRouteObserver(runtime::Runtime& runtime, audio::Hardware& hardware,
                     RecorderDeviceRouteState& routeState);
  void handleChange(audio::DefaultDeviceRole role);

  audio::Hardware& hardware_;
  RecorderDeviceRouteState& routeState_;
  const std::shared_ptr<runtime::SerialQueue> queue_;
  runtime::NamedLock lock_{"AudioRouteObserver.lock", lockRank::audioRouteObserver};
  bool started_ GUARDED_BY(lock_) = false;
  std::vector<audio::DefaultDeviceRole> listening_ GUARDED_BY(lock_);
  std::function<void(uint32_t)> onRouteChange_ GUARDED_BY(lock_);
};

}  // namespace corvena::recorder
