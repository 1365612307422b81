#pragma once
// Builds at most one system tap at a time on a single worker and hands it back as a lease; the
// worker stays occupied until the lease is released, so a new tap is never built while the
// previous one still exists.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"
#include "recorder/system-audio/system_tap_resources.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvena::recorder {

struct SystemAttachLease {
  uint64_t workerGeneration = 0;
  std::shared_ptr<SystemTapResources> resources;
};

// A built tap, or nothing when the build failed or was cancelled.
using SystemAttachResult = std::optional<SystemAttachLease>;

// Called from the control queue; builds, releases and probes run on `worker_`
// ("recorder.system-attach"), one at a time, and so do their completions. `stateLock_` guards
// the two worker generations.
class SystemAttachCoordinator {
 public:
  explicit SystemAttachCoordinator(runtime::Runtime& runtime);

  // False (and nothing started) while the worker is occupied.
  bool start(std::function<std::shared_ptr<SystemTapResources>()> build,
             std::function<void(SystemAttachResult)> completion);
  void release(SystemAttachLease lease, std::function<void()> completion = {});
  void checkAlive(SystemAttachLease lease, std::function<void(SystemTapLiveness)> completion);

  // The worker, for tests that wait on it.
  const std::shared_ptr<runtime::SerialQueue>& worker() const { return worker_; }

 private:
  // Shared with the worker's tasks, which may outlive the coordinator.
  struct State {
    runtime::NamedLock stateLock{"SystemAttachCoordinator.stateLock",
                                 lockRank::systemAttachCoordinator};
    uint64_t nextWorkerGeneration GUARDED_BY(stateLock) = 0;
    std::optional<uint64_t> occupiedWorkerGeneration GUARDED_BY(stateLock);
    void vacate(uint64_t generation);
  };

  const std::shared_ptr<runtime::SerialQueue> worker_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvena::recorder
