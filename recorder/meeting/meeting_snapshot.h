#pragma once
// One sampling of which processes run audio, as the meeting detector's parts read it.

#include "recorder/meeting/meeting_provider_resolver.h"
#include "recorder/microphone/device_route_state.h"

#include <set>
#include <string>
#include <vector>

namespace corvena::recorder {

// Value type.
struct MeetingAudioSnapshot {
  // The identifiers of the processes that capture audio.
  std::set<std::string> micUsers;
  // The providers of the processes that play audio.
  std::set<MeetingProvider> outputProviders;
  // The identities of the processes that capture audio, in process-list order.
  std::vector<MeetingProcessIdentity> identities;
  bool recordingActive = false;
  // Every read succeeded.
  bool enumerationComplete = false;
  // The process list was read and held no process.
  bool formalEmpty = false;
  // Why it is incomplete: the first failed read's reason, as the health reports name it.
  std::string incompleteReason;
  RecorderDeviceRouteState::Snapshot route;
};

}  // namespace corvena::recorder
