#pragma once
// The liveness record of one built system tap: when the build began, when the latest input
// callback came, and whether the tap's format changed (which it never un-changes).

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <optional>

namespace corvena::recorder {

enum class SystemTapLiveness { healthy, deviceLost, streamFormatChanged, callbackStalled };
const char* systemTapLivenessText(SystemTapLiveness liveness);

// Thread-safe: the tap's audio thread notes callbacks, its format queue notes format changes,
// the attach worker probes; `lock_` guards every field.
class SystemTapHealth {
 public:
  // `createdAt` is now.
  explicit SystemTapHealth(const runtime::Runtime& clock);

  void noteCallback();
  void noteStreamFormatChanged();
  // A format change wins; otherwise stalled when the latest callback (or the build's start,
  // before the first) is more than `callbackTimeoutNanos` ago.
  SystemTapLiveness liveness(uint64_t callbackTimeoutNanos);

 private:
  const runtime::Runtime& clock_;
  runtime::NamedLock lock_{"SystemTapHealth.lock", lockRank::systemTapHealth};
  const uint64_t createdAt_;
  std::optional<uint64_t> lastCallbackAt_ GUARDED_BY(lock_);
  bool streamFormatChanged_ GUARDED_BY(lock_) = false;
};

}  // namespace corvena::recorder
