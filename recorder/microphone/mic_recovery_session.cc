// The session's steps of microphone rebuild and recovery. Rebuilds are not built yet: until
// then a changed device simply stops delivering, and each step is where the session calls in.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will take an active microphone into recovery when `expectedGeneration` is still current
// (control queue).
void Recorder::rebuildMicEngine(uint64_t) { assertOnControlQueue(); }

// Keeps the file's timeline running with silence (and the system audio of each span) while the
// microphone is not active; a write failure ends the session as a failed microphone write does.
void Recorder::startMicRecoveryWriteClock() {
  assertOnControlQueue();
  resetSourceAudioHealth();
  if (!session_.recording || session_.paused || !session_.writer ||
      mic_.captureDeviceState == CaptureDeviceState::active) {
    return;
  }
  const SessionFence session = currentFence();
  const std::weak_ptr<Recorder> weak = weak_from_this();
  const std::weak_ptr<WavWriter> failingWriter = session_.writer;
  mic_.recoveryWriteClock->start(
      session, session_.writer, *systemAudio_.mixGate,
      [weak, session](int64_t frames, bool hadSignal) {
        if (const auto self = weak.lock()) self->observeWriteClockSystemCommit(session, frames, hadSignal);
      },
      [weak, failingWriter, queue = env_.controlQueue] {
        queue->async([weak, failingWriter] {
          const auto self = weak.lock();
          if (!self || !self->session_.recording || self->session_.writer != failingWriter.lock()) return;
          Event warn = makeEvent("warn");
          warn["code"] = "write_failed";
          warn["message"] = "recording file write failed \u2014 saved audio has been finalized";
          self->env_.events.emit(warn);
          self->stop("write_failed");
        });
      });
}

void Recorder::stopMicRecoveryWriteClock() { mic_.recoveryWriteClock->stop(); }

// Will claim the recovery write clock for a tap's frames while its readiness is pending (the
// engine's audio thread).
void Recorder::claimMicRecoveryWriteClock() {}

// Will reset the rebuild fields when the engine is replaced for a new session (control queue).
void Recorder::resetMicRebuildState() {}

// Will restart the rebuild of a recovering or failed microphone when the session resumes
// (control queue).
void Recorder::resumeMicRecovery() {}

// Will let a pending data repair pass the repair admission gate before the engine starts
// (control queue).
void Recorder::admitPendingMicRepair() {}

// Will rebuild (or restart the recovery of) the microphone on a new default input (control
// queue).
void Recorder::rebuildMicForNewDefaultInput() {}

// Will rebuild the microphone after its engine's configuration changed, clearing a pending
// data repair while active (control queue).
void Recorder::rebuildMicAfterConfigurationChange() {}

}  // namespace corvena::recorder
