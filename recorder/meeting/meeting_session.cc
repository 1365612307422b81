// The session's steps of meeting end and route migration.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Will tell the meeting detector that system audio moved when its device was lost (control
// queue).
void Recorder::noteSystemAudioDeviceLostForMeeting() {}

}  // namespace corvena::recorder
