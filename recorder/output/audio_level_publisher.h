#pragma once
// Turns the level of every committed block into at most one "audioLevel" event per 80 ms,
// emitted from its own queue so capture threads never serialise JSON. Bound to one microphone
// generation: levels of a replaced, paused or ended capture are never shown.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/common/event_sink.h"
#include "recorder/lock_ranks.h"
#include "recorder/output/wav_writer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace corvena::recorder {

// observe runs on capture threads, begin and invalidate on the control queue, drains on
// "recorder.audio-level". `lock_` guards every field below `queue_`.
class AudioLevelPublisher : public std::enable_shared_from_this<AudioLevelPublisher> {
 public:
  static constexpr uint64_t minimumIntervalNanos = 80'000'000;

  static std::shared_ptr<AudioLevelPublisher> create(runtime::Runtime& runtime, EventSink& events);

  void begin(uint64_t resourceGeneration);
  // Stops accepting; returns only after a drain that was about to emit has finished. Must not
  // be called on the publisher's queue.
  void invalidate();
  void observe(const AudioLevelMeasurement& measurement, uint64_t resourceGeneration);

 private:
  AudioLevelPublisher(runtime::Runtime& runtime, EventSink& events);
  void drain(uint64_t generation);

  struct Pending {
    uint64_t generation;
    double rms;
    double peak;
  };

  runtime::Runtime& runtime_;
  EventSink& events_;
  runtime::NamedLock lock_{"AudioLevelPublisher.lock", lockRank::audioLevelPublisher};
  const std::shared_ptr<runtime::SerialQueue> queue_;
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  uint64_t expectedResourceGeneration_ GUARDED_BY(lock_) = 0;
  bool enabled_ GUARDED_BY(lock_) = false;
  uint64_t nextAcceptedAt_ GUARDED_BY(lock_) = 0;
  std::optional<Pending> latest_ GUARDED_BY(lock_);
  std::optional<uint64_t> scheduledGeneration_ GUARDED_BY(lock_);
};

}  // namespace corvena::recorder
