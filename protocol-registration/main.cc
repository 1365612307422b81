// corvena-protocol-registration: makes the application bundle the desktop's default handler of
// its link schemes and prints one JSON line (see registration_command.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/real/real_runtime.h"
#include "protocol-registration/freedesktop_registry.h"
#include "protocol-registration/registration_command.h"

int main(int argc, char** argv) {
  using namespace corvena::registration;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);

  corvena::runtime::RealRuntime runtime;
  FreedesktopRegistry registry(
      XdgDirs::fromEnvironment(::getenv), searchPathFromEnvironment(::getenv("PATH")),
      runtime.makeSerialQueue("registration.freedesktop", corvena::runtime::Qos::userInitiated));
  const RegistrationResult result = runRegistration(arguments, registry, runtime);

  const std::string line = resultLine(result);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // A request that missed the deadline may still be running on the registry's queue; the run is
  // over, so the process ends without waiting for it (its writes are atomic).
  std::_Exit(exitStatus(result));
}
