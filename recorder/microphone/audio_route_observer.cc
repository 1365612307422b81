/*
 * Carries default-device changes from the audio hardware to the route state and then to one
 * replaceable callback. The listeners run on the observer's serial queue, while the callback and
 * the flags are shared with other threads under lock_, which is held neither while registering nor
 * while calling out.
 */
#include "recorder/microphone/audio_route_observer.h"

#include <cassert>
#include <mutex>

namespace corvena::recorder {

using audio::DefaultDeviceRole;

uint32_t routeSelectorOf(DefaultDeviceRole role) {
  switch (role) {
    case DefaultDeviceRole::input: return kDefaultInputSelector;
    case DefaultDeviceRole::output: return kDefaultOutputSelector;
    case DefaultDeviceRole::systemOutput: return kDefaultSystemOutputSelector;
  }
  // Reached only by a value outside the enumeration.
  return kDefaultInputSelector;
}

bool isOutputRouteSelector(uint32_t selector) {
  return selector == kDefaultOutputSelector || selector == kDefaultSystemOutputSelector;
}

std::shared_ptr<AudioRouteObserver> AudioRouteObserver::create(
    runtime::Runtime& runtime, audio::Hardware& hardware, RecorderDeviceRouteState& routeState) {
  // The constructor is private, which rules out make_shared; start needs the shared ownership for
  // weak_from_this.
  return std::shared_ptr<AudioRouteObserver>(new AudioRouteObserver(runtime, hardware, routeState));
}

AudioRouteObserver::AudioRouteObserver(runtime::Runtime& runtime, audio::Hardware& hardware,
                                       RecorderDeviceRouteState& routeState)
    : hardware_(hardware),
      routeState_(routeState),
      queue_(runtime.makeSerialQueue("recorder.hardware-route", runtime::Qos::userInitiated)) {}

void AudioRouteObserver::start() {
  {
    runtime::NamedLockGuard guard(lock_);
    if (started_) return;
    // Set before registering, so that a concurrent second call cannot add the listeners twice.
    started_ = true;
  }
  for (const auto role :
       {DefaultDeviceRole::input, DefaultDeviceRole::output, DefaultDeviceRole::systemOutput}) {
    const bool registered =
        hardware_.addDefaultDeviceListener(role, queue_, [weak = weak_from_this(), role] {
          if (const auto self = weak.lock()) self->handleChange(role);
        });
    if (!registered) continue;
    runtime::NamedLockGuard guard(lock_);
    listening_.push_back(role);
  }
}

bool AudioRouteObserver::started() {
  runtime::NamedLockGuard guard(lock_);
  return started_;
}

void AudioRouteObserver::setOnRouteChange(std::function<void(uint32_t selector)> onRouteChange) {
  runtime::NamedLockGuard guard(lock_);
  onRouteChange_ = std::move(onRouteChange);
}

void AudioRouteObserver::handleChange(DefaultDeviceRole role) {
  runtime::assertOnQueue(*queue_);
  // The generations advance first, so a callback that reads them already sees the change.
  routeState_.noteHardwareRouteChange(role);
  std::function<void(uint32_t)> forward;
  {
    runtime::NamedLockGuard guard(lock_);
    // Copied so that it runs without the lock and may itself call setOnRouteChange. A callback
    // being replaced can therefore still run once more.
    forward = onRouteChange_;
  }
  if (forward) forward(routeSelectorOf(role));
}

}  // namespace corvena::recorder
