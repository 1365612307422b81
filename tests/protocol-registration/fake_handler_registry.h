#pragma once
// A handler registry in memory whose requests complete on a queue of the (simulated) runtime
// after a chosen delay, fail, are ignored, or never complete.

#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "protocol-registration/handler_registry.h"

namespace corvena::registration::testing {

class FakeHandlerRegistry : public HandlerRegistry {
 public:
  explicit FakeHandlerRegistry(runtime::Runtime& runtime)
      : queue_(runtime.makeSerialQueue("fake.registry", runtime::Qos::userInitiated)) {}

  // Current handler application by scheme.
  std::map<std::string, std::filesystem::path> handlers;
  // How long each request takes to complete.
  runtime::Nanos answerDelay{0};
  bool answers = true;                  // false: requests never complete
  bool answerInline = false;            // complete inside setDefaultApplication
  bool ignoresRequests = false;         // complete without error, change nothing
  std::optional<std::string> failWith;  // complete with this error
  std::vector<std::string> requests;    // schemes asked for, in order

  std::optional<std::filesystem::path> applicationToOpenUrl(const std::string& url) override {
    const auto found = handlers.find(url.substr(0, url.find(':')));
    if (found == handlers.end()) return std::nullopt;
    return found->second;
  }

  void setDefaultApplication(const std::filesystem::path& application, const std::string& scheme,
                             SetDefaultCompletion completion) override {
    requests.push_back(scheme);
    if (!answers) return;
    auto complete = [this, application, scheme, completion] {
      if (failWith) return completion(RegistryError{*failWith});
      if (!ignoresRequests) handlers[scheme] = application;
      completion(std::nullopt);
    };
    if (answerInline) {
      complete();
    } else {
      queue_->asyncAfter(answerDelay, complete);
    }
  }

 private:
  std::shared_ptr<runtime::SerialQueue> queue_;
};

}  // namespace corvena::registration::testing
