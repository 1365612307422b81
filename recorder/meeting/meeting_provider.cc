/*
 * Answers questions about a provider from one constant table and picks a single provider when
 * several were detected. The three accessors read a row through factsOf, and preferredProvider
 * compares candidates through those accessors, so editing a priority or raw value in the table
 * also changes which provider is preferred.
 */
#include "recorder/meeting/meeting_provider.h"

#include <array>

namespace corvena::recorder {

namespace {

struct ProviderFacts {
  MeetingProvider provider;
  std::string_view raw;
  std::string_view display;
  int priority;
};

// The rows must stay in the order of the enumerators, because factsOf uses the enum value as the
// index: tencentMeeting has value 2 and reads the third row. The priorities follow no such order.
constexpr std::array<ProviderFacts, 15> kProviders{{
    {MeetingProvider::lark, "lark", "飞书", 0},
    {MeetingProvider::zoom, "zoom", "Zoom", 6},
    {MeetingProvider::tencentMeeting, "tencentMeeting", "腾讯会议", 5},
    {MeetingProvider::wechat, "wechat", "WeChat", 7},
    {MeetingProvider::slack, "slack", "Slack", 1},
    {MeetingProvider::teams, "teams", "Microsoft Teams", 2},
    {MeetingProvider::webex, "webex", "Webex", 3},
    {MeetingProvider::ringCentral, "ringCentral", "RingCentral", 4},
    {MeetingProvider::dialpad, "dialpad", "Dialpad", 8},
    {MeetingProvider::dingTalk, "dingTalk", "DingTalk", 11},
    {MeetingProvider::safari, "safari", "Safari", 12},
    {MeetingProvider::chrome, "chrome", "Google Chrome", 12},
    {MeetingProvider::edge, "edge", "Microsoft Edge", 12},
    {MeetingProvider::arc, "arc", "Arc", 12},
    {MeetingProvider::firefox, "firefox", "Firefox", 12},
}};

const ProviderFacts& factsOf(MeetingProvider provider) {
  return kProviders[static_cast<size_t>(provider)];
}

}  // namespace

std::string_view rawValue(MeetingProvider provider) {
  return factsOf(provider).raw;
}
std::string_view displayName(MeetingProvider provider) {
  return factsOf(provider).display;
}
int detectionPriority(MeetingProvider provider) {
  return factsOf(provider).priority;
}

std::optional<MeetingProvider> preferredProvider(const std::set<MeetingProvider>& providers) {
  std::optional<MeetingProvider> best;
  for (const MeetingProvider candidate : providers) {
    // For Safari and Chrome, both at 12, the set yields Safari first, then Chrome replaces it
    // because "chrome" sorts before "safari".
    if (!best || detectionPriority(candidate) < detectionPriority(*best) ||
        (detectionPriority(candidate) == detectionPriority(*best) &&
         rawValue(candidate) < rawValue(*best))) {
      best = candidate;
    }
  }
  return best;
}

}  // namespace corvena::recorder
