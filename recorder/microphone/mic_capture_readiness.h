#pragma once
// Proof that a start attempt's microphone really reaches the recording file: at least one
// committed frame and growth of the file beyond its size when the attempt began.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvena::recorder {

enum class MicCaptureReadinessResult { ready, writeFailed, timedOut, cancelled };

// Shared by the control queue (which waits) and the tap's audio thread (which observes);
// `lock_` guards every field but the semaphore.
class MicCaptureReadiness {
 public:
  MicCaptureReadiness(runtime::Runtime& runtime, uint32_t initialWriterBytes);

  // Counts committed frames and the file's byte count; true once the attempt is ready.
  bool observe(int64_t frameCount, uint32_t writerBytes);
  void failWrite();
  bool canAcceptFrame();
  MicCaptureReadinessResult resolveTimeout();
  // Waits in slices of at most 50 ms until decided, the timeout passes (timedOut, not stored)
  // or `shouldContinue` fails (cancelled).
  MicCaptureReadinessResult waitUntilReady(int64_t timeoutMs,
                                           const std::function<bool()>& shouldContinue);
  std::optional<MicCaptureReadinessResult> result();

 private:
  runtime::Runtime& runtime_;
  const std::shared_ptr<runtime::Semaphore> readySignal_;
  runtime::NamedLock lock_{"MicCaptureReadiness.lock", lockRank::micCaptureReadiness};
  const uint32_t initialWriterBytes_;
  uint64_t micFrames_ GUARDED_BY(lock_) = 0;
  uint32_t writerBytes_ GUARDED_BY(lock_);
  std::optional<MicCaptureReadinessResult> result_ GUARDED_BY(lock_);
};

}  // namespace corvena::recorder
