#include "recorder/system-audio/system_attach_coordinator.h"

#include <cassert>
#include <mutex>

namespace corvena::recorder {

SystemAttachCoordinator::SystemAttachCoordinator(runtime::Runtime& runtime)
    : worker_(runtime.makeSerialQueue("recorder.system-attach", runtime::Qos::userInitiated)) {}

bool SystemAttachCoordinator::start(std::function<std::shared_ptr<SystemTapResources>()> build,
                                    std::function<void(SystemAttachResult)> completion) {
  uint64_t generation = 0;
  {
    std::lock_guard guard(stateLock_);
    if (occupiedWorkerGeneration_) return false;
    generation = ++nextWorkerGeneration_;
    occupiedWorkerGeneration_ = generation;
  }
  worker_->async([this, generation, build = std::move(build), completion = std::move(completion)] {
    assert(worker_->isCurrent());
    auto resources = build();
    if (resources) {
      completion(SystemAttachLease{generation, std::move(resources)});  // the worker stays occupied
      return;
    }
    {
      std::lock_guard guard(stateLock_);
      if (occupiedWorkerGeneration_ == generation) occupiedWorkerGeneration_.reset();
    }
    completion(std::nullopt);
  });
  return true;
}

void SystemAttachCoordinator::release(SystemAttachLease lease, std::function<void()> completion) {
  worker_->async([this, lease = std::move(lease), completion = std::move(completion)] {
    assert(worker_->isCurrent());
    lease.resources->destroy();
    {
      std::lock_guard guard(stateLock_);
      if (occupiedWorkerGeneration_ == lease.workerGeneration) occupiedWorkerGeneration_.reset();
    }
    if (completion) completion();
  });
}

void SystemAttachCoordinator::checkAlive(SystemAttachLease lease,
                                         std::function<void(SystemTapLiveness)> completion) {
  worker_->async([this, lease = std::move(lease), completion = std::move(completion)] {
    assert(worker_->isCurrent());
    completion(lease.resources->liveness());
  });
}

}  // namespace corvena::recorder
