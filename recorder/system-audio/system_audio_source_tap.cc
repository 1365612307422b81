// The system-audio source's taps: rebuilding a tap that failed or whose output the sound left
// (the gap to an output the sound moved to is bridged), building a tap on the attach worker,
// and what a tap reports back (a failed stage, a changed format or a lost device). Everything
// here runs on the control queue, except the build on the attach worker.

#include "recorder/system-audio/system_audio_source.h"

#include "common/event.h"
#include "platform/audio/audio_platform.h"
#include "recorder/common/event_sink.h"
#include "recorder/common/session_fence.h"

#include <unistd.h>

namespace corvena::recorder {

// ---- rebuild ----

void SystemAudioSource::rebuildSystemAudio(SystemTapLiveness after, bool outputMoved) {
  if (!systemAudioWanted() || !state_.activeSystemTap) return;
  if (after == SystemTapLiveness::deviceLost || after == SystemTapLiveness::streamFormatChanged) {
    state_.dataHealthRecoveryActive = false;
  }
  // The meeting detector holds the gap of a meeting whose audio followed the lost device.
  if (after == SystemTapLiveness::deviceLost && noteSystemAudioMigration_) {
    noteSystemAudioMigration_();
  }
  rebuildSystemAudio(
      std::string(after == SystemTapLiveness::healthy ? "callback_stalled"
                                                      : systemTapLivenessText(after)),
      outputMoved);
}

void SystemAudioSource::rebuildSystemAudio(const std::string& reason, bool outputMoved) {
  assertOnControlQueue();
  auto& sa = state_;
  if (!systemAudioWanted() || !sa.activeSystemTap) return;
  emitSystemHealth(SystemHealthPhase::repairStarted, reason, std::nullopt, std::nullopt);
  state_.systemAudioSignalState = SignalState::awaitingSignal;
  beginSystemAudioRecovery();

  auto lease = std::move(sa.activeSystemTap->lease);
  sa.activeSystemTap.reset();
  sa.systemAudioAttachedAt.reset();
  session_.setMeeting(false);
  // Sound that moved to another output is the same source: the gap to the new tap is bridged.
  if (outputMoved) {
    mixGate_->handOver(session_.currentFence());
  } else {
    mixGate_->invalidate(session_.currentFence());
  }
  sa.outputHandover = outputMoved;
  ++sa.attachGeneration;

  Event warn = makeEvent("warn");
  warn["message"] = "system audio " + reason + " \u2192 rebuilding tap and converter";
  session_.events().emit(warn);

  // The new attach waits until the old tap is gone.
  coordinator_->release(std::move(lease), postedBack([this, session = session_.currentFence()] {
                          assertOnControlQueue();
                          if (!systemAudioWanted() || session_.currentFence() != session ||
                              !state_.systemAudioRebuilding) {
                            return;
                          }
                          scheduleSystemAudioRecoveryRetry(0);
                        }));
}

// ---- the tap ----

std::shared_ptr<SystemTapResources> SystemAudioSource::buildSystemTap(
    const SystemAttachToken& token, const std::shared_ptr<SystemAttachCancellation>& cancellation) {
  runtime::assertOnQueue(*coordinator_->worker());
  return recorder::buildSystemTap(SystemTapBuildRequest{
      session_.runtime(), [&audio = session_.audio()] { return audio.makeSystemTap(); }, token,
      cancellation, mixGate_, static_cast<int64_t>(::getpid()), postedBack([this, token] {
        assertOnControlQueue();
        handleSystemTapFormatChange(token);
      }),
      postedBack([this, token](audio::SystemTapStage stage, int32_t status) {
        assertOnControlQueue();
        reportSystemTapFailure(token, stage, status);
      })});
}

void SystemAudioSource::reportSystemTapFailure(const SystemAttachToken& token,
                                               audio::SystemTapStage stage, int32_t status) {
  if (!session_.recording() || token.session != session_.currentFence() ||
      state_.pendingSystemAttach != token)
    return;
  emitSystemHealth(SystemHealthPhase::attachFailed, audio::systemTapStageName(stage), token,
                   status);
}

// A tap reports a change too when what it captured went away (its device or the sound server):
// the probe tells a lost device from a new format before the rebuild says which it was.
void SystemAudioSource::handleSystemTapFormatChange(const SystemAttachToken& token) {
  auto& sa = state_;
  if (!session_.recording() || !sa.activeSystemTap || sa.activeSystemTap->token != token) return;
  sa.sysDeadWarned = true;  // the heartbeat's probe need not warn about this tap again
  coordinator_->checkAlive(sa.activeSystemTap->lease,
                           postedBack([this, token](SystemTapLiveness liveness) {
                             assertOnControlQueue();
                             rebuildChangedSystemTap(token, liveness);
                           }));
}

void SystemAudioSource::rebuildChangedSystemTap(const SystemAttachToken& token,
                                                SystemTapLiveness liveness) {
  auto& sa = state_;
  if (!session_.recording() || !sa.activeSystemTap || sa.activeSystemTap->token != token) return;
  // A live tap that reports a change captures an output the sound has left (or one whose format
  // changed): the sound goes on elsewhere. A dead one lost its device.
  if (liveness == SystemTapLiveness::deviceLost) {
    rebuildSystemAudio(SystemTapLiveness::deviceLost);
  } else {
    rebuildSystemAudio(SystemTapLiveness::streamFormatChanged, true);
  }
}

}  // namespace corvena::recorder
