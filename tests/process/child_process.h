#pragma once
// Runs a program as a child with pipes on its standard input and output, for tests that drive
// the binaries exactly as the host does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvena::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
               const std::vector<std::string>& extraEnvironment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& text);
  void closeInput();
  // The next line of standard output without its line feed; nothing at end of output or when
  // no line arrives within the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the output ended (the child closed it or died) and every line of it was read.
  bool outputEnded() const { return outputEnded_ && buffered_.find('\n') == std::string::npos; }
  // Waits for the exit; the exit status, or -1 when it did not exit normally in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffered_;
  bool outputEnded_ = false;
};

}  // namespace corvena::testing
