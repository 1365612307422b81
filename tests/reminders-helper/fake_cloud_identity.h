#pragma once
// A cloud identity service for the account key's tests: an entitlement, an account status and
// a record name, each answer optionally withheld to provoke a time-out.

#include "reminders-helper/cloud_identity.h"

namespace corvena::reminders::testing {

class FakeCloudIdentity final : public CloudIdentity {
 public:
  std::optional<std::vector<std::string>> entitlement;
  std::optional<std::string> openFailure;
  int status = account_status::kAvailable;
  std::optional<CloudError> statusError;
  bool statusNeverCompletes = false;
  std::string recordName = "_4f1e2d";
  std::optional<CloudError> recordError;
  bool recordNeverCompletes = false;
  int calls = 0;

  std::optional<std::vector<std::string>> containerEntitlement() override { return entitlement; }
  std::optional<std::string> openContainer(const std::string&) override {
    ++calls;
    return openFailure;
  }
  void accountStatus(std::function<void(int, std::optional<CloudError>)> completion) override {
    ++calls;
    if (!statusNeverCompletes) completion(status, statusError);
  }
  void fetchUserRecordName(
      std::function<void(std::string, std::optional<CloudError>)> completion) override {
    ++calls;
    if (!recordNeverCompletes) completion(recordName, recordError);
  }
};

}  // namespace corvena::reminders::testing
