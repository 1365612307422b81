/*
 * Tells from timestamps and a flag whether a tap still works. Its note methods record events as
 * they come, and the probe later weighs them under the same lock. The lost-device verdict is not
 * reached here, since this record knows nothing of the device itself.
 */
#include "recorder/system-audio/system_tap_health.h"

#include <mutex>

namespace corvena::recorder {

const char* systemTapLivenessText(SystemTapLiveness liveness) {
  switch (liveness) {
    case SystemTapLiveness::healthy: return "healthy";
    case SystemTapLiveness::deviceLost: return "device_lost";
    case SystemTapLiveness::streamFormatChanged: return "format_changed";
    case SystemTapLiveness::callbackStalled: return "callback_stalled";
  }
  return "healthy";
}

SystemTapHealth::SystemTapHealth(const runtime::Runtime& clock)
    : clock_(clock), createdAt_(clock.monotonicNanos()) {}

void SystemTapHealth::noteCallback() {
  const uint64_t now = clock_.monotonicNanos();
  runtime::NamedLockGuard guard(lock_);
  lastCallbackAt_ = now;
}

void SystemTapHealth::noteStreamFormatChanged() {
  runtime::NamedLockGuard guard(lock_);
  streamFormatChanged_ = true;
}

SystemTapLiveness SystemTapHealth::liveness(uint64_t callbackTimeoutNanos) {
  const uint64_t now = clock_.monotonicNanos();
  runtime::NamedLockGuard guard(lock_);
  if (streamFormatChanged_) return SystemTapLiveness::streamFormatChanged;
  // Before the first callback the age counts from construction. With a limit of 8 s, an age of
  // exactly 8 s is still healthy.
  const uint64_t age =
      now - lastCallbackAt_.value_or(createdAt_);  // unsigned: wraps like the clock
  return age > callbackTimeoutNanos ? SystemTapLiveness::callbackStalled
                                    : SystemTapLiveness::healthy;
}

}  // namespace corvena::recorder
