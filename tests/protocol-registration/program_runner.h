/*
 * Starts a child process with posix_spawn, waits for it, and hands back what it wrote and how it
 * ended. Output goes to files in the scratch directory and not to pipes, so a child that writes a
 * lot can't block on a full pipe while the parent waits. The files are read and removed once the
 * child has ended. A separate lookup walks PATH, because the spawn call does no search of its own.
 */
#pragma once
// Runs a program to its end with exactly the given environment, standard input closed, and
// collects its standard output, standard error and exit status.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace corvena::registration::testing {

struct ProgramOutcome {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `scratch` holds the output files while the program runs.
inline ProgramOutcome runProgram(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& scratch) {
  // Numbers the output files, so that runs sharing a scratch directory get out-1 and err-1, then
  // out-2 and err-2.
  static int runs = 0;
  const std::string tag = std::to_string(++runs);
  const std::filesystem::path outFile = scratch / ("out-" + tag);
  const std::filesystem::path errFile = scratch / ("err-" + tag);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  // argv points into the strings of argvText, so that vector must be complete before this loop and
  // stay unchanged until the spawn. The same goes for envText and envp.
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  ProgramOutcome outcome;
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as
    // a normal exit with 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // A file that was never created reads as empty text, and removing it is no error.
  const auto slurp = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    return text;
  };
  outcome.out = slurp(outFile);
  outcome.err = slurp(errFile);
  return outcome;
}

// `name` along this process's PATH.
inline std::optional<std::filesystem::path> findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
  std::size_t start = 0;
  // For "/a:/b" (size 5) the first end is 2 and the next start is 3; then no colon is found, end
  // is capped at 5, and start becomes 6, which stops the loop.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    // An empty PATH entry leaves a candidate with no parent; it is skipped, so the current
    // directory is not searched by way of it.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace corvena::registration::testing
