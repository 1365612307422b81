#pragma once
// Tags one system-audio attach attempt and everything built for it: results, failure reports,
// format-change reactions and samples of an attempt that is no longer current are dropped.

#include "platform/runtime/named_lock.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <mutex>

namespace corvena::recorder {

struct SystemAttachToken {
  SessionFence session;
  uint64_t attachGeneration = 0;
  bool operator==(const SystemAttachToken&) const = default;
};

// Shared by the control queue (cancel) and the attach worker (checks); `lock_` guards the flag.
class SystemAttachCancellation {
 public:
  void cancel() {
    runtime::NamedLockGuard guard(lock_);
    cancelled_ = true;
  }
  bool isCancelled() {
    runtime::NamedLockGuard guard(lock_);
    return cancelled_;
  }

 private:
  runtime::NamedLock lock_{"SystemAttachCancellation.lock", lockRank::systemAttachCancellation};
  bool cancelled_ GUARDED_BY(lock_) = false;
};

}  // namespace corvena::recorder
