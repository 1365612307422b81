#pragma once
// corvena-protocol-registration's command: the argument rules, the bundle checks, the ordered
// schemes, one deadline for the whole run, and the single result line.
//
// Threading: runs on the caller's thread, which it blocks while a registration is pending.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "protocol-registration/handler_registry.h"

namespace corvena::registration {

enum class RegistrationError {
  invalidArgument,
  invalidApp,
  undeclaredScheme,
  timeout,
  registrationFailed,
  wrongApplication,
};

// "INVALID_ARGUMENT", "INVALID_APP", ...
std::string_view errorCodeName(RegistrationError error);

inline constexpr std::chrono::seconds kRegistrationDeadline{15};
inline constexpr const char* kProbeUrlSuffix = "://protocol-registration-check";
inline constexpr std::size_t kMinArgumentCount = 4;   // program, "register", bundle, one scheme
inline constexpr std::size_t kMaxArgumentCount = 35;  // ... and up to 32 schemes

struct RegistrationResult {
  std::optional<RegistrationError> error;
  std::string applicationPath;                 // on success: the standardised bundle path
  std::vector<std::string> registeredSchemes;  // on success: in processing order

  bool ok() const { return !error.has_value(); }
};

RegistrationResult Fail(RegistrationError error);

// `arguments` is the whole command line, the program name first.
RegistrationResult runRegistration(const std::vector<std::string>& arguments,
                                   HandlerRegistry& registry, runtime::Runtime& runtime);

// The one line of compact JSON, with its line feed.
std::string resultLine(const RegistrationResult& result);
int exitStatus(const RegistrationResult& result);

// Exposed for tests.
bool isValidSchemeSyntax(std::string_view scheme);
// The path as an absolute path with "." and ".." removed lexically and no trailing separator.
std::string standardizedPath(const std::string& path);

}  // namespace corvena::registration
