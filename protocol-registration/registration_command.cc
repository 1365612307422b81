/*
 * Turns a command line into default-handler requests and a one-line JSON report. runRegistration
 * checks the arguments, fixes the deadline, opens the bundle, vets the schemes and then takes them
 * one after another: each is probed, requested if the probe names another application, and probed
 * again. The first failure ends the run with a result that carries only the error, and nothing
 * here undoes the schemes handled before it. The registry's completion shares a mutex-guarded
 * record with the waiting caller, because it may arrive from another thread or after the caller
 * has given up.
 */
#include "protocol-registration/registration_command.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "protocol-registration/app_bundle.h"

namespace corvena::registration {

namespace {

// The path with every symbolic link of its existing part resolved; the path itself when that
// cannot be done.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved;
}

// The bundle when it is a genuine application bundle, else nothing.
std::optional<AppBundle> checkedBundle(const std::filesystem::path& bundlePath) {
  // The caller passes a path with its links resolved, so the target's own name must end in ".app":
  // a link Foo.app that leads to a directory foo is refused. The comparison is case-sensitive.
  if (bundlePath.extension() != ".app") return std::nullopt;
  std::optional<AppBundle> bundle = openAppBundle(bundlePath);
  if (!bundle || bundle->identifier.empty()) return std::nullopt;
  if (bundle->executableName != kApplicationExecutable) return std::nullopt;
  if (!isExecutableFile(bundle->executablePath())) return std::nullopt;
  return bundle;
}

// The requested schemes without repeats, first occurrence kept, or nothing when one of them is
// malformed or not declared by the bundle.
std::optional<std::vector<std::string>> requestedSchemes(const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& declared) {
  const std::unordered_set<std::string> declaredSet(declared.begin(), declared.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> ordered;
  // Index 3 is the first scheme, after the program name, "register" and the bundle path.
  for (std::size_t i = 3; i < arguments.size(); ++i) {
    const std::string& scheme = arguments[i];
    // One bad scheme refuses the whole request. As this runs before the first registration, such a
    // request changes nothing.
    if (!isValidSchemeSyntax(scheme) || declaredSet.count(scheme) == 0) return std::nullopt;
    // insert reports true only for a new element, so "a b a" becomes "a b".
    if (seen.insert(scheme).second) ordered.push_back(scheme);
  }
  return ordered;
}

// Compares resolved paths, so `bundlePath` must already be resolved, as runRegistration does. A
// scheme without a handler gives false.
bool handlerIsBundle(HandlerRegistry& registry, const std::string& probeUrl,
                     const std::filesystem::path& bundlePath) {
  const std::optional<std::filesystem::path> handler = registry.applicationToOpenUrl(probeUrl);
  return handler && resolvedPath(*handler) == bundlePath;
}

// What the registry's completion hands back to the waiting command.
struct PendingRequest {
  std::mutex mutex;
  bool completed = false;  // guarded by mutex
  bool failed = false;     // guarded by mutex

  bool isCompleted() {
    std::lock_guard lock(mutex);
    return completed;
  }
  bool isFailed() {
    std::lock_guard lock(mutex);
    return failed;
  }
};

// Requests the change and waits for its completion until the run's deadline.
std::optional<RegistrationError> requestDefault(HandlerRegistry& registry,
                                                runtime::Runtime& runtime,
                                                const std::filesystem::path& bundlePath,
                                                const std::string& scheme, uint64_t deadlineNanos) {
  // Shared with the completion rather than kept on the stack: after a timeout this function has
  // returned, and a late completion must still find a live record and semaphore.
  auto pending = std::make_shared<PendingRequest>();
  std::shared_ptr<runtime::Semaphore> signal = runtime.makeSemaphore(0);
  registry.setDefaultApplication(bundlePath, scheme,
                                 [pending, signal](std::optional<RegistryError> error) {
                                   {
                                     // Both flags change under one lock, so a waiter that sees
                                     // `completed` also reads the final `failed`. The lock is
                                     // released before the signal, so the woken thread does not
                                     // run into it.
                                     std::lock_guard lock(pending->mutex);
                                     pending->failed = error.has_value();
                                     pending->completed = true;
                                   }
                                   signal->signal();
                                 });
  // The flag decides, not the result of the wait: a wait that ends early or runs out just leads to
  // another look at the flag and the clock. A request that completed before the loop is accepted
  // without looking at the clock.
  while (!pending->isCompleted()) {
    const uint64_t now = runtime.monotonicNanos();
    // Besides ending the wait, this test keeps the unsigned subtraction below from wrapping round
    // to a huge wait.
    if (now >= deadlineNanos) {
      // A completion that arrived at the very moment the time ran out still counts.
      if (pending->isCompleted()) break;
      return RegistrationError::timeout;
    }
    signal->wait(runtime::Nanos(deadlineNanos - now));
  }
  if (pending->isFailed()) return RegistrationError::registrationFailed;
  return std::nullopt;
}

std::optional<RegistrationError> registerScheme(HandlerRegistry& registry,
                                                runtime::Runtime& runtime,
                                                const std::filesystem::path& bundlePath,
                                                const std::string& scheme, uint64_t deadlineNanos) {
  const std::string probeUrl = scheme + kProbeUrlSuffix;
  if (!handlerIsBundle(registry, probeUrl, bundlePath)) {
    if (std::optional<RegistrationError> error =
            requestDefault(registry, runtime, bundlePath, scheme, deadlineNanos)) {
      return error;
    }
  }
  // Checked again even when nothing was requested: the registry has the last word.
  if (!handlerIsBundle(registry, probeUrl, bundlePath)) return RegistrationError::wrongApplication;
  return std::nullopt;
}

}  // namespace

// The switch has no default, so compilers can warn about an unhandled enumerator. The last return
// serves values outside the enumeration.
std::string_view errorCodeName(RegistrationError error) {
  switch (error) {
    case RegistrationError::invalidArgument: return "INVALID_ARGUMENT";
    case RegistrationError::invalidApp: return "INVALID_APP";
    case RegistrationError::undeclaredScheme: return "UNDECLARED_SCHEME";
    case RegistrationError::timeout: return "TIMEOUT";
    case RegistrationError::registrationFailed: return "REGISTRATION_FAILED";
    case RegistrationError::wrongApplication: return "WRONG_APPLICATION";
  }
  return "REGISTRATION_FAILED";
}

// Leaves the path and the schemes empty, so a failed run does not report partial progress.
RegistrationResult Fail(RegistrationError error) {
  RegistrationResult result;
  result.error = error;
  return result;
}

// Accepts 1 to 256 characters, a lower-case letter first. "web+demo" passes; "Web", "1demo" and ""
// do not. Capitals are refused rather than folded, so a scheme is compared with the bundle's
// declarations exactly as typed.
bool isValidSchemeSyntax(std::string_view scheme) {
  constexpr std::size_t kMaxSchemeLength = 256;
  if (scheme.empty() || scheme.size() > kMaxSchemeLength) return false;
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (const char c : scheme.substr(1)) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// In /opt, "apps/../Demo.app/" becomes "/opt/Demo.app". Links are not followed, and "/" keeps its
// only slash. If the current directory cannot be read, a relative path stays relative.
std::string standardizedPath(const std::string& path) {
  std::filesystem::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (!error) absolute = cwd / absolute;
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

RegistrationResult runRegistration(const std::vector<std::string>& arguments,
                                   HandlerRegistry& registry, runtime::Runtime& runtime) {
  // The size test comes first, which makes the indexing of arguments 1 and 2 valid.
  if (arguments.size() < kMinArgumentCount || arguments.size() > kMaxArgumentCount ||
      arguments[1] != "register") {
    return Fail(RegistrationError::invalidArgument);
  }
  // One deadline for the whole run, bundle checks included, not one per scheme.
  const uint64_t deadlineNanos =
      runtime.monotonicNanos() +
      static_cast<uint64_t>(runtime::Nanos(kRegistrationDeadline).count());
  // An empty path has to stop here, since standardizedPath would turn it into the current
  // directory.
  if (arguments[2].empty()) return Fail(RegistrationError::invalidApp);
  const std::string applicationPath = standardizedPath(arguments[2]);
  // Two forms are kept: `applicationPath` is reported with its links as given, while `bundlePath`
  // is registered and compared with the handlers.
  const std::filesystem::path bundlePath = resolvedPath(applicationPath);
  const std::optional<AppBundle> bundle = checkedBundle(bundlePath);
  if (!bundle) return Fail(RegistrationError::invalidApp);

  const std::optional<std::vector<std::string>> schemes =
      requestedSchemes(arguments, bundle->urlSchemes);
  if (!schemes) return Fail(RegistrationError::undeclaredScheme);

  RegistrationResult result;
  result.applicationPath = applicationPath;
  for (const std::string& scheme : *schemes) {
    if (std::optional<RegistrationError> error =
            registerScheme(registry, runtime, bundlePath, scheme, deadlineNanos)) {
      return Fail(*error);
    }
    // Reached only after the second probe confirmed the scheme, so the list holds confirmed
    // schemes alone.
    result.registeredSchemes.push_back(scheme);
  }
  return result;
}

// The ordered JSON type keeps insertion order, so "ok" comes first. A failure carries "errorCode"
// and neither of the success fields.
std::string resultLine(const RegistrationResult& result) {
  nlohmann::ordered_json line;
  line["ok"] = result.ok();
  if (result.error) {
    line["errorCode"] = errorCodeName(*result.error);
  } else {
    line["applicationPath"] = result.applicationPath;
    line["registeredSchemes"] = result.registeredSchemes;
  }
  // A path that is not UTF-8 is reported with replacement characters rather than not at all.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int exitStatus(const RegistrationResult& result) {
  return result.ok() ? 0 : 1;
}

}  // namespace corvena::registration
