/*
 * Runs the helper and other programs as child processes inside a test's private home and collects
 * what they print. Both kinds of run write the input, close it, read the output to its end and
 * then wait for the exit status. They share one environment, so a tool sees the same directories
 * and store setting as the helper. Nothing is kept in memory between runs: what one process leaves
 * for the next is in files below the home.
 */
#include "tests/reminders-helper/helper_process.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvena::testing {

HelperHome::HelperHome(bool useStoreSetting) : useStoreSetting_(useStoreSetting) {}

std::vector<std::string> HelperHome::environment() const {
  return {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + configHome().string(),
          "XDG_DATA_HOME=" + dataHome().string(),
          "CORVENA_REMINDERS_VDIR=" + (useStoreSetting_ ? storeRoot().string() : std::string()),
          "TZ=UTC"};
}

// The input is closed before the first read, so a helper that reads standard input to its end can
// go on and answer.
HelperAnswer HelperHome::run(const std::vector<std::string>& args,
                             const std::string& standardInput) const {
  ChildProcess child(CORVENA_REMINDERS_HELPER_PATH, args, environment());
  child.write(standardInput);
  child.closeInput();
  HelperAnswer answer;
  // Generous limits: a loaded machine must not fail these tests; a hang still ends them.
  answer.line = child.readLine(std::chrono::seconds(120)).value_or("");
  // The second read must come back without a line. A helper that prints nothing at all passes this
  // check too, but leaves the line empty.
  answer.onlyOneLine = !child.readLine(std::chrono::seconds(120)).has_value();
  answer.exitStatus = child.wait(std::chrono::seconds(120));
  // With the last argument false, text that is not JSON gives a discarded value instead of an
  // exception, so the test can still report the line it received.
  answer.result = nlohmann::json::parse(answer.line, nullptr, false);
  return answer;
}

HelperAnswer HelperHome::runWithPayload(const std::string& command,
                                        const nlohmann::json& payload) const {
  return run({command, base64Of(payload.dump())});
}

// The answers are dropped, so a failed grant shows only in the checks that follow.
void HelperHome::grantAccess() const {
  run({"calendar-request-access"});
  run({"request-access"});
}

// Directories are tried in the order of PATH and the first executable match wins, as in a shell.
// Without PATH the two usual system directories are searched.
std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const auto candidate = std::filesystem::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Every line gets its newline back, so the output ends with one even if the program did not print
// the last.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const HelperHome& home, const std::string& standardInput) {
  ChildProcess child(program, args, home.environment());
  child.write(standardInput);
  child.closeInput();
  ToolRun run;
  while (const auto line = child.readLine(std::chrono::seconds(120))) run.output += *line + "\n";
  run.exitStatus = child.wait(std::chrono::seconds(120));
  return run;
}

// A directory that is missing or unreadable gives an empty list instead of an exception. The sort
// is needed because directory iteration has no defined order.
std::vector<std::filesystem::path> itemFiles(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".ics") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A file that cannot be opened reads as empty text.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces existing content. The temporary stream is closed at the end of the statement, so the
// text is written out before the next process starts.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace corvena::testing
