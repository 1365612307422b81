/*
 * Turns a pid into executable paths, a parent and a start time by reading the exe link and the
 * stat line under root_. The ancestor walk makes both reads at each step, while the lifetime key
 * needs only the start time. Nothing is cached, so two calls may see different states of one
 * process.
 */
#include "platform/audio/linux_process_info.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace corvena::audio {

namespace {

constexpr int kMaximumChain = 8;

}  // namespace

std::optional<std::string> LinuxProcessInfo::executablePath(int64_t pid) const {
  if (pid <= 0) return std::nullopt;
  const std::string link = root_ + "/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink does not report a cut path, so a result that fills all 4096 bytes counts as a
  // failure.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(length));
  // An executable replaced while it runs still names its old file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

std::optional<ProcStat> LinuxProcessInfo::stat(int64_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::ifstream file(root_ + "/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  ProcStat stat;
  fields >> state >> stat.parent;
  std::string skipped;
  // The state is field 3 and the parent field 4, so skipping 17 more (5 to 21) leaves field 22,
  // the start time, next.
  for (int i = 0; i < 17 && fields; ++i) fields >> skipped;  // pgrp .. itrealvalue
  fields >> stat.startTicks;
  if (!fields) return std::nullopt;
  return stat;
}

std::vector<std::string> LinuxProcessInfo::executableChain(int64_t pid) const {
  std::vector<std::string> chain;
  std::set<int64_t> visited;
  int64_t current = pid;
  for (int i = 0; i < kMaximumChain; ++i) {
    // Each step is a separate read, so a pid reused midway could lead back to one already seen;
    // the set ends such a loop.
    if (current <= 1 || !visited.insert(current).second) break;
    if (auto path = executablePath(current)) chain.push_back(std::move(*path));
    const auto info = stat(current);
    if (!info || info->parent == 0 || info->parent == current) break;
    current = info->parent;
  }
  return chain;
}

std::optional<std::string> LinuxProcessInfo::lifetimeKey(int64_t pid) const {
  const auto info = stat(pid);
  if (!info) return std::nullopt;
  return std::to_string(pid) + ":" + std::to_string(info->startTicks);
}

}  // namespace corvena::audio
