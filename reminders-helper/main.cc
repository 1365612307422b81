// corvena-reminders-helper: answers one calendar, reminder or account command per run with
// one JSON line on standard output and exit status 0 (see helper.h).
#include "reminders-helper/helper.h"
#include "reminders-helper/vdir/store_location.h"
#include "reminders-helper/vdir/vdir_store.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

using namespace corvena::reminders;

std::string readAll(std::istream& in) {
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

LocalIdentity localIdentity() {
  LocalIdentity identity;
  if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_name != nullptr) {
    identity.userName = user->pw_name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) identity.hostName = host;
  return identity;
}

// Writes the result as one compact JSON line and ends the process with status 0, whatever
// happened.
[[noreturn]] void Emit(const Result& result) {
  const std::string line =
      result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  HelperEnvironment environment;
  environment.openStore = [] {
    return std::make_shared<vdir::VdirStore>(
        [] { return vdir::locateStore(vdir::processEnvironment); });
  };
  environment.cloud = std::make_shared<NoCloudIdentity>();
  environment.localIdentity = localIdentity;

  RemindersHelper helper(std::move(environment));
  const std::vector<std::string> args(argv + 1, argv + argc);
  Emit(helper.run(args, [] { return readAll(std::cin); }));
}
