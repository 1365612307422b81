// The session's steps of meeting end and route migration.

#include "recorder/control/recorder.h"

namespace corvena::recorder {

// Tells the meeting detector that system audio moved when its device was lost (control queue).
void Recorder::noteSystemAudioDeviceLostForMeeting() {
  if (env_.noteSafariSystemAudioMigration) env_.noteSafariSystemAudioMigration();
}

}  // namespace corvena::recorder
