#pragma once
// The meeting detector's serial queue "meeting.detect". The detector's parts share it: their
// state is confined to it (each part asserts it on entry, since the compiler cannot see which
// queue a task runs on), and the work they post or delay runs only while the detector exists.

#include "platform/runtime/runtime.h"

#include <functional>
#include <memory>
#include <utility>

namespace corvena::recorder {

class MeetingQueue {
 public:
  explicit MeetingQueue(std::shared_ptr<runtime::SerialQueue> queue) : queue_(std::move(queue)) {}

  // The object whose life bounds every task posted through this queue (the detector); set
  // once, before anything is posted.
  void bindOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  const std::weak_ptr<const void>& owner() const { return owner_; }

  void assertOn() const { runtime::assertOnQueue(*queue_); }

  // `task`, made to do nothing once the owner is gone and to keep it alive while it runs.
  runtime::Task guarded(runtime::Task task) const {
    return [owner = owner_, task = std::move(task)] {
      if (const auto alive = owner.lock()) task();
    };
  }
  void post(runtime::Task task) const { queue_->async(guarded(std::move(task))); }
  runtime::DelayedWork after(runtime::Nanos delay, runtime::Task task) const {
    return queue_->asyncAfter(delay, guarded(std::move(task)));
  }
  // Runs `task` on the queue and waits for it; never from the queue itself.
  void sync(runtime::Task task) const { queue_->sync(std::move(task)); }

  const std::shared_ptr<runtime::SerialQueue>& serialQueue() const { return queue_; }

 private:
  const std::shared_ptr<runtime::SerialQueue> queue_;
  std::weak_ptr<const void> owner_;
};

}  // namespace corvena::recorder
