/*
 * Maps each capture device state to its fixed text; a value that matches no case falls through to
 * "active".
 */
#include "recorder/microphone/microphone_state.h"

namespace corvena::recorder {

const char* captureDeviceStateText(CaptureDeviceState state) {
  switch (state) {
    case CaptureDeviceState::active: return "active";
    case CaptureDeviceState::recoveringDevice: return "recovering_device";
    case CaptureDeviceState::recoveryFailed: return "capture_recovery_failed";
  }
  return "active";
}

}  // namespace corvena::recorder
