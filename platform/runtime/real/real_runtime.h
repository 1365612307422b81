#pragma once
// The runtime of the shipped programs: a thread per serial queue and the monotonic clock.

#include "platform/runtime/runtime.h"

namespace corvena::runtime {

// Thread-safe: every method may be called from any thread. Queues, semaphores and timers do not
// refer back to the runtime, so they may outlive it. The quality-of-service hint is recorded
// only; every queue thread runs at the default priority.
class RealRuntime : public Runtime {
 public:
  uint64_t monotonicNanos() const override;
  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, Qos qos) override;
  std::shared_ptr<Semaphore> makeSemaphore(long initialCount = 0) override;
  std::unique_ptr<RepeatingTimer> makeRepeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                     Nanos period, Task handler) override;
  void sleepFor(Nanos duration) override;
};

}  // namespace corvena::runtime
