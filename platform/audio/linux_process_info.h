#pragma once
// What the kernel says about a process, read from /proc: its executable, its parent and its
// start time. Every read may fail (the process ended, another user's process); a failure is
// nothing, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvena::audio {

struct ProcStat {
  int64_t parent = 0;
  uint64_t startTicks = 0;  // since boot, in clock ticks
};

class LinuxProcessInfo {
 public:
  // `procRoot` lets tests read a made-up tree.
  explicit LinuxProcessInfo(std::string procRoot = "/proc") : root_(std::move(procRoot)) {}

  std::optional<std::string> executablePath(int64_t pid) const;
  std::optional<ProcStat> stat(int64_t pid) const;
  // The executables of the process and its ancestors, the process first: at most 8 processes,
  // stopping at pid 1, at a process already visited, or where the parent cannot be read. A
  // process whose executable cannot be read adds nothing; the walk goes on.
  std::vector<std::string> executableChain(int64_t pid) const;
  // "pid:startTicks", so that a reused process id names another process.
  std::optional<std::string> lifetimeKey(int64_t pid) const;

 private:
  std::string root_;
};

}  // namespace corvena::audio
