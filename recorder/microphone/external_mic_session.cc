// The host-supplied microphone: the "external" start and the repair cycle of its audio
// intake. Not built yet: an external start is ignored like any start that cannot proceed.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will start a session that records the blocks the host sends (control queue).
void Recorder::startExternalMic(const std::string&, const std::function<bool()>&) {
  assertOnControlQueue();
}

// Will begin a repair of the host's microphone under the repair budget (control queue).
void Recorder::beginExternalMicRecovery() { assertOnControlQueue(); }

}  // namespace corvena::recorder
