/*
 * Decides once whether an attempt's audio has reached the file, and lets another thread wait for
 * the answer. The first stored result wins: observe, failWrite and resolveTimeout leave an
 * existing one as it is. The semaphore only wakes the waiter, which then reads the result under
 * the lock.
 */
#include "recorder/microphone/mic_capture_readiness.h"

#include <algorithm>
#include <mutex>

namespace corvena::recorder {

MicCaptureReadiness::MicCaptureReadiness(runtime::Runtime& runtime, uint32_t initialWriterBytes)
    : runtime_(runtime),
      readySignal_(runtime.makeSemaphore(0)),
      initialWriterBytes_(initialWriterBytes),
      writerBytes_(initialWriterBytes) {}

bool MicCaptureReadiness::observe(int64_t frameCount, uint32_t writerBytes) {
  {
    runtime::NamedLockGuard guard(lock_);
    if (result_) return *result_ == MicCaptureReadinessResult::ready;
    micFrames_ += static_cast<uint64_t>(std::max<int64_t>(frameCount, 0));
    writerBytes_ = std::max(writerBytes_, writerBytes);
    // Both proofs are needed: starting from 44 bytes, 160 frames reported with a count of 44 leave
    // the attempt undecided.
    if (micFrames_ == 0 || initialWriterBytes_ >= writerBytes_) return false;
    result_ = MicCaptureReadinessResult::ready;
  }
  readySignal_->signal();
  return true;
}

void MicCaptureReadiness::failWrite() {
  {
    runtime::NamedLockGuard guard(lock_);
    if (result_) return;
    result_ = MicCaptureReadinessResult::writeFailed;
  }
  readySignal_->signal();
}

bool MicCaptureReadiness::canAcceptFrame() {
  runtime::NamedLockGuard guard(lock_);
  return !result_;
}

MicCaptureReadinessResult MicCaptureReadiness::resolveTimeout() {
  runtime::NamedLockGuard guard(lock_);
  // A result that came in just before the timeout is kept, so callers must go by the returned
  // value.
  if (!result_) result_ = MicCaptureReadinessResult::timedOut;
  return *result_;
}

std::optional<MicCaptureReadinessResult> MicCaptureReadiness::result() {
  runtime::NamedLockGuard guard(lock_);
  return result_;
}

MicCaptureReadinessResult MicCaptureReadiness::waitUntilReady(
    int64_t timeoutMs, const std::function<bool()>& shouldContinue) {
  constexpr uint64_t kMs = 1'000'000;
  const uint64_t deadline =
      runtime_.monotonicNanos() + static_cast<uint64_t>(std::max<int64_t>(timeoutMs, 0)) * kMs;
  while (shouldContinue()) {
    if (const auto decided = result()) return *decided;
    const uint64_t now = runtime_.monotonicNanos();
    if (now >= deadline) return MicCaptureReadinessResult::timedOut;
    // Short slices let shouldContinue be asked again: 120 ms left is waited as 50, 50 and 20 ms.
    // The 1 ms floor can overrun the deadline slightly.
    const uint64_t slice = std::clamp<uint64_t>(deadline - now, kMs, 50 * kMs);
    readySignal_->wait(std::chrono::nanoseconds(slice));
  }
  return MicCaptureReadinessResult::cancelled;
}

}  // namespace corvena::recorder
