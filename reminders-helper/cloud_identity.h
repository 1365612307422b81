#pragma once
// The cloud account service behind "account-key": the process's own container entitlement,
// the account status and the user record's name. Linux has no such service: its backend
// (NoCloudIdentity) holds no entitlement, so the key always comes from the local fallback.
//
// Threading: called on the main thread; completions may run on any thread, at most once.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvena::reminders {

// Account status values of the service.
namespace account_status {
constexpr int kCouldNotDetermine = 0;
constexpr int kAvailable = 1;
constexpr int kRestricted = 2;
constexpr int kNoAccount = 3;
constexpr int kTemporarilyUnavailable = 4;
}  // namespace account_status

struct CloudError {
  std::string localizedDescription;  // may be empty
};

class CloudIdentity {
 public:
  virtual ~CloudIdentity() = default;

  // The container identifiers this process is entitled to; none when the entitlement is absent
  // or not a list.
  virtual std::optional<std::vector<std::string>> containerEntitlement() = 0;
  // Opens the container; on failure the reason the service gave (may be empty).
  virtual std::optional<std::string> openContainer(const std::string& containerIdentifier) = 0;
  virtual void accountStatus(
      std::function<void(int status, std::optional<CloudError>)> completion) = 0;
  virtual void fetchUserRecordName(
      std::function<void(std::string recordName, std::optional<CloudError>)> completion) = 0;
};

// Linux: no cloud identity service and no entitlement.
class NoCloudIdentity final : public CloudIdentity {
 public:
  std::optional<std::vector<std::string>> containerEntitlement() override { return std::nullopt; }
  std::optional<std::string> openContainer(const std::string&) override { return std::string(); }
  void accountStatus(std::function<void(int, std::optional<CloudError>)> completion) override {
    completion(account_status::kCouldNotDetermine, CloudError{});
  }
  void fetchUserRecordName(
      std::function<void(std::string, std::optional<CloudError>)> completion) override {
    completion(std::string(), CloudError{});
  }
};

// Who and where this process runs: the login user's name and the machine's host name.
struct LocalIdentity {
  std::string userName;
  std::string hostName;
};

}  // namespace corvena::reminders
