// The session's periodic reports: the heartbeat and the storage guard.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will start the heartbeat and the storage guard with the session's `timerGen`.
void Recorder::startHeartbeatAndStorageGuard() {}

}  // namespace corvena::recorder
