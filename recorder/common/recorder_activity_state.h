#pragma once
// Whether a recording is wanted: set by the dispatcher and the session, read by the route
// diagnostics to decide whether to report.

#include "platform/runtime/named_lock.h"
#include "recorder/lock_ranks.h"

#include <mutex>

namespace corvena::recorder {

// Thread-safe: `lock_` guards `active_`.
class RecorderActivityState {
 public:
  void set(bool active) {
    runtime::NamedLockGuard guard(lock_);
    active_ = active;
  }
  bool isActive() {
    runtime::NamedLockGuard guard(lock_);
    return active_;
  }

 private:
  runtime::NamedLock lock_{"RecorderActivityState.lock", lockRank::recorderActivity};
  bool active_ GUARDED_BY(lock_) = false;
};

}  // namespace corvena::recorder
