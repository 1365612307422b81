// The session's periodic checks: the heartbeat every 4 s (a file that stopped growing, the
// system tap's liveness) and the storage guard every 15 s (ending the session before the disk
// fills). Each check keeps the handle of its pending tick; the session's end cancels them, and a
// tick that ended the session schedules no other.

#include "recorder/control/heartbeat_tick.h"
#include "recorder/control/recorder.h"

#include <filesystem>
#include <mutex>

namespace corvena::recorder {

void Recorder::startHeartbeatAndStorageGuard() {
  assertOnControlQueue();
  scheduleStorageGuard();

  microphone_.resetMicRepairForSession();
  health_.startSourceHealth();

  heartbeat_ = HeartbeatState{};
  heartbeat_.lastSeenBytes = session_.writer ? session_.writer->dataByteCount() : 0;
  systemAudio_.resetSystemHealthForSession();

  health_.scheduleSystemHealth();
  scheduleHeartbeat();
}

void Recorder::scheduleHeartbeat() {
  session_.heartbeatTick.cancel();
  if (!session_.recording) return;
  session_.heartbeatTick = env_.controlQueue->asyncAfter(
      std::chrono::milliseconds(HeartbeatState::heartbeatIntervalMs), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->runHeartbeat();
      });
}

void Recorder::runHeartbeat() {
  assertOnControlQueue();
  if (!session_.recording) return;
  const uint32_t bytes = session_.writer ? session_.writer->dataByteCount() : 0;

  systemAudio_.checkSystemLiveness();

  const bool counting = !session_.paused && microphone_.micCaptureActive();
  const auto verdict = tickHeartbeat(heartbeat_, bytes, counting, microphone_.externalMicSource());
  if (verdict.warnStalled) {
    Event warn = makeEvent("warn");
    warn["code"] = "audio_stalled";
    warn["message"] = "audio capture appears stalled \u2014 check your microphone/input device";
    env_.events.emit(warn);
  }
  if (verdict.rebuildMicrophone) microphone_.rebuildMicEngine(microphone_.currentMicGeneration());
  scheduleHeartbeat();
}

void Recorder::scheduleStorageGuard() {
  session_.storageGuardTick.cancel();
  if (!session_.recording) return;
  session_.storageGuardTick = env_.controlQueue->asyncAfter(
      std::chrono::milliseconds(HeartbeatState::storageGuardIntervalMs), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->runStorageGuard();
      });
}

// Runs while paused too: a paused session still holds its file open.
void Recorder::runStorageGuard() {
  assertOnControlQueue();
  if (!session_.recording) return;
  // The volume the recording is written to is the one that must not fill up.
  const std::string directory =
      session_.writer ? std::filesystem::path(session_.writer->path()).parent_path().string()
                      : std::string();
  const auto freeBytes = env_.audio.freeStorageBytes(directory.empty() ? "." : directory);
  if (!freeBytes || *freeBytes >= HeartbeatState::minimumFreeBytes) {
    scheduleStorageGuard();
    return;
  }
  stop("low_storage");
}

}  // namespace corvena::recorder
