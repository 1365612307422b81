// "account-key": a stable, opaque key for the user's cloud account, or for development a key
// derived from this machine when the host allows it.
#include "reminders-helper/completion_waiter.h"
#include "reminders-helper/helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace corvena::reminders {

namespace {

constexpr std::string_view kEntitlementSource = "cloudkit";
constexpr std::string_view kDevelopmentSource = "local_development";

using StatusAnswer = std::pair<int, std::optional<CloudError>>;
using RecordAnswer = std::pair<std::string, std::optional<CloudError>>;

Result unavailable(const std::string& reason) {
  return {{"ok", false}, {"status", "unavailable"}, {"reason", reason}};
}

Result available(const std::string& key, std::string_view source) {
  return {{"ok", true}, {"status", "available"}, {"accountKey", key}, {"identitySource", source}};
}

// Could-not-determine and unlisted values become "unknown". The caller handles the available
// status before it asks for a word.
std::string accountStatusWord(int status) {
  switch (status) {
    case account_status::kRestricted: return "restricted";
    case account_status::kNoAccount: return "no_account";
    case account_status::kTemporarilyUnavailable: return "temporarily_unavailable";
    default: return "unknown";
  }
}

// The fallback also replaces an error whose description is empty, so the reason still says which
// step failed.
std::string describe(const std::optional<CloudError>& error, const char* fallback) {
  return error && !error->localizedDescription.empty() ? error->localizedDescription : fallback;
}

}  // namespace

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  // Two digits per byte keep leading zeros: 10 becomes "0a", and a SHA-256 digest yields 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The entitlement alone picks the path. Once the container is listed, a failure in the cloud steps
// is returned as it is and does not lead to the development key.
Result RemindersHelper::accountKey(const Payload& payload) {
  const auto containers = environment_.cloud->containerEntitlement();
  if (containers && std::find(containers->begin(), containers->end(), kContainerIdentifier) !=
                        containers->end()) {
    return cloudAccountKey();
  }
  if (truthField(payload, "allowLocalAccountFallback") != true)
    return unavailable("missing_cloudkit_entitlement");
  return developmentAccountKey();
}

Result RemindersHelper::cloudAccountKey() {
  CloudIdentity& cloud = *environment_.cloud;
  // A returned value means failure even when its text is empty; success is the absence of a value.
  if (const auto failure = cloud.openContainer(std::string(kContainerIdentifier))) {
    return unavailable(failure->empty() ? "cloudkit_unavailable" : *failure);
  }

  CompletionWaiter<StatusAnswer> statusWaiter;
  cloud.accountStatus(
      [done = statusWaiter.completion()](int status, std::optional<CloudError> error) {
        done({status, std::move(error)});
      });
  // Both waits get the full account timeout, so with 5 s this method can block for about 10 s in
  // the two waits.
  const auto status = statusWaiter.wait(environment_.timeouts.account);
  if (!status) return unavailable("account_timeout");
  // The error is looked at first, so a status number that came with one is not used.
  if (status->second) return unavailable(describe(status->second, "account_status_failed"));
  if (status->first != account_status::kAvailable) {
    // The service did answer here, so the word itself is the status and no reason is given: a
    // missing account yields "no_account".
    return {{"ok", false}, {"status", accountStatusWord(status->first)}};
  }

  CompletionWaiter<RecordAnswer> recordWaiter;
  cloud.fetchUserRecordName(
      [done = recordWaiter.completion()](std::string name, std::optional<CloudError> error) {
        done({std::move(name), std::move(error)});
      });
  const auto record = recordWaiter.wait(environment_.timeouts.account);
  if (!record) return unavailable("account_timeout");
  const std::string recordName = trimWhitespace(record->first);
  // A name that came with an error is refused, and a blank name without one ends as
  // "missing_record_id".
  if (!record->second && !recordName.empty())
    return available(SHA256Hex(recordName), kEntitlementSource);
  return unavailable(describe(record->second, "missing_record_id"));
}

Result RemindersHelper::developmentAccountKey() {
  std::string identity;
  if (const auto list = DefaultReminderCalendar())
    identity = trimWhitespace(list->sourceIdentifier);
  // Without a usable source identifier, user and host stand in: "ada" on "box" gives "ada|box".
  // The key therefore changes if a default list turns up later or the host is renamed.
  if (identity.empty()) {
    const LocalIdentity local = environment_.localIdentity();
    identity = trimWhitespace(local.userName) + "|" + trimWhitespace(local.hostName);
  }
  // The container is part of the hashed text, so the same identity gets a different key under
  // another container. Changing the label, the order or the separators would change existing keys.
  const std::string text =
      std::string(kDevelopmentLabel) + "|" + std::string(kContainerIdentifier) + "|" + identity;
  return available(SHA256Hex(text), kDevelopmentSource);
}

}  // namespace corvena::reminders
