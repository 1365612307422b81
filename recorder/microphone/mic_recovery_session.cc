// The session's steps of microphone rebuild and recovery. Rebuilds and the recovery write
// clock are not built yet: until then a changed device simply stops delivering, and each step
// is where the session calls in.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will stop the recovery write clock that keeps the file's time while the microphone is
// rebuilt (control queue).
void Recorder::stopMicRecoveryWriteClock() {}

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
