#pragma once
// How meeting applications show themselves on Linux, beside the rules that recognise them by
// their application identifiers: the ids of their sandboxed packages and the names of their
// executables. A new identity is one line of the table.

#include "recorder/meeting/meeting_provider.h"

#include <array>
#include <string_view>

namespace corvena::recorder {

enum class LinuxIdentityKind {
  // A Flatpak application id, as the sound server checked it (compared without case).
  flatpakApp,
  // A snap name (compared without case).
  snap,
  // The file name of the executable of the process or of one of its ancestors (without case).
  executable,
};

struct LinuxMeetingIdentity {
  MeetingProvider provider;
  LinuxIdentityKind kind;
  std::string_view value;
};

// How a snap name appears among a process's related identifiers; kept apart from
// reverse-domain application ids so that no bundle rule can match it.
inline constexpr std::string_view kSnapIdentifierPrefix = "snap:";

inline constexpr auto kLinuxMeetingIdentities = std::to_array<LinuxMeetingIdentity>({
    {MeetingProvider::lark, LinuxIdentityKind::executable, "feishu"},
    {MeetingProvider::lark, LinuxIdentityKind::executable, "lark"},
    {MeetingProvider::lark, LinuxIdentityKind::executable, "bytedance-feishu"},
    {MeetingProvider::lark, LinuxIdentityKind::executable, "bytedance-lark"},
    {MeetingProvider::zoom, LinuxIdentityKind::flatpakApp, "us.zoom.Zoom"},
    {MeetingProvider::zoom, LinuxIdentityKind::snap, "zoom-client"},
    {MeetingProvider::zoom, LinuxIdentityKind::executable, "zoom"},
    {MeetingProvider::tencentMeeting, LinuxIdentityKind::flatpakApp, "com.tencent.wemeet"},
    {MeetingProvider::tencentMeeting, LinuxIdentityKind::executable, "wemeetapp"},
    {MeetingProvider::slack, LinuxIdentityKind::flatpakApp, "com.slack.Slack"},
    {MeetingProvider::slack, LinuxIdentityKind::snap, "slack"},
    {MeetingProvider::slack, LinuxIdentityKind::executable, "slack"},
    {MeetingProvider::teams, LinuxIdentityKind::flatpakApp,
     "com.github.IsmaelMartinez.teams_for_linux"},
    {MeetingProvider::teams, LinuxIdentityKind::flatpakApp, "com.microsoft.Teams"},
    {MeetingProvider::teams, LinuxIdentityKind::snap, "teams-for-linux"},
    {MeetingProvider::teams, LinuxIdentityKind::executable, "teams-for-linux"},
    {MeetingProvider::teams, LinuxIdentityKind::executable, "teams"},
    {MeetingProvider::teams, LinuxIdentityKind::executable, "teams-insiders"},
    {MeetingProvider::webex, LinuxIdentityKind::executable, "CiscoCollabHost"},
    {MeetingProvider::ringCentral, LinuxIdentityKind::snap, "ringcentral-embeddable-voice"},
    {MeetingProvider::ringCentral, LinuxIdentityKind::snap, "ringcentral-community-app"},
    {MeetingProvider::dingTalk, LinuxIdentityKind::flatpakApp, "com.dingtalk.DingTalk"},
    {MeetingProvider::dingTalk, LinuxIdentityKind::executable, "com.alibabainc.dingtalk"},
    {MeetingProvider::chrome, LinuxIdentityKind::flatpakApp, "com.google.Chrome"},
    {MeetingProvider::chrome, LinuxIdentityKind::executable, "chrome"},
    {MeetingProvider::edge, LinuxIdentityKind::flatpakApp, "com.microsoft.Edge"},
    {MeetingProvider::edge, LinuxIdentityKind::executable, "msedge"},
    {MeetingProvider::firefox, LinuxIdentityKind::flatpakApp, "org.mozilla.firefox"},
    {MeetingProvider::firefox, LinuxIdentityKind::snap, "firefox"},
    {MeetingProvider::firefox, LinuxIdentityKind::executable, "firefox"},
    {MeetingProvider::firefox, LinuxIdentityKind::executable, "firefox-esr"},
});

// WeChat is never found through the table above: only its host process counts, and it is
// recognised by the identity the platform reports for that process (compared with case).
inline constexpr auto kLinuxWeChatHostIdentities = std::to_array<std::string_view>({
    "wechat",              // the native client's executable
    "com.tencent.WeChat",  // its Flatpak application id
});

}  // namespace corvena::recorder
