#pragma once
// corvena-protocol-registration run as the host runs it, on a scratch home whose XDG directories
// all lie in the test's own directory, with the desktop's tools as peers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol-registration/atomic_file.h"
#include "tests/protocol-registration/bundle_builder.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_directory.h"

namespace corvena::registration::testing {

namespace fs = std::filesystem;
using corvena::testing::findTool;
using corvena::testing::ProgramOutcome;

inline const fs::path kProgram = CORVENA_REGISTRATION_BINARY;
inline const std::string kEntryId = "com.corvena.desktop.desktop";

inline std::vector<std::string> thirtyTwoSchemes() {
  std::vector<std::string> schemes;
  for (int i = 0; i < 32; ++i) schemes.push_back(std::string("s").append(std::to_string(i)));
  return schemes;
}

// The bundle the host ships: it declares its schemes over several URL types, the 32 "sN"
// schemes, and one upper-case scheme that the syntax never accepts.
inline BundleLayout shippedBundle() {
  BundleLayout layout;
  layout.urlTypes = {{"corvena"}, {"corvena-dev", "corvena-beta", "Corvena"}, thirtyTwoSchemes()};
  return layout;
}

inline std::string failure(const std::string& code) {
  return "{\"ok\":false,\"errorCode\":\"" + code + "\"}\n";
}

inline std::string success(const fs::path& path, const std::vector<std::string>& schemes) {
  nlohmann::ordered_json line;
  line["ok"] = true;
  line["applicationPath"] = path.string();
  line["registeredSchemes"] = schemes;
  // A path that is not UTF-8 is reported with replacement characters.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

class RegistrationProcessTest : public ::testing::Test {
 protected:
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path configHome() const { return home() / ".config"; }
  fs::path dataHome() const { return home() / ".local/share"; }
  fs::path systemData() const { return scratch_.path() / "usr/share"; }
  fs::path userList() const { return configHome() / "mimeapps.list"; }
  fs::path entryFile() const { return dataHome() / "applications" / kEntryId; }

  std::vector<std::string> environment() const {
    std::vector<std::string> environment = {
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_DATA_HOME=" + dataHome().string(),
        "XDG_CONFIG_DIRS=" + (scratch_.path() / "etc/xdg").string(),
        "XDG_DATA_DIRS=" + systemData().string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LC_ALL=C.UTF-8"};
    if (!desktop_.empty()) environment.push_back("XDG_CURRENT_DESKTOP=" + desktop_);
    environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return environment;
  }

  fs::path bundle(const BundleLayout& layout = shippedBundle()) {
    return buildBundle(scratch_.path() / "apps", layout);
  }

  // Standard input closed, exactly the scratch home's environment.
  ProgramOutcome runInHome(const fs::path& program, const std::vector<std::string>& arguments) {
    corvena::testing::ProgramOptions options;
    options.environment = environment();
    return corvena::testing::runProgram(program, arguments, options);
  }

  ProgramOutcome run(const std::vector<std::string>& arguments) {
    fs::create_directories(home());
    return runInHome(kProgram, arguments);
  }

  ProgramOutcome registerSchemes(const fs::path& bundlePath,
                                 const std::vector<std::string>& schemes) {
    std::vector<std::string> arguments = {"register", bundlePath.string()};
    arguments.insert(arguments.end(), schemes.begin(), schemes.end());
    return run(arguments);
  }

  void expectOutcome(const ProgramOutcome& outcome, const std::string& line) {
    EXPECT_EQ(outcome.out, line);
    EXPECT_EQ(outcome.status, line.find("\"ok\":true") != std::string::npos ? 0 : 1);
    EXPECT_EQ(outcome.err, "");
  }

  // What the desktop's own tool says, or nothing when the tool is not installed.
  std::optional<ProgramOutcome> peer(const std::string& tool,
                                     const std::vector<std::string>& arguments) {
    const std::optional<fs::path> program = findTool(tool);
    if (!program) return std::nullopt;
    return runInHome(*program, arguments);
  }

  std::optional<std::string> xdgMimeDefault(const std::string& type) {
    const std::optional<ProgramOutcome> outcome = peer("xdg-mime", {"query", "default", type});
    if (!outcome) return std::nullopt;
    return outcome->out;
  }

  // The line the bundle's executable records once it runs, started by a tool that returns
  // before it does; the bound only ends a launch that never happens.
  static std::string launchedLine(const fs::path& bundlePath) {
    const fs::path launched = bundlePath / "Contents/MacOS/launched";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string recorded;
    while (std::chrono::steady_clock::now() < giveUp) {
      recorded = readTextFile(launched).value_or("");
      if (!recorded.empty() && recorded.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return recorded;
  }

  // A desktop entry installed in the system data directory.
  void installSystemEntry(const std::string& id, const std::string& mimeTypes) {
    writeFile(systemData() / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id +
                                                      "\nExec=/bin/true %u\nMimeType=" + mimeTypes +
                                                      "\n");
  }

  corvena::testing::ScratchDirectory scratch_;
  std::string desktop_;
  std::vector<std::string> extraEnvironment_;
};

}  // namespace corvena::registration::testing
