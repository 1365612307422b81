/*
 * Runs two self-renewing timers on the control queue while a session records. One compares the
 * file's size from tick to tick and acts on the verdict by warning or rebuilding the microphone
 * engine; the other measures free space and ends the session when it runs low. Each run arms its
 * successor as its last step, and both the run and the arming check the recording flag, so a chain
 * dies out once recording ends.
 */
#include "recorder/control/session_checks.h"

#include "common/event.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/session_context.h"
#include "recorder/control/heartbeat_tick.h"
#include "recorder/health/source_health_monitor.h"
#include "recorder/microphone/microphone_session.h"
#include "recorder/microphone/microphone_source.h"
#include "recorder/system-audio/system_audio_source.h"

#include <filesystem>
#include <utility>

namespace corvena::recorder {

SessionChecks::SessionChecks(SessionContext& session, MicrophoneSession& files,
                             MicrophoneSource& microphone, SystemAudioSource& systemAudio,
                             SourceHealthMonitor& health, std::function<void()> stopForLowStorage)
    : session_(session),
      files_(files),
      microphone_(microphone),
      systemAudio_(systemAudio),
      health_(health),
      stopForLowStorage_(std::move(stopForLowStorage)),
      controlQueue_(*session.controlQueue()) {}

// Call it after the session is marked as recording; otherwise both schedule methods return without
// arming a tick and no check ever runs.
void SessionChecks::start() {
  runtime::assertOnQueue(controlQueue_);
  scheduleStorageGuard();

  microphone_.resetMicRepairForSession();
  health_.startSourceHealth();

  heartbeat_ = HeartbeatState{};
  const auto writer = files_.writer();
  // The baseline is the size at the start, so the first tick has a real size to compare with.
  heartbeat_.lastSeenBytes = writer ? writer->dataByteCount() : 0;
  systemAudio_.resetSystemHealthForSession();

  health_.scheduleSystemHealth();
  scheduleHeartbeat();
}

void SessionChecks::stop() {
  runtime::assertOnQueue(controlQueue_);
  heartbeatTick_.cancel();
  storageGuardTick_.cancel();
}

void SessionChecks::scheduleHeartbeat() {
  runtime::assertOnQueue(controlQueue_);
  // Cancelling first keeps one pending tick at most, even if scheduling is asked for twice.
  heartbeatTick_.cancel();
  if (!session_.recording()) return;
  // The tick captures a plain this, so it locks the owner first and holds it until the run is
  // over. If the owner is gone, the tick does nothing.
  heartbeatTick_ =
      controlQueue_.asyncAfter(std::chrono::milliseconds(HeartbeatState::heartbeatIntervalMs),
                               [alive = session_.lifetime(), this] {
                                 if (const auto owner = alive.lock()) runHeartbeat();
                               });
}

void SessionChecks::runHeartbeat() {
  runtime::assertOnQueue(controlQueue_);
  if (!session_.recording()) return;
  const auto writer = files_.writer();
  const uint32_t bytes = writer ? writer->dataByteCount() : 0;

  systemAudio_.checkSystemLiveness();

  // A paused session or an inactive microphone gives the file no reason to grow, so such ticks are
  // marked as not counting. The system liveness check above runs regardless.
  const bool counting = !session_.paused() && microphone_.micCaptureActive();
  const auto verdict = tickHeartbeat(heartbeat_, bytes, counting, microphone_.externalMicSource());
  if (verdict.warnStalled) {
    Event warn = makeEvent("warn");
    warn["code"] = "audio_stalled";
    warn["message"] = "audio capture appears stalled \u2014 check your microphone/input device";
    session_.events().emit(warn);
  }
  if (verdict.rebuildMicrophone) microphone_.rebuildMicEngine(microphone_.currentMicGeneration());
  // Comes last so that, if a step above ended the recording, the flag is already false and no tick
  // is armed.
  scheduleHeartbeat();
}

void SessionChecks::scheduleStorageGuard() {
  runtime::assertOnQueue(controlQueue_);
  storageGuardTick_.cancel();
  if (!session_.recording()) return;
  storageGuardTick_ =
      controlQueue_.asyncAfter(std::chrono::milliseconds(HeartbeatState::storageGuardIntervalMs),
                               [alive = session_.lifetime(), this] {
                                 if (const auto owner = alive.lock()) runStorageGuard();
                               });
}

// Runs while paused too: a paused session still holds its file open.
void SessionChecks::runStorageGuard() {
  runtime::assertOnQueue(controlQueue_);
  if (!session_.recording()) return;
  // The volume the recording is written to is the one that must not fill up.
  const auto writer = files_.writer();
  // A path such as audio/take.wav gives audio. A bare take.wav, or no writer, gives an empty
  // string, and the working directory is measured instead.
  const std::string directory =
      writer ? std::filesystem::path(writer->path()).parent_path().string() : std::string();
  const auto freeBytes = session_.audio().freeStorageBytes(directory.empty() ? "." : directory);
  // An unknown amount of free space does not end a recording, and exactly the minimum still counts
  // as enough.
  if (!freeBytes || *freeBytes >= HeartbeatState::minimumFreeBytes) {
    scheduleStorageGuard();
    return;
  }
  // No tick is armed on this path, so the stop is requested once.
  stopForLowStorage_();
}

}  // namespace corvena::recorder
