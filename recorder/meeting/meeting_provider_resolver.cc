/*
 * Matches a process identity against provider rules, where the first match wins. The constructor
 * compiles the regular expressions once; resolve then tests the raw reported identifier for
 * WeChat, gathers lowercased identifiers and executable names into two sets, and goes through the
 * fixed rules, the Linux table and finally the regex fallback. The order of these checks is part
 * of the behaviour: moving one can change the provider of a process that carries identifiers of
 * several applications.
 */
#include "recorder/meeting/meeting_provider_resolver.h"

#include "recorder/meeting/linux_meeting_identities.h"

#include <algorithm>
#include <initializer_list>

namespace corvena::recorder {

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a non-ASCII byte could become as a plain char.
std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Some candidate equals the identifier or starts with it followed by a dot.
bool hasExactOrPrefix(const std::set<std::string>& candidates,
                      std::initializer_list<std::string_view> identifiers) {
  for (const std::string& candidate : candidates) {
    for (const std::string_view identifier : identifiers) {
      if (candidate == identifier) return true;
      // The dot keeps longer names apart: "com.microsoft.teams.helper" matches
      // "com.microsoft.teams", but "com.microsoft.teams2" does not, which is why resolve lists
      // both. The size test keeps the index inside the string.
      if (candidate.size() > identifier.size() && candidate.starts_with(identifier) &&
          candidate[identifier.size()] == '.') {
        return true;
      }
    }
  }
  return false;
}

// Exact membership, with no prefix rule. The sets passed in are already lowercased, so a value
// written with a capital letter could not match.
bool containsAny(const std::set<std::string>& members,
                 std::initializer_list<std::string_view> values) {
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view value) { return members.contains(std::string(value)); });
}

// The Linux rows of the table. The process's own identity wins over its ancestors': a link
// clicked in a chat application starts the browser as the chat application's child, and that
// browser is the browser. So the sandbox ids (which belong to the process itself) come first,
// then the executables from the process up its parent chain, each against every row in order.
std::optional<MeetingProvider> resolveLinuxIdentity(const std::set<std::string>& bundles,
                                                    const std::vector<std::string>& executables) {
  // Row values are lowercased to meet the lowercased identifiers. Executable rows match neither
  // test here and wait for the second loop.
  for (const LinuxMeetingIdentity& row : kLinuxMeetingIdentities) {
    const std::string value = lowercased(row.value);
    if (row.kind == LinuxIdentityKind::flatpakApp && bundles.contains(value)) return row.provider;
    if (row.kind == LinuxIdentityKind::snap &&
        bundles.contains(std::string(kSnapIdentifierPrefix) + value)) {
      return row.provider;
    }
  }
  // The executables form the outer loop so that a nearer process beats an earlier row: if the
  // process matches the last executable row and its parent the first, the process's row is
  // returned.
  for (const std::string& executable : executables) {
    const std::string name = lowercased(executable);
    for (const LinuxMeetingIdentity& row : kLinuxMeetingIdentities) {
      if (row.kind == LinuxIdentityKind::executable && lowercased(row.value) == name)
        return row.provider;
    }
  }
  return std::nullopt;
}

}  // namespace

// The set drops duplicates and sorts, and resolveFallback relies on that order. An empty reported
// identifier still enters as an empty string.
std::set<std::string> MeetingProcessIdentity::candidateBundleIdentifiers() const {
  std::set<std::string> candidates{lowercased(reportedBundleIdentifier)};
  for (const std::string& related : relatedBundleIdentifiers)
    candidates.insert(lowercased(related));
  return candidates;
}

// The nearest-first order is lost in the set, so it serves only membership tests; resolve hands
// the Linux table the original vector instead.
std::set<std::string> MeetingProcessIdentity::candidateExecutableNames() const {
  std::set<std::string> candidates;
  for (const std::string& name : executableNames) candidates.insert(lowercased(name));
  return candidates;
}

// Compares the identifier as given. The capitals in the literal would not match a lowercased
// candidate, so resolve passes the reported identifier untouched.
bool isWeChatHostBundle(std::string_view bundleIdentifier) {
  if (bundleIdentifier == "com.tencent.xinWeChat") return true;
  return std::find(kLinuxWeChatHostIdentities.begin(), kLinuxWeChatHostIdentities.end(),
                   bundleIdentifier) != kLinuxWeChatHostIdentities.end();
}

MeetingProviderResolver::MeetingProviderResolver() {
  const auto flags = std::regex::ECMAScript | std::regex::icase;
  // Kept apart from the patterns below because resolve consults it in the middle of its rules,
  // before Zoom and the browsers, while the others run last.
  larkBundleFallbackRegex_ = std::regex(
      R"(^(com\.electron\.lark|com\.bytedance\.ee\.lark|com\.bytedance\.macos\.feishu)(\..*)?$)",
      flags);
  // The optional tail starts with a dot, so helper identifiers match and longer names do not:
  // com.google.chrome.helper is Chrome, com.google.chromex is not.
  const std::pair<MeetingProvider, const char*> patterns[] = {
      {MeetingProvider::slack, R"(^(com\.tinyspeck\.slackmacgap)(\..*)?$)"},
      {MeetingProvider::teams, R"(^(com\.microsoft\.teams(2)?)(\..*)?$)"},
      {MeetingProvider::webex, R"(^(cisco-systems\.spark)(\..*)?$)"},
      {MeetingProvider::ringCentral, R"(^(com\.ringcentral\.(glip|ringcentral))(\..*)?$)"},
      {MeetingProvider::dialpad, R"(^(com\.dialpad\.(dialpad|dialpadmeetings))(\..*)?$)"},
      {MeetingProvider::dingTalk,
       R"(^(com\.alibaba\.(dingtalk|dingtalkmac|dingmeeting|dingtalkmeeting))(\..*)?$)"},
      {MeetingProvider::zoom, R"(^(us\.zoom\.xos)(\..*)?$)"},
      {MeetingProvider::tencentMeeting,
       R"(^(com\.tencent\.(meeting|wemeet|tencentmeeting))(\..*)?$)"},
      {MeetingProvider::safari, R"(^(com\.apple\.(safari|safaritechnologypreview))(\..*)?$)"},
      {MeetingProvider::chrome, R"(^(com\.google\.chrome(\.(beta|canary|dev))?)(\..*)?$)"},
      {MeetingProvider::edge, R"(^(com\.microsoft\.edgemac(\.(beta|dev|canary))?)(\..*)?$)"},
      {MeetingProvider::arc, R"(^(company\.thebrowser\.browser)(\..*)?$)"},
      {MeetingProvider::firefox, R"(^(org\.mozilla\.firefox(developeredition)?)(\..*)?$)"},
  };
  for (const auto& [provider, pattern] : patterns) {
    try {
      bundleFallbackPatterns_.emplace_back(provider, std::regex(pattern, flags));
    } catch (const std::regex_error&) {
      // A pattern that does not compile is left out.
    }
  }
}

std::optional<MeetingProvider> MeetingProviderResolver::resolve(
    const MeetingProcessIdentity& identity) const {
  using P = MeetingProvider;
  if (isWeChatHostBundle(identity.reportedBundleIdentifier)) return P::wechat;
  const std::set<std::string> c = identity.candidateBundleIdentifiers();
  const std::set<std::string> e = identity.candidateExecutableNames();
  // From here on related identifiers count as much as the reported one: a process with both
  // Chrome's and Slack's identifiers in the set resolves to Slack, because this test comes first.
  if (hasExactOrPrefix(c, {"com.tinyspeck.slackmacgap"})) return P::slack;
  if (hasExactOrPrefix(c, {"com.microsoft.teams", "com.microsoft.teams2"})) return P::teams;
  if (hasExactOrPrefix(c, {"cisco-systems.spark"})) return P::webex;
  if (hasExactOrPrefix(c, {"com.ringcentral.glip", "com.ringcentral.ringcentral"}))
    return P::ringCentral;
  // One matching name anywhere in the parent chain is enough, whatever the bundle identifiers say,
  // unless an earlier rule has already matched.
  if (containsAny(e, {"dialpad", "dialpadmeetings", "dialpad meetings"})) return P::dialpad;
  if (hasExactOrPrefix(c, {"com.dialpad.dialpad", "com.dialpad.dialpadmeetings"}))
    return P::dialpad;
  if (containsAny(e, {"dingtalk", "dingtalkmac", "dingtalk helper", "dingtalkmac helper",
                      "ding talk", "dingmeeting", "dingmeeting helper", "dingtalkmeeting",
                      "dingtalk meeting", "dingtalk meeting helper"})) {
    return P::dingTalk;
  }
  if (hasExactOrPrefix(c, {"com.alibaba.dingtalk", "com.alibaba.dingtalkmac",
                           "com.alibaba.dingmeeting", "com.alibaba.dingtalkmeeting"})) {
    return P::dingTalk;
  }
  if (containsAny(
          c, {"com.electron.lark", "com.bytedance.ee.lark", "com.bytedance.macos.feishu.iron"}) ||
      std::any_of(c.begin(), c.end(), [this](const std::string& id) {
        return std::regex_match(id, larkBundleFallbackRegex_);
      })) {
    return P::lark;
  }
  // From here down to Firefox an identifier must match exactly. A helper such as
  // us.zoom.xos.helper matches none of these and reaches resolveFallback only if the Linux table
  // has no answer either.
  if (containsAny(c, {"us.zoom.xos"})) return P::zoom;
  if (containsAny(c, {"com.tencent.meeting", "com.tencent.wemeet", "com.tencent.tencentmeeting"})) {
    return P::tencentMeeting;
  }
  if (containsAny(c, {"com.apple.safari", "com.apple.safaritechnologypreview"})) return P::safari;
  if (containsAny(c, {"com.google.chrome", "com.google.chrome.beta", "com.google.chrome.canary",
                      "com.google.chrome.dev"})) {
    return P::chrome;
  }
  if (containsAny(c, {"com.microsoft.edgemac", "com.microsoft.edgemac.beta",
                      "com.microsoft.edgemac.dev", "com.microsoft.edgemac.canary"})) {
    return P::edge;
  }
  if (containsAny(c, {"company.thebrowser.browser"})) return P::arc;
  if (containsAny(c, {"org.mozilla.firefox", "org.mozilla.firefoxdeveloperedition"}))
    return P::firefox;
  if (const auto fromTable = resolveLinuxIdentity(c, identity.executableNames)) return fromTable;
  return resolveFallback(c);
}

// Visits the candidates in ascending order, so the result never depends on how they were found.
std::optional<MeetingProvider> MeetingProviderResolver::resolveFallback(
    const std::set<std::string>& candidates) const {
  // The candidates form the outer loop, so their order outranks that of the patterns: with
  // com.google.chrome.helper and us.zoom.xos.helper the result is Chrome, although Zoom's pattern
  // stands earlier in the list.
  for (const std::string& candidate : candidates) {
    for (const auto& [provider, pattern] : bundleFallbackPatterns_) {
      if (std::regex_match(candidate, pattern)) return provider;
    }
  }
  return std::nullopt;
}

}  // namespace corvena::recorder
