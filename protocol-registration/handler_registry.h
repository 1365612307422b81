#pragma once
// The system's registry of default link handlers, as the registration command needs it: which
// application opens a URL, and a request to make an application the default for a scheme.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvena::registration {

struct RegistryError {
  std::string message;
};

// Called exactly once per request, on any thread, with the error when the registry refused.
using SetDefaultCompletion = std::function<void(std::optional<RegistryError>)>;

// Threading: both operations are called from the command's thread; a completion may run on any
// thread, before or after setDefaultApplication returns.
class HandlerRegistry {
 public:
  virtual ~HandlerRegistry() = default;

  // The location of the application that opens `url`, or nothing when none does.
  virtual std::optional<std::filesystem::path> applicationToOpenUrl(const std::string& url) = 0;

  // Asks for the application bundle at `application` to open the URLs of `scheme` from now on.
  virtual void setDefaultApplication(const std::filesystem::path& application,
                                     const std::string& scheme,
                                     SetDefaultCompletion completion) = 0;
};

}  // namespace corvena::registration
