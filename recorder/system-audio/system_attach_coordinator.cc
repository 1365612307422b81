/*
 * Runs tap builds, releases and liveness checks as tasks on one serial queue and tracks which
 * generation occupies it. start reserves a new generation under the lock before queuing the build;
 * a failed build frees it at once, a successful one carries it in the lease until release.
 */
#include "recorder/system-audio/system_attach_coordinator.h"

#include <cassert>
#include <mutex>

namespace corvena::recorder {

SystemAttachCoordinator::SystemAttachCoordinator(runtime::Runtime& runtime)
    : worker_(runtime.makeSerialQueue("recorder.system-attach", runtime::Qos::userInitiated)) {}

// The generation must match, so releasing a lease a second time cannot free a later occupant: with
// 2 in place, vacate(1) changes nothing.
void SystemAttachCoordinator::State::vacate(uint64_t generation) {
  runtime::NamedLockGuard guard(stateLock);
  if (occupiedWorkerGeneration == generation) occupiedWorkerGeneration.reset();
}

bool SystemAttachCoordinator::start(std::function<std::shared_ptr<SystemTapResources>()> build,
                                    std::function<void(SystemAttachResult)> completion) {
  uint64_t generation = 0;
  {
    runtime::NamedLockGuard guard(state_->stateLock);
    if (state_->occupiedWorkerGeneration) return false;
    // Counting starts at 1, so the 0 of a default lease matches no occupant.
    generation = ++state_->nextWorkerGeneration;
    state_->occupiedWorkerGeneration = generation;
  }
  worker_->async([worker = worker_, state = state_, generation, build = std::move(build),
                  completion = std::move(completion)] {
    runtime::assertOnQueue(*worker);
    auto resources = build();
    if (resources) {
      completion(SystemAttachLease{generation, std::move(resources)});  // the worker stays occupied
      return;
    }
    // Vacated before the completion runs, so that a start called from there is not refused on
    // account of this build.
    state->vacate(generation);
    completion(std::nullopt);
  });
  return true;
}

void SystemAttachCoordinator::release(SystemAttachLease lease, std::function<void()> completion) {
  worker_->async([worker = worker_, state = state_, lease = std::move(lease),
                  completion = std::move(completion)] {
    runtime::assertOnQueue(*worker);
    lease.resources->destroy();
    state->vacate(lease.workerGeneration);
    if (completion) completion();
  });
}

void SystemAttachCoordinator::checkAlive(SystemAttachLease lease,
                                         std::function<void(SystemTapLiveness)> completion) {
  worker_->async([worker = worker_, lease = std::move(lease), completion = std::move(completion)] {
    runtime::assertOnQueue(*worker);
    completion(lease.resources->liveness());
  });
}

}  // namespace corvena::recorder
