/*
 * Starts a program with its standard input and output on pipes and talks to it line by line.
 * Output is collected in a buffer from which readLine cuts whole lines, so one read may serve
 * several calls. Reads and waits are bounded by deadlines, and a child that was not reaped by wait
 * is killed by the destructor.
 */
#include "tests/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

extern char** environ;

namespace corvena::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment) {
  // Applies to the whole test process: writing to a dead child then fails with an error instead of
  // killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on its standard
  // streams lack the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // These pointers refer into argStrings, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The extra assignments replace inherited ones of the same name.
  const auto nameOf = [](const std::string& assignment) {
    return assignment.substr(0, assignment.find('='));
  };
  std::vector<std::string> envStrings(extraEnvironment.begin(), extraEnvironment.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited(*e);
    const bool replaced =
        std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                    [&](const auto& extra) { return nameOf(extra) == nameOf(inherited); });
    if (!replaced) envStrings.push_back(inherited);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed here, the end of output shows once the child's side closes.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);
}

ChildProcess::~ChildProcess() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
    // Gives up silently; a dead child shows in readLine or wait.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // Checked after the buffer, so whole lines read earlier are still delivered; a last line
    // without a line feed is not.
    if (outputEnded_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdoutFd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n <= 0) {
      outputEnded_ = true;
    } else {
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Already reaped: the destructor must not signal an id the system may reuse.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(5'000);
  }
  return -1;
}

}  // namespace corvena::testing
