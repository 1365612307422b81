#include "platform/runtime/sim/sim_runtime.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/runtime/grid_timer.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/named_lock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CORVENA_SIM_ASAN_FIBERS 1
#else
#define CORVENA_SIM_ASAN_FIBERS 0
#endif

// The thread sanitizer must be told of every switch between fibers, or it mistakes the one
// thread's fibers for each other's stack and reports or crashes.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define CORVENA_SIM_TSAN_FIBERS 1
#else
#define CORVENA_SIM_TSAN_FIBERS 0
#endif

namespace corvena::runtime {

namespace {

constexpr size_t kFiberStackBytes = 512 * 1024;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// How much virtual time an untimed blocking call of the test itself may take before it is taken
// for a deadlock (a repeating timer keeps the executor busy forever).
constexpr Nanos kDriverPatience = std::chrono::hours(24);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

bool isCancelled(const CancelFlag& flag) {
  return flag && flag->load();
}

// What a blocked caller waits for; set by whoever wakes it.
struct Waiter {
  bool done = false;
  bool signalled = false;  // semaphore waits: woken by a signal, not by the timeout
};

struct ReadyItem {
  Task task;
  CancelFlag cancelled;
};

enum class QueueState { idle, running, blocked };

class Fiber;

struct QueueCore {
  SimExecutor* executor = nullptr;
  uint64_t id = 0;
  std::string label;
  Qos qos = Qos::utility;
  std::deque<ReadyItem> ready;  // due work, in the order it became due
  QueueState state = QueueState::idle;
  std::shared_ptr<Waiter> blockedOn;  // while state == blocked
  bool closed = false;                // the handle is gone: drop new work, free after the task
  bool unwinding = false;             // the runtime is torn down: the blocked task unwinds
  std::unique_ptr<Fiber> fiber;       // created on the first task
};

// A timed action: delayed work becoming due, a sleeper's or a wait's timeout waking.
struct Event {
  uint64_t time = 0;
  uint64_t sequence = 0;
  uint64_t queueId = 0;  // the queue whose delayed work this is; 0 for wake-ups
  CancelFlag cancelled;
  std::function<void()> fire;
};

// Comparator that makes std::push_heap/pop_heap a min-heap on (time, sequence).
bool laterEvent(const Event& a, const Event& b) {
  return a.time != b.time ? a.time > b.time : a.sequence > b.sequence;
}

void fiberMain(unsigned coreHigh, unsigned coreLow);

// A queue's execution context: a heap stack with a guard page below it.
class Fiber {
 public:
  explicit Fiber(QueueCore* core) : pageBytes_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    mapping_ = mmap(nullptr, pageBytes_ + kFiberStackBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping_ == MAP_FAILED) internal::fatal("cannot map a fiber stack for a simulated queue");
    mprotect(mapping_, pageBytes_, PROT_NONE);
    getcontext(&context);
    context.uc_stack.ss_sp = stackBottom();
    context.uc_stack.ss_size = kFiberStackBytes;
    context.uc_link = nullptr;  // fiberMain never returns
    auto address = reinterpret_cast<uintptr_t>(core);
    makecontext(&context, reinterpret_cast<void (*)()>(&fiberMain), 2,
                static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xffffffffu));
#if CORVENA_SIM_TSAN_FIBERS
    tsanFiber = __tsan_create_fiber(0);
#endif
  }
  ~Fiber() {
#if CORVENA_SIM_TSAN_FIBERS
    __tsan_destroy_fiber(tsanFiber);
#endif
#if CORVENA_SIM_ASAN_FIBERS
    // Frames left on the stack keep their poisoned red zones; later mappings of the same
    // addresses must not inherit them.
    ASAN_UNPOISON_MEMORY_REGION(stackBottom(), kFiberStackBytes);
#endif
    munmap(mapping_, pageBytes_ + kFiberStackBytes);
  }
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  void* stackBottom() const {
    return static_cast<char*>(mapping_) + pageBytes_;
  }

  ucontext_t context{};
#if CORVENA_SIM_TSAN_FIBERS
  void* tsanFiber = nullptr;
#endif

 private:
  size_t pageBytes_;
  void* mapping_ = nullptr;
};

}  // namespace

// The discrete-event executor behind SimRuntime and its queues, semaphores and timers, which
// share it. Single-threaded: confined to the thread that created the runtime (checkThread).
class SimExecutor {
 public:
  enum class DriveEnd { done, idle, deadline };

  SimExecutor(uint64_t seed, uint64_t startNanos)
      : now_(startNanos), rng_(seed), owner_(std::this_thread::get_id()) {}

  void checkThread(const char* operation) const {
    if (std::this_thread::get_id() != owner_) {
      internal::fatal(std::string(operation) +
                      " called from a thread other than the simulated runtime's own");
    }
  }

  uint64_t now() const { return now_; }
  void setNow(uint64_t time) { now_ = std::max(now_, time); }
  const QueueCore* current() const { return current_; }

  uint64_t deadlineAfter(Nanos delay) const {
    if (delay.count() <= 0) return now_;
    auto d = static_cast<uint64_t>(delay.count());
    return d > kNever - now_ ? kNever : now_ + d;
  }

  std::shared_ptr<QueueCore> addQueue(std::string label, Qos qos) {
    auto core = std::make_shared<QueueCore>();
    core->executor = this;
    core->id = ++lastQueueId_;
    core->label = std::move(label);
    core->qos = qos;
    core->closed = shutDown_;
    if (!shutDown_) queues_.emplace(core->id, core);
    return core;
  }

  // Drops the queue's pending work. A queue in the middle of a task is freed when the task ends.
  void closeQueue(const std::shared_ptr<QueueCore>& core) {
    if (core->closed) return;
    core->closed = true;
    std::deque<ReadyItem> droppedWork;
    droppedWork.swap(core->ready);
    std::vector<Event> droppedEvents = takeEventsOf(core->id);
    if (core->state == QueueState::idle) eraseQueue(core->id);
    // The dropped tasks' captures die last, when the executor's own state is consistent again.
  }

  void post(QueueCore& core, Task task, CancelFlag cancelled) {
    if (core.closed) return;
    core.ready.push_back({std::move(task), std::move(cancelled)});
  }

  DelayedWork postAfter(const std::shared_ptr<QueueCore>& core, Nanos delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay.count() <= 0) {
      post(*core, std::move(task), cancelled);
    } else if (!core->closed) {
      uint64_t id = core->id;
      schedule(deadlineAfter(delay), id, cancelled,
               [this, id, task = std::move(task), cancelled]() mutable {
                 auto it = queues_.find(id);
                 if (it != queues_.end()) post(*it->second, std::move(task), cancelled);
               });
    }
    return DelayedWork(std::move(cancelled));
  }

  void schedule(uint64_t time, uint64_t queueId, CancelFlag cancelled, std::function<void()> fire) {
    if (shutDown_) return;
    events_.push_back({time, ++lastSequence_, queueId, std::move(cancelled), std::move(fire)});
    std::push_heap(events_.begin(), events_.end(), laterEvent);
  }

  // Returns once `waiter` is done. On a queue's fiber the fiber is suspended and the executor
  // goes on; on the driving thread the executor runs here until the waiter is done.
  void block(const std::shared_ptr<Waiter>& waiter, const char* operation, uint64_t deadline) {
    // A task being unwound may wait again in a destructor: nothing will ever wake it.
    if (current_ && current_->unwinding) return;
    if (shutDown_) {
      internal::fatal(std::string(operation) + " after the simulated runtime was destroyed");
    }
    if (waiter->done) return;
    if (current_) {
      QueueCore& core = *current_;
      core.state = QueueState::blocked;
      core.blockedOn = waiter;
      yieldToExecutor(core);
      core.blockedOn.reset();
      if (core.unwinding) throw internal::TaskUnwind{};
      return;
    }
    std::function<bool()> isDone = [&waiter] { return waiter->done; };
    DriveEnd end = drive(&isDone, deadline);
    if (end == DriveEnd::idle) {
      internal::fatal(std::string(operation) +
                      " called by the test would never return: no scheduled work can wake it");
    }
    if (end == DriveEnd::deadline) {
      internal::fatal(std::string(operation) + " called by the test was not woken within " +
                      std::to_string(kDriverPatience.count() / 3'600'000'000'000) +
                      " h of virtual time");
    }
  }

  // The deadline for an untimed blocking call of the test itself.
  uint64_t driverPatience() const { return deadlineAfter(kDriverPatience); }

  void sleep(Nanos duration) {
    checkThread("Runtime::sleepFor");
    assertNoNamedLockHeld("Runtime::sleepFor");
    if (duration.count() <= 0) return;
    auto waiter = std::make_shared<Waiter>();
    schedule(deadlineAfter(duration), 0, nullptr, [waiter] { waiter->done = true; });
    block(waiter, "Runtime::sleepFor", kNever);
  }

  DriveEnd drive(const std::function<bool()>* done, uint64_t deadline) {
    if (current_) internal::fatal("the simulated runtime was driven from one of its own tasks");
    if (driving_) {
      internal::fatal(
          "the simulated runtime is already being driven (a blocking call or a run inside a "
          "runUntil predicate?)");
    }
    if (shutDown_) internal::fatal("the simulated runtime was driven after it was destroyed");
    driving_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{driving_};
    auto holds = [done] { return done && (*done)(); };
    for (;;) {
      if (holds()) return DriveEnd::done;
      releaseDueEvents();
      if (holds()) return DriveEnd::done;
      if (runOneStep()) continue;
      std::optional<uint64_t> next = nextLiveEventTime();
      if (!next) return DriveEnd::idle;
      if (*next > deadline) return DriveEnd::deadline;
      now_ = *next;
    }
  }

  bool idle() const {
    for (const auto& [id, core] : queues_) {
      if (runnable(*core)) return false;
    }
    return std::all_of(events_.begin(), events_.end(),
                       [](const Event& e) { return isCancelled(e.cancelled); });
  }

  void shutDown() {
    checkThread("~SimRuntime");
    if (current_) internal::fatal("the simulated runtime was destroyed by one of its own tasks");
    shutDown_ = true;
    std::map<uint64_t, std::shared_ptr<QueueCore>> queues;
    queues.swap(queues_);
    std::vector<Event> events;
    events.swap(events_);
    std::vector<std::deque<ReadyItem>> droppedWork;
    for (auto& [id, core] : queues) {
      core->closed = true;
      droppedWork.push_back(std::move(core->ready));
      core->ready.clear();
    }
    // A task still blocked here never resumes normally: it unwinds on its fiber, so that the
    // memory its frames own is released before the fiber's stack goes.
    for (auto& [id, core] : queues) {
      if (core->state == QueueState::blocked) {
        core->unwinding = true;
        resume(*core);
      }
      core->fiber.reset();
    }
  }

  // Fiber side.
  void fiberStarted() {
#if CORVENA_SIM_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &executorStackBottom_, &executorStackSize_);
#endif
  }

  void runNextTask(QueueCore& core) {
    ReadyItem item = std::move(core.ready.front());
    core.ready.pop_front();
    if (!isCancelled(item.cancelled)) internal::runTask(item.task, core.label);
  }

  void yieldToExecutor(QueueCore& core) {
#if CORVENA_SIM_ASAN_FIBERS
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, executorStackBottom_, executorStackSize_);
#endif
#if CORVENA_SIM_TSAN_FIBERS
    __tsan_switch_to_fiber(executorTsanFiber_, 0);
#endif
    swapcontext(&core.fiber->context, &executorContext_);
#if CORVENA_SIM_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fakeStack, &executorStackBottom_, &executorStackSize_);
#endif
  }

 private:
  static bool runnable(const QueueCore& core) {
    switch (core.state) {
      case QueueState::idle: return !core.ready.empty();
      case QueueState::blocked: return core.blockedOn->done;
      case QueueState::running: return false;
    }
    return false;
  }

  void releaseDueEvents() {
    while (!events_.empty() && events_.front().time <= now_) {
      std::pop_heap(events_.begin(), events_.end(), laterEvent);
      Event event = std::move(events_.back());
      events_.pop_back();
      if (!isCancelled(event.cancelled)) event.fire();
    }
  }

  // Gives one runnable queue the processor until its task ends or blocks.
  bool runOneStep() {
    std::vector<QueueCore*> candidates;
    for (const auto& [id, core] : queues_) {
      if (runnable(*core)) candidates.push_back(core.get());
    }
    if (candidates.empty()) return false;
    size_t pick = candidates.size() == 1 ? 0 : static_cast<size_t>(rng_() % candidates.size());
    std::shared_ptr<QueueCore> core = queues_.at(candidates[pick]->id);
    resume(*core);
    if (core->closed && core->state == QueueState::idle) eraseQueue(core->id);
    return true;
  }

  std::optional<uint64_t> nextLiveEventTime() {
    while (!events_.empty() && isCancelled(events_.front().cancelled)) {
      std::pop_heap(events_.begin(), events_.end(), laterEvent);
      Event dropped = std::move(events_.back());
      events_.pop_back();
    }
    if (events_.empty()) return std::nullopt;
    return events_.front().time;
  }

  std::vector<Event> takeEventsOf(uint64_t queueId) {
    auto mine = std::partition(events_.begin(), events_.end(),
                               [queueId](const Event& e) { return e.queueId != queueId; });
    std::vector<Event> taken(std::make_move_iterator(mine), std::make_move_iterator(events_.end()));
    events_.erase(mine, events_.end());
    std::make_heap(events_.begin(), events_.end(), laterEvent);
    return taken;
  }

  void eraseQueue(uint64_t id) {
    auto it = queues_.find(id);
    if (it == queues_.end()) return;
    std::shared_ptr<QueueCore> core = std::move(it->second);
    queues_.erase(it);
    core->fiber.reset();
  }

  void resume(QueueCore& core) {
    if (!core.fiber) core.fiber = std::make_unique<Fiber>(&core);
    current_ = &core;
    core.state = QueueState::running;
#if CORVENA_SIM_ASAN_FIBERS
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, core.fiber->stackBottom(), kFiberStackBytes);
#endif
#if CORVENA_SIM_TSAN_FIBERS
    executorTsanFiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(core.fiber->tsanFiber, 0);
#endif
    swapcontext(&executorContext_, &core.fiber->context);
#if CORVENA_SIM_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
    current_ = nullptr;
  }

  uint64_t now_;
  std::mt19937_64 rng_;
  const std::thread::id owner_;
  uint64_t lastQueueId_ = 0;
  uint64_t lastSequence_ = 0;
  std::map<uint64_t, std::shared_ptr<QueueCore>> queues_;  // by id: creation order
  std::vector<Event> events_;                              // min-heap by laterEvent
  QueueCore* current_ = nullptr;                           // the queue whose fiber runs
  ucontext_t executorContext_{};
  bool driving_ = false;
  bool shutDown_ = false;
#if CORVENA_SIM_ASAN_FIBERS
  const void* executorStackBottom_ = nullptr;
  size_t executorStackSize_ = 0;
#endif
#if CORVENA_SIM_TSAN_FIBERS
  void* executorTsanFiber_ = nullptr;  // the driving thread's own context
#endif
};

namespace {

void fiberMain(unsigned coreHigh, unsigned coreLow) {
  auto* core = reinterpret_cast<QueueCore*>((static_cast<uintptr_t>(coreHigh) << 32) | coreLow);
  SimExecutor& executor = *core->executor;
  executor.fiberStarted();
  for (;;) {
    try {
      executor.runNextTask(*core);
    } catch (const internal::TaskUnwind&) {
      // The runtime is being torn down; the task's frames are gone now.
    }
    core->state = QueueState::idle;
    executor.yieldToExecutor(*core);
  }
}

// Single-threaded, like its runtime.
class SimSerialQueue : public SerialQueue {
 public:
  SimSerialQueue(std::shared_ptr<SimExecutor> executor, std::shared_ptr<QueueCore> core)
      : executor_(std::move(executor)), core_(std::move(core)) {}

  ~SimSerialQueue() override {
    executor_->checkThread("~SerialQueue");
    executor_->closeQueue(core_);
  }

  const std::string& label() const override { return core_->label; }
  Qos qos() const override { return core_->qos; }

  void async(Task task) override {
    executor_->checkThread("SerialQueue::async");
    executor_->post(*core_, std::move(task), nullptr);
  }

  DelayedWork asyncAfter(Nanos delay, Task task) override {
    executor_->checkThread("SerialQueue::asyncAfter");
    return executor_->postAfter(core_, delay, std::move(task));
  }

  void sync(Task task) override {
    executor_->checkThread("SerialQueue::sync");
    if (isCurrent()) {
      internal::fatal("SerialQueue::sync onto \"" + core_->label +
                      "\" from one of its own tasks would deadlock");
    }
    assertNoNamedLockHeld("SerialQueue::sync");
    auto waiter = std::make_shared<Waiter>();
    executor_->post(
        *core_,
        [&task, waiter] {
          task();
          waiter->done = true;
        },
        nullptr);
    executor_->block(waiter, "SerialQueue::sync", executor_->driverPatience());
  }

  bool isCurrent() const override {
    executor_->checkThread("SerialQueue::isCurrent");
    return executor_->current() == core_.get();
  }

 private:
  std::shared_ptr<SimExecutor> executor_;
  std::shared_ptr<QueueCore> core_;
};

// Single-threaded, like its runtime. Waiters are woken in the order they started waiting.
class SimSemaphore : public Semaphore, public std::enable_shared_from_this<SimSemaphore> {
 public:
  SimSemaphore(std::shared_ptr<SimExecutor> executor, long initialCount)
      : executor_(std::move(executor)), count_(initialCount) {}

  void signal() override {
    executor_->checkThread("Semaphore::signal");
    if (waiters_.empty()) {
      ++count_;
      return;
    }
    Waiting first = std::move(waiters_.front());
    waiters_.pop_front();
    first.waiter->done = true;
    first.waiter->signalled = true;
    if (first.timeout) first.timeout->store(true);
  }

  bool wait(std::optional<Nanos> timeout) override {
    executor_->checkThread("Semaphore::wait");
    assertNoNamedLockHeld("Semaphore::wait");
    if (count_ > 0) {
      --count_;
      return true;
    }
    if (timeout && timeout->count() <= 0) return false;
    auto waiter = std::make_shared<Waiter>();
    CancelFlag timeoutCancelled;
    if (timeout) {
      timeoutCancelled = std::make_shared<std::atomic<bool>>(false);
      std::weak_ptr<SimSemaphore> self = weak_from_this();
      executor_->schedule(executor_->deadlineAfter(*timeout), 0, timeoutCancelled,
                          [self, waiter] { timeOut(self, waiter); });
    }
    waiters_.push_back({waiter, timeoutCancelled});
    executor_->block(waiter, "Semaphore::wait", timeout ? kNever : executor_->driverPatience());
    return waiter->signalled;
  }

 private:
  struct Waiting {
    std::shared_ptr<Waiter> waiter;
    CancelFlag timeout;
  };

  static void timeOut(const std::weak_ptr<SimSemaphore>& self,
                      const std::shared_ptr<Waiter>& waiter) {
    waiter->done = true;
    if (auto semaphore = self.lock()) {
      std::erase_if(semaphore->waiters_,
                    [&waiter](const Waiting& w) { return w.waiter == waiter; });
    }
  }

  std::shared_ptr<SimExecutor> executor_;
  long count_;
  std::deque<Waiting> waiters_;
};

}  // namespace

SimRuntime::SimRuntime(uint64_t seed, uint64_t startNanos)
    : executor_(std::make_shared<SimExecutor>(seed, startNanos)) {}

SimRuntime::~SimRuntime() {
  executor_->shutDown();
}

uint64_t SimRuntime::monotonicNanos() const {
  executor_->checkThread("Runtime::monotonicNanos");
  return executor_->now();
}

std::shared_ptr<SerialQueue> SimRuntime::makeSerialQueue(std::string label, Qos qos) {
  executor_->checkThread("Runtime::makeSerialQueue");
  return std::make_shared<SimSerialQueue>(executor_, executor_->addQueue(std::move(label), qos));
}

std::shared_ptr<Semaphore> SimRuntime::makeSemaphore(long initialCount) {
  executor_->checkThread("Runtime::makeSemaphore");
  if (initialCount < 0) internal::fatal("a semaphore cannot start with a negative count");
  return std::make_shared<SimSemaphore>(executor_, initialCount);
}

std::unique_ptr<RepeatingTimer> SimRuntime::makeRepeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                               Nanos period, Task handler) {
  executor_->checkThread("Runtime::makeRepeatingTimer");
  std::shared_ptr<SimExecutor> executor = executor_;
  auto now = [executor] { return executor->now(); };
  // Virtual time does not move while code runs, so a relative delay lands exactly on the grid.
  auto scheduleAt = [executor, queue = std::move(queue)](uint64_t deadlineNanos, Task task) {
    return queue->asyncAfter(Nanos(deadlineNanos - executor->now()), std::move(task));
  };
  return std::make_unique<internal::GridTimer>(std::move(now), std::move(scheduleAt), period,
                                               std::move(handler));
}

void SimRuntime::sleepFor(Nanos duration) {
  executor_->sleep(duration);
}

void SimRuntime::runUntilIdle(Nanos limit) {
  executor_->checkThread("SimRuntime::runUntilIdle");
  uint64_t deadline = executor_->deadlineAfter(limit);
  if (executor_->drive(nullptr, deadline) == SimExecutor::DriveEnd::deadline) {
    executor_->setNow(deadline);
  }
}

void SimRuntime::runFor(Nanos duration) {
  executor_->checkThread("SimRuntime::runFor");
  uint64_t deadline = executor_->deadlineAfter(duration);
  executor_->drive(nullptr, deadline);
  executor_->setNow(deadline);
}

bool SimRuntime::runUntil(const std::function<bool()>& done, Nanos limit) {
  executor_->checkThread("SimRuntime::runUntil");
  uint64_t deadline = executor_->deadlineAfter(limit);
  SimExecutor::DriveEnd end = executor_->drive(&done, deadline);
  if (end == SimExecutor::DriveEnd::deadline) executor_->setNow(deadline);
  return end == SimExecutor::DriveEnd::done;
}

bool SimRuntime::idle() const {
  executor_->checkThread("SimRuntime::idle");
  return executor_->idle();
}

}  // namespace corvena::runtime
