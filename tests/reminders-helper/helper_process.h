#pragma once
// Runs corvena-reminders-helper as the host does, in a private home: a fresh HOME and XDG
// directories, the store setting pointing at a temporary vdir (or unset), and UTC as the time
// zone so due dates read the same everywhere.

#include "tests/process/child_process.h"
#include "tests/support/base64.h"
#include "tests/support/scratch_directory.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvena::testing {

struct HelperAnswer {
  std::string line;  // the first line of standard output
  nlohmann::json result;
  int exitStatus = -1;
  bool onlyOneLine = false;  // nothing followed the first line
};

class HelperHome {
 public:
  // useStoreSetting: point CORVENA_REMINDERS_VDIR at storeRoot(); otherwise leave it empty so
  // the helper looks for khal and todoman configurations and then its default vdir.
  explicit HelperHome(bool useStoreSetting = true);

  const std::filesystem::path& home() const { return scratch_.path(); }
  std::filesystem::path storeRoot() const { return home() / "store"; }
  std::filesystem::path configHome() const { return home() / ".config"; }
  std::filesystem::path dataHome() const { return home() / ".local" / "share"; }
  std::vector<std::string> environment() const;

  HelperAnswer run(const std::vector<std::string>& args,
                   const std::string& standardInput = "") const;
  // A command with its payload as the Base64 second argument.
  HelperAnswer runWithPayload(const std::string& command, const nlohmann::json& payload) const;
  // Grants calendar and reminder access (creating the default collections).
  void grantAccess() const;

 private:
  ScratchDirectory scratch_;
  bool useStoreSetting_;
};

// A program on PATH, as an absolute path; nothing when it is not installed.
std::optional<std::string> findProgram(const std::string& name);

// Another program (khal, todoman, vdirsyncer) run in the same private home.
struct ToolRun {
  int exitStatus = -1;
  std::string output;  // standard output
};
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const HelperHome& home, const std::string& standardInput = "");

// Files with the .ics extension in a directory, sorted.
std::vector<std::filesystem::path> itemFiles(const std::filesystem::path& directory);
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace corvena::testing
