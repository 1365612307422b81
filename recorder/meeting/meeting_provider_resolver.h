#pragma once
// Turns one process that uses audio into the meeting application it belongs to. Meeting
// applications rarely do their audio in their main process, so a process's identity gathers
// several sources (what the platform reports for it, the applications and sandboxes that enclose
// it, the executables of its parent chain) and is matched against fixed rules in a fixed order.

#include "recorder/meeting/meeting_provider.h"

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvena::recorder {

// Value type.
struct MeetingProcessIdentity {
  std::string reportedBundleIdentifier;
  // In the order they were found; may repeat.
  std::vector<std::string> relatedBundleIdentifiers;
  // The process's executable and its ancestors', nearest first.
  std::vector<std::string> executableNames;
  // The devices the process uses; nothing when they could not be read.
  std::optional<std::set<std::string>> deviceUIDs;

  // The reported and related identifiers, lowercased.
  std::set<std::string> candidateBundleIdentifiers() const;
  // The executable names, lowercased.
  std::set<std::string> candidateExecutableNames() const;
};

// True exactly for WeChat's host application (case-sensitive): the one identity that may make
// a process count as WeChat.
bool isWeChatHostBundle(std::string_view bundleIdentifier);

// Value type, built once; resolve is a pure function of the identity.
class MeetingProviderResolver {
 public:
  MeetingProviderResolver();

  std::optional<MeetingProvider> resolve(const MeetingProcessIdentity& identity) const;

 private:
  std::optional<MeetingProvider> resolveFallback(const std::set<std::string>& candidates) const;

  std::regex larkBundleFallbackRegex_;
  std::vector<std::pair<MeetingProvider, std::regex>> bundleFallbackPatterns_;
};

}  // namespace corvena::recorder
