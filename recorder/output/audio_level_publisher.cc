/*
 * Passes levels from capture threads to a serial queue through a single slot that holds just the
 * newest value. observe fills the slot and schedules a drain unless one is already pending for the
 * current generation; drain empties the slot and emits with the lock released. begin and
 * invalidate raise the generation, so a drain that starts afterwards for an older one emits
 * nothing.
 */
#include "recorder/output/audio_level_publisher.h"

#include <mutex>

namespace corvena::recorder {

std::shared_ptr<AudioLevelPublisher> AudioLevelPublisher::create(runtime::Runtime& runtime,
                                                                 EventSink& events) {
  return std::shared_ptr<AudioLevelPublisher>(new AudioLevelPublisher(runtime, events));
}

AudioLevelPublisher::AudioLevelPublisher(runtime::Runtime& runtime, EventSink& events)
    : runtime_(runtime),
      events_(events),
      queue_(runtime.makeSerialQueue("recorder.audio-level", runtime::Qos::utility)) {}

void AudioLevelPublisher::begin(uint64_t resourceGeneration) {
  runtime::NamedLockGuard guard(lock_);
  ++generation_;
  expectedResourceGeneration_ = resourceGeneration;
  enabled_ = true;
  nextAcceptedAt_ = 0;
  latest_.reset();
}

void AudioLevelPublisher::invalidate() {
  {
    runtime::NamedLockGuard guard(lock_);
    ++generation_;
    enabled_ = false;
    nextAcceptedAt_ = 0;
    latest_.reset();
  }
  // The empty task returns once the drains queued before it have run. The lock is released first
  // because a running drain has to take it again to finish.
  queue_->sync([] {});
}

void AudioLevelPublisher::observe(const AudioLevelMeasurement& measurement,
                                  uint64_t resourceGeneration) {
  const uint64_t now = runtime_.monotonicNanos();
  uint64_t drainGeneration = 0;
  {
    runtime::NamedLockGuard guard(lock_);
    if (!enabled_ || resourceGeneration != expectedResourceGeneration_ || now < nextAcceptedAt_) {
      return;
    }
    // A block accepted at 1,000 ms moves the next acceptance to 1,080 ms; one at 1,079 ms is
    // dropped, not kept for later.
    nextAcceptedAt_ = now + minimumIntervalNanos;
    latest_ = Pending{generation_, measurement.rms, measurement.peak};
    if (scheduledGeneration_ == generation_) return;  // the scheduled drain takes the new value
    scheduledGeneration_ = generation_;
    drainGeneration = generation_;
  }
  queue_->async([weak = weak_from_this(), drainGeneration] {
    if (auto self = weak.lock()) self->drain(drainGeneration);
  });
}

void AudioLevelPublisher::drain(uint64_t generation) {
  runtime::NamedLockGuard guard(lock_);
  while (enabled_ && generation_ == generation && latest_ && latest_->generation == generation) {
    Event level = makeEvent("audioLevel");
    level["rms"] = latest_->rms;
    level["peak"] = latest_->peak;
    latest_.reset();
    // A level stored during the emit schedules no drain of its own, so the loop must look at the
    // slot again.
    guard.unlock();
    events_.emit(level);
    guard.lock();
  }
  // Another generation may have scheduled its own drain by now, and its mark must stay.
  if (scheduledGeneration_ == generation) scheduledGeneration_.reset();
}

}  // namespace corvena::recorder
