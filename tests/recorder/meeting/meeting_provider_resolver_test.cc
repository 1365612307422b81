/*
 * Pins how a process identity is resolved to a meeting provider, and the names and priorities
 * attached to the providers. The table holds one identity per row with the provider it must give,
 * or nullopt for none; reported() builds the identity and a single parameterized test resolves it.
 * The rows matter most where several clues disagree, because they fix which clue wins. The two
 * plain tests below cover choosing one provider out of several and the strings shown for them.
 */
#include "recorder/meeting/meeting_provider_resolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

using P = MeetingProvider;

// One row of the table. The name becomes part of the generated test name, so it must be unique and
// hold only letters, digits and underscores, or GoogleTest rejects the suite.
struct IdentityCase {
  std::string name;
  MeetingProcessIdentity identity;
  // nullopt is a real expectation here: the identity must match no provider.
  std::optional<MeetingProvider> expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// IdentityCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const IdentityCase& c, std::ostream* out) {
  *out << c.name;
}

// Keeps the rows short: a row names only the clues it is about, and the other lists stay empty.
// The executables start with the process itself and go on to its ancestors, as in chrome, chrome,
// slack, systemd.
MeetingProcessIdentity reported(std::string bundle, std::vector<std::string> related = {},
                                std::vector<std::string> executables = {}) {
  // The members are filled by position. The two lists have the same type here, so a change in
  // their order inside the struct could swap them without a compile error. The last member stays
  // nullopt in every row.
  return MeetingProcessIdentity{std::move(bundle), std::move(related), std::move(executables),
                                std::nullopt};
}

// Empty on purpose: the fixture only ties the parameter type to the suite, and no state passes
// from one row to the next.
class ResolverTable : public ::testing::TestWithParam<IdentityCase> {};

// Compares the whole optional, so a row that expects nullopt fails as soon as any provider is
// returned, and a row with a provider fails on nullopt.
TEST_P(ResolverTable, ResolvesTheIdentity) {
  const MeetingProviderResolver resolver;
  EXPECT_EQ(resolver.resolve(GetParam().identity), GetParam().expected);
}

// Rows come in pairs that mark a boundary, so read the neighbours before changing one. The
// reported bundle is not final: com.google.chrome with a related Teams bundle gives teams. The
// place of a clue counts too: snap:zoom-client among the related identifiers gives zoom, while
// zoom-client among the executables gives nothing. An unknown process takes the provider of its
// parent, as voice-notes under slack gives slack, but WeChatAppEx under wechat stays without one.
// The lambda at the end turns each row's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Identities, ResolverTable,
    ::testing::Values(
        // The rules in their order.
        IdentityCase{"ZoomHost", reported("us.zoom.xos"), P::zoom},
        IdentityCase{"ZoomHelperThroughFallback", reported("us.zoom.xos.helper"), P::zoom},
        IdentityCase{"HelperInsideTheSlackBundle",
                     reported("com.example.helper",
                              {"com.tinyspeck.slackmacgap.helper", "com.tinyspeck.slackmacgap"}),
                     P::slack},
        IdentityCase{"TeamsBeatsChrome", reported("com.google.chrome", {"com.microsoft.teams2"}),
                     P::teams},
        IdentityCase{"WeChatHost", reported("com.tencent.xinWeChat"), P::wechat},
        IdentityCase{"WeChatLowercaseIsNotWeChat", reported("com.tencent.xinwechat"), std::nullopt},
        IdentityCase{"WeChatOnlyWhenReported", reported("com.example", {"com.tencent.xinWeChat"}),
                     std::nullopt},
        IdentityCase{"DingTalkByExecutableAfterLowercasing",
                     reported("com.example.helper", {}, {"DingTalk Meeting Helper"}), P::dingTalk},
        IdentityCase{"DialpadByExecutable", reported("com.example", {}, {"Dialpad Meetings"}),
                     P::dialpad},
        IdentityCase{"RingCentralPrefix", reported("com.ringcentral.glip.helper"), P::ringCentral},
        IdentityCase{"LarkThroughRegex", reported("com.bytedance.macos.feishu.helper"), P::lark},
        IdentityCase{"LarkBeforeZoom", reported("us.zoom.xos", {"com.electron.lark"}), P::lark},
        IdentityCase{"SafariHostOfWebKitHelper",
                     reported("com.apple.WebKit.WebContent", {"com.apple.Safari"}), P::safari},
        IdentityCase{"WebKitHelperAlone", reported("com.apple.WebKit.WebContent"), std::nullopt},
        IdentityCase{"ChromeCanary", reported("com.google.Chrome.canary"), P::chrome},
        IdentityCase{"ChromeHelperThroughFallback", reported("com.google.chrome.helper"),
                     P::chrome},
        IdentityCase{"EdgeBeta", reported("com.microsoft.edgemac.beta"), P::edge},
        IdentityCase{"Arc", reported("company.thebrowser.browser"), P::arc},
        IdentityCase{"FirefoxDeveloperEdition", reported("org.mozilla.firefoxdeveloperedition"),
                     P::firefox},
        IdentityCase{"TencentMeeting", reported("com.tencent.meeting"), P::tencentMeeting},
        IdentityCase{"WebexHelperPrefix", reported("cisco-systems.spark.helper"), P::webex},
        IdentityCase{"Unknown", reported("org.example.recorder", {}, {"recorder"}), std::nullopt},
        // Linux: identities as the sound server and /proc give them.
        IdentityCase{"FlatpakZoom", reported("us.zoom.Zoom", {"us.zoom.Zoom"}, {"zoom", "bwrap"}),
                     P::zoom},
        IdentityCase{"ChromeAudioServiceChildOfTheBrowser",
                     reported("chrome", {}, {"chrome", "chrome", "systemd"}), P::chrome},
        IdentityCase{"ElectronStreamCalledChromiumInput", reported("slack", {}, {"slack", "slack"}),
                     P::slack},
        IdentityCase{"RenamedBinaryCountsByItsName", reported("zoom", {}, {"zoom", "bash"}),
                     P::zoom},
        IdentityCase{"RenamedZoomIsNotZoom", reported("meet-client", {}, {"meet-client", "bash"}),
                     std::nullopt},
        IdentityCase{"ChildOfZoomLauncher", reported("zoom", {}, {"zoom", "ZoomLauncher"}),
                     P::zoom},
        IdentityCase{"SnapZoom", reported("zoom", {"snap:zoom-client"}, {"zoom"}), P::zoom},
        IdentityCase{"SnapNameIsNotAnExecutable",
                     reported("recorder", {}, {"recorder", "zoom-client"}), std::nullopt},
        IdentityCase{"FlatpakTeamsForLinux",
                     reported("com.github.IsmaelMartinez.teams_for_linux",
                              {"com.github.IsmaelMartinez.teams_for_linux"}, {"teams-for-linux"}),
                     P::teams},
        IdentityCase{"FlatpakChromeThroughTheBundleRule",
                     reported("com.google.Chrome", {"com.google.Chrome"}), P::chrome},
        IdentityCase{"FlatpakFirefox", reported("org.mozilla.firefox", {"org.mozilla.firefox"}),
                     P::firefox},
        IdentityCase{"DingTalkExecutableLongerThanComm",
                     reported("com.alibabainc.dingtalk", {}, {"com.alibabainc.dingtalk"}),
                     P::dingTalk},
        IdentityCase{"WebexCollabHost", reported("CiscoCollabHost", {}, {"CiscoCollabHost"}),
                     P::webex},
        IdentityCase{"EdgeOnLinux", reported("msedge", {}, {"msedge"}), P::edge},
        IdentityCase{"NativeWeChatHost", reported("wechat", {}, {"wechat"}), P::wechat},
        IdentityCase{"FlatpakWeChatHost",
                     reported("com.tencent.WeChat", {"com.tencent.WeChat"}, {"wechat"}), P::wechat},
        IdentityCase{"WeChatChildIsNotTheHost",
                     reported("WeChatAppEx", {}, {"WeChatAppEx", "wechat"}), std::nullopt},
        // The nearest process of the chain that has an identity is the provider: a browser
        // started from a link in a chat application is the browser.
        IdentityCase{"ChromeStartedBySlackIsChrome",
                     reported("chrome", {}, {"chrome", "chrome", "slack", "systemd"}), P::chrome},
        IdentityCase{"FirefoxStartedByZoomIsFirefox", reported("firefox", {}, {"firefox", "zoom"}),
                     P::firefox},
        IdentityCase{"ZoomStartedByTheBrowserIsZoom", reported("zoom", {}, {"zoom", "chrome"}),
                     P::zoom},
        IdentityCase{"AnUnknownChildOfSlackIsSlack",
                     reported("voice-notes", {}, {"voice-notes", "slack"}), P::slack},
        IdentityCase{"TheProcessSandboxBeatsItsAncestors",
                     reported("us.zoom.Zoom", {"us.zoom.Zoom"}, {"slack"}), P::zoom},
        IdentityCase{"ASnapBeatsItsAncestors", reported("firefox", {"snap:firefox"}, {"slack"}),
                     P::firefox},
        // application.name is never part of an identity: a recorder that names itself
        // "ZOOM VoiceEngine" is still a recorder.
        IdentityCase{"ForgedApplicationNameIsIgnored",
                     reported("parecord", {}, {"parecord", "bash"}), std::nullopt}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// The order of the candidates must not matter: slack wins although zoom is listed first.
TEST(MeetingProvider, PreferredProviderBySmallestPriorityThenRawValue) {
  EXPECT_EQ(preferredProvider({P::zoom, P::slack}), P::slack);
  EXPECT_EQ(preferredProvider({P::chrome, P::safari}), P::chrome);
  // The winner stands last in the list, so an implementation that keeps the first candidate would
  // fail here.
  EXPECT_EQ(preferredProvider({P::firefox, P::safari, P::edge, P::arc}), P::arc);
  // The alphabet alone would put dialpad first, so wechat wins by its priority and the raw value
  // only settles ties.
  EXPECT_EQ(preferredProvider({P::dialpad, P::wechat}), P::wechat);
  // With no candidates there is no default provider to fall back on.
  EXPECT_EQ(preferredProvider({}), std::nullopt);
}

// The display name and the raw value are separate strings, and both are pinned exactly. The
// Chinese names are compared as they are encoded in this file, so a change of its encoding would
// break them.
TEST(MeetingProvider, NamesAreTheHostsStrings) {
  EXPECT_EQ(displayName(P::teams), "Microsoft Teams");
  EXPECT_EQ(displayName(P::lark), "飞书");
  EXPECT_EQ(displayName(P::tencentMeeting), "腾讯会议");
  EXPECT_EQ(rawValue(P::ringCentral), "ringCentral");
  // The number feeds the choice made by preferredProvider, so changing it can change which
  // provider wins.
  EXPECT_EQ(detectionPriority(P::dingTalk), 11);
}

}  // namespace
}  // namespace corvena::recorder
