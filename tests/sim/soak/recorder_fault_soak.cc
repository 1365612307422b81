// recorder_fault_soak: random fault schedules for the whole recorder in virtual time.
//
//   recorder_fault_soak --seed S --schedules N [--minutes M] [--fixed-length]
//                       [--no-shrink] [--quiet]
//   recorder_fault_soak --replay FILE
//
// Runs the schedules of seeds S, S+1, ..., S+N-1 (sessions of up to M virtual minutes, default
// 3; exactly M with --fixed-length), each in a child process so that a failed assertion is a
// failed schedule, not a lost soak. A failing schedule is printed with its seed and violations,
// shrunk to a minimal one that still fails, and printed in the form --replay reads. The exit
// status is 1 when any schedule failed.

#include "tests/sim/soak/fault_schedule.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using corvena::soak::Outcome;
using corvena::soak::Schedule;

struct ChildResult {
  bool passed = false;
  std::vector<std::string> violations;
  double virtualSeconds = 0;
};

// Runs the schedule in a child process; a crash or an assertion is reported as a violation.
ChildResult runIsolated(const Schedule& schedule) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, {"pipe failed"}, 0};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Outcome outcome = corvena::soak::runSchedule(schedule);
    std::ostringstream out;
    out << outcome.virtualSeconds << "\n";
    for (const auto& v : outcome.violations) out << v << "\n";
    const std::string text = out.str();
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(outcome.violations.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  std::istringstream lines(text);
  std::string line;
  if (std::getline(lines, line)) result.virtualSeconds = std::atof(line.c_str());
  while (std::getline(lines, line)) result.violations.push_back(line);
  if (WIFSIGNALED(status)) {
    result.violations.push_back("the run died of signal " + std::to_string(WTERMSIG(status)) +
                                " (" + strsignal(WTERMSIG(status)) + ")");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && result.violations.empty()) {
    result.violations.push_back("the run exited with status " +
                                std::to_string(WEXITSTATUS(status)));
  }
  result.passed = result.violations.empty();
  return result;
}

// The violation's kind: its text up to the first digit, so that a shrunk schedule must fail the
// same way, not merely fail.
std::string kindOf(const std::string& violation) {
  std::string kind;
  for (char c : violation) {
    const bool number = (c >= '0' && c <= '9') || c == '.';
    if (!number)
      kind += c;
    else if (kind.empty() || kind.back() != '#')
      kind += '#';
  }
  return kind;
}

bool sameFailure(const std::vector<std::string>& violations, const std::string& kind) {
  for (const auto& v : violations) {
    if (kindOf(v) == kind) return true;
  }
  return false;
}

int usage() {
  std::cerr << "usage: recorder_fault_soak --seed S --schedules N [--minutes M] [--fixed-length]"
               " [--no-shrink] [--quiet]\n"
               "       recorder_fault_soak --replay FILE\n";
  return 2;
}

void printFailure(const Schedule& schedule, const ChildResult& result) {
  std::cout << "FAIL seed " << schedule.seed << " (" << schedule.mode << ", "
            << schedule.lengthMs / 1000.0 << " s, " << schedule.steps.size() << " steps)\n";
  for (const auto& v : result.violations) std::cout << "  " << v << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  uint64_t schedules = 1;
  double minutes = 3;
  bool fixedLength = false;
  bool shrink = true;
  bool quiet = false;
  std::string replay;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--seed" && (value = next())) {
      seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--schedules" && (value = next())) {
      schedules = std::strtoull(value, nullptr, 10);
    } else if (arg == "--minutes" && (value = next())) {
      minutes = std::atof(value);
    } else if (arg == "--replay" && (value = next())) {
      replay = value;
    } else if (arg == "--fixed-length") {
      fixedLength = true;
    } else if (arg == "--no-shrink") {
      shrink = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
  if (minutes <= 0 || schedules == 0) return usage();

  if (!replay.empty()) {
    std::ifstream in(replay);
    std::stringstream text;
    text << in.rdbuf();
    const auto schedule = corvena::soak::parseSchedule(text.str());
    if (!schedule) {
      std::cerr << "recorder_fault_soak: " << replay << " is not a schedule\n";
      return 2;
    }
    const Outcome outcome = corvena::soak::runSchedule(*schedule);
    for (const auto& v : outcome.violations) std::cout << "  " << v << "\n";
    std::cout << (outcome.violations.empty() ? "PASS" : "FAIL") << " " << outcome.virtualSeconds
              << " virtual s\n";
    return outcome.violations.empty() ? 0 : 1;
  }

  const auto began = std::chrono::steady_clock::now();
  double virtualSeconds = 0;
  uint64_t failed = 0;
  for (uint64_t s = seed; s < seed + schedules; ++s) {
    Schedule schedule = corvena::soak::generateSchedule(s, minutes);
    if (fixedLength) {
      const auto scale = double(minutes * 60'000) / double(schedule.lengthMs);
      for (auto& step : schedule.steps) step.atMs = uint64_t(double(step.atMs) * scale);
      schedule.lengthMs = uint64_t(minutes * 60'000);
    }
    const ChildResult result = runIsolated(schedule);
    virtualSeconds += result.virtualSeconds;
    if (!quiet && (s - seed + 1) % 100 == 0) {
      std::cerr << "soak: " << (s - seed + 1) << " schedules, " << failed << " failed\n";
    }
    if (result.passed) continue;
    printFailure(schedule, result);
    ++failed;
    if (!shrink) continue;
    const std::string kind = kindOf(result.violations.front());
    const Schedule minimal = corvena::soak::shrinkSchedule(schedule, [&](const Schedule& c) {
      const auto r = runIsolated(c);
      return !r.passed && sameFailure(r.violations, kind);
    });
    std::cout << "  minimal reproduction (save as a file, run with --replay FILE):\n";
    std::istringstream lines(corvena::soak::scheduleText(minimal));
    std::string line;
    while (std::getline(lines, line)) std::cout << "    " << line << "\n";
  }
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "soak: " << schedules << " schedules from seed " << seed << ", " << failed
            << " failed; " << virtualSeconds / 3600 << " virtual hours in " << wallSeconds
            << " s\n";
  return failed == 0 ? 0 : 1;
}
