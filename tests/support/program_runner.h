#pragma once
// Runs a program to its end: bytes (or nothing) on its standard input, the inherited or an exact
// environment, and its standard output, standard error and exit status collected. A deadline
// bounds a child that never ends: it is killed and the outcome says so.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace corvena::testing {

struct ProgramOptions {
  std::vector<std::uint8_t> input;  // written to standard input, which is then closed
  // Exactly these "NAME=value" entries; the test's own environment when unset.
  std::optional<std::vector<std::string>> environment;
  bool keepStdinOpen = false;  // hold standard input open (after the input) until the child exits
  bool closedStdout = false;   // the child's standard output is a pipe nobody reads
  std::chrono::seconds deadline{120};
};

struct ProgramOutcome {
  int status = -1;  // exit status, -1 when the program did not exit normally or did not start
  bool timedOut = false;
  std::string out;
  std::string err;
};

namespace program_runner_detail {

// Appends what `fd` holds now; false once the pipe has ended (the descriptor is then closed).
inline bool drainPipe(int& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    ::close(fd);
    fd = -1;
    return false;
  }
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace program_runner_detail

inline ProgramOutcome runProgram(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 const ProgramOptions& options = {}) {
  namespace detail = program_runner_detail;
  // Writing to a child that stopped reading must fail as a write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return {};
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envText = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> argv = detail::pointers(argvText);
  std::vector<char*> envp = detail::pointers(envText);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                  options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return {};
  }
  // Non-blocking reads: a grandchild that keeps the pipes open must not hold the collection up
  // once the child itself has exited.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (options.closedStdout) {
    ::close(out[0]);
    out[0] = -1;
  }

  ProgramOutcome outcome;
  const std::vector<std::uint8_t>& input = options.input;
  std::size_t written = 0;
  int stdinFd = in[1];
  const auto finishInput = [&] {
    if (stdinFd >= 0 && !options.keepStdinOpen) {
      ::close(stdinFd);
      stdinFd = -1;
    }
  };
  if (input.empty()) finishInput();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  int status = 0;
  bool exited = false;
  while (!exited) {
    std::vector<pollfd> fds;
    if (stdinFd >= 0 && written < input.size()) fds.push_back({stdinFd, POLLOUT, 0});
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == stdinFd) {
        const ssize_t n = ::write(stdinFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // input closed
        if (written == input.size()) finishInput();
      } else if (fd.fd == out[0]) {
        detail::drainPipe(out[0], outcome.out);
      } else {
        detail::drainPipe(err[0], outcome.err);
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      outcome.timedOut = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
  }
  // What the child wrote just before it exited.
  if (out[0] >= 0 && detail::drainPipe(out[0], outcome.out)) ::close(out[0]);
  if (err[0] >= 0 && detail::drainPipe(err[0], outcome.err)) ::close(err[0]);
  if (stdinFd >= 0) ::close(stdinFd);
  if (WIFEXITED(status) && !outcome.timedOut) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// `name` along this process's PATH.
inline std::optional<std::filesystem::path> findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace corvena::testing
