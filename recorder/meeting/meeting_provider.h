#pragma once
// The meeting applications the detector knows, with the name the host shows and the priority
// that decides between several found at once (smaller wins).

#include <optional>
#include <set>
#include <string_view>

namespace corvena::recorder {

enum class MeetingProvider {
  lark,
  zoom,
  tencentMeeting,
  wechat,
  slack,
  teams,
  webex,
  ringCentral,
  dialpad,
  dingTalk,
  safari,
  chrome,
  edge,
  arc,
  firefox,
};

std::string_view rawValue(MeetingProvider provider);
std::string_view displayName(MeetingProvider provider);
int detectionPriority(MeetingProvider provider);

// The provider with the smallest priority; among equal priorities the one whose raw value sorts
// first. Nothing for an empty set.
std::optional<MeetingProvider> preferredProvider(const std::set<MeetingProvider>& providers);

}  // namespace corvena::recorder
