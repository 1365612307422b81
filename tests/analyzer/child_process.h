// Runs a program with bytes on its standard input and collects its standard output, standard
// error and exit status, with a deadline after which the child is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvena::activity::testing {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ChildOptions {
  bool keepStdinOpen = false;  // hold the pipe open (without writing) until the child exits
  bool closedStdout = false;   // the child's standard output is a pipe nobody reads
  int timeoutSeconds = 120;
};

inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::uint8_t>& input, ChildOptions options = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.closedStdout) {
    ::close(out[0]);
    out[0] = -1;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  ChildResult result;
  std::size_t written = 0;
  int stdinFd = in[1];
  if (input.empty() && !options.keepStdinOpen) {
    ::close(stdinFd);
    stdinFd = -1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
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
        if (n < 0 && errno != EAGAIN) written = input.size();  // the child closed its input
        if (written == input.size() && !options.keepStdinOpen) {
          ::close(stdinFd);
          stdinFd = -1;
        }
      } else {
        char buffer[65536];
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        std::string& sink = fd.fd == out[0] ? result.out : result.err;
        if (n > 0) {
          sink.append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fd.fd);
          (fd.fd == out[0] ? out[0] : err[0]) = -1;
        }
      }
    }
    if (out[0] < 0 && err[0] < 0) {
      exited = ::waitpid(pid, &status, 0) == pid;
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    }
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
    }
  }
  // Collect what is still in the pipes after the exit.
  for (int* fd : {&out[0], &err[0]}) {
    if (*fd < 0) continue;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(*fd, buffer, sizeof buffer)) > 0) {
      (fd == &out[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    ::close(*fd);
  }
  if (stdinFd >= 0) ::close(stdinFd);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace corvena::activity::testing
