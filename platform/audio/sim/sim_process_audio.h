#pragma once
// Processes that use audio as a test scripts them: set the list, fail the list read, and
// notify listeners as the real platform would when a capture starts or anything else changes.

#include <map>
#include <optional>
#include <vector>

#include "platform/audio/lock_ranks.h"
#include "platform/audio/process_audio.h"
#include "platform/runtime/named_lock.h"

namespace corvena::audio::sim {

// Safe to call from any thread; lock_ guards every field; listeners run on their queues and
// never while it is held.
class SimProcessAudio final : public ProcessAudio {
 public:
  HardwareResult<std::vector<AudioProcess>> processes() override;
  std::optional<uint64_t> addChangeListener(
      std::shared_ptr<runtime::SerialQueue> queue,
      std::function<void(ProcessAudioChange)> onChange) override;
  void removeChangeListener(uint64_t token) override;

  // Replaces the list; listeners hear captureStarted when some process now runs input that
  // did not before, other when which processes run input or output changed otherwise, and
  // nothing when it did not (a volume or a device changed).
  void setProcesses(std::vector<AudioProcess> processes);
  // Non-zero: reading the list fails with this status.
  void setListStatus(int32_t status);
  size_t listenerCount() const;
  uint64_t reads() const;

 private:
  struct Listener {
    std::shared_ptr<runtime::SerialQueue> queue;
    std::function<void(ProcessAudioChange)> onChange;
  };

  mutable runtime::NamedLock lock_{"SimProcessAudio.lock", lockRank::simProcessAudio};
  std::vector<AudioProcess> processes_ GUARDED_BY(lock_);
  int32_t listStatus_ GUARDED_BY(lock_) = 0;
  std::map<uint64_t, Listener> listeners_ GUARDED_BY(lock_);
  uint64_t lastToken_ GUARDED_BY(lock_) = 0;
  uint64_t reads_ GUARDED_BY(lock_) = 0;
};

}  // namespace corvena::audio::sim
