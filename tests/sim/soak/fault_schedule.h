#pragma once
// Random fault schedules for a whole recorder on the simulated runtime and audio world, and the
// invariants every run must keep. One schedule is one recorder process: a session started in
// one mode, faults and commands at virtual times, then every fault cleared, a wait for recovery,
// and a stop. The same seed always gives the same schedule and the same run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvena::soak {

// One thing that happens at a virtual time: a fault of the world, its clearing, or a command.
struct Step {
  uint64_t atMs = 0;  // virtual milliseconds after the recorder was made
  std::string kind;   // see kStepKinds in fault_schedule.cc
  int64_t arg = 0;    // kind-specific (a tap stage, a sample rate, a gap length)

  bool operator==(const Step&) const = default;
};

struct Schedule {
  uint64_t seed = 0;           // also seeds the runtime's interleavings
  std::string mode = "mic";    // "mic", "meeting" or "external"
  uint64_t lengthMs = 60'000;  // the last fault comes before this; recovery is waited for after
  std::vector<Step> steps;     // ordered by atMs

  bool operator==(const Schedule&) const = default;
};

// The schedule of a seed: a session of up to `maxMinutes` virtual minutes with faults and
// commands whose number grows with its length.
Schedule generateSchedule(uint64_t seed, double maxMinutes);

// A line-based text form, printed for reproductions and read back by --replay and by tests:
//   mode meeting length 60000 seed 7
//   12000 mic_remove
//   14000 tap_fail 2
std::string scheduleText(const Schedule& schedule);
std::optional<Schedule> parseSchedule(const std::string& text);

struct Outcome {
  std::vector<std::string> violations;  // empty: every invariant held
  double virtualSeconds = 0;
  uint64_t events = 0;
  uint64_t sessions = 0;
};

// Runs the schedule on a fresh runtime, world and recorder in a scratch directory, and checks
// every invariant. Never throws; a broken lock rank or queue assertion aborts the process.
Outcome runSchedule(const Schedule& schedule);

// Smaller schedules that still fail the same way: drops steps one by one (then halves of them)
// while `fails` holds, then shortens the session.
Schedule shrinkSchedule(const Schedule& failing, const std::function<bool(const Schedule&)>& fails);

}  // namespace corvena::soak
