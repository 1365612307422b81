// The fault soak's own pieces (schedules, their text form, shrinking) and the schedules it
// found faults with, each replayed with every invariant checked.

#include "tests/sim/recorder_scenario.h"
#include "tests/sim/soak/fault_schedule.h"

#include <algorithm>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
using soak::Schedule;
using soak::Step;

TEST(FaultSchedule, TextFormRoundTripsAndRejectsWhatItCannotRun) {
  const Schedule schedule{
      7, "meeting", 42'000, {{1'500, "mic_remove", 0}, {9'000, "tap_fail", 23}}};
  EXPECT_EQ(soak::parseSchedule(soak::scheduleText(schedule)), schedule);

  const char* const rejected[] = {
      "",                                                        // no header
      "mode lounge length 1000 seed 1\n",                        // unknown mode
      "mode mic length 1000\n",                                  // header cut short
      "mode mic length 9000 seed 1\n500 mic_explode\n",          // unknown step
      "mode mic length 9000 seed 1\n5000 mic_stall\n10 pause\n"  // steps out of order
  };
  for (const char* text : rejected) EXPECT_FALSE(soak::parseSchedule(text)) << text;
}

TEST(FaultSchedule, SeedGivesOneScheduleWithinItsSession) {
  for (uint64_t seed : {1u, 2u, 99u, 12'345u}) {
    const Schedule schedule = soak::generateSchedule(seed, 2);
    EXPECT_EQ(schedule, soak::generateSchedule(seed, 2));
    EXPECT_LE(schedule.lengthMs, 120'000u);
    EXPECT_GE(schedule.steps.size(), 3u);
    EXPECT_TRUE(std::is_sorted(schedule.steps.begin(), schedule.steps.end(),
                               [](const Step& a, const Step& b) { return a.atMs < b.atMs; }));
    for (const auto& step : schedule.steps) {
      EXPECT_GE(step.atMs, 1'000u);
      EXPECT_LT(step.atMs, schedule.lengthMs);
      // Host blocks only exist in external sessions, the tap only in meetings.
      if (step.kind == "host_gap") {
        EXPECT_EQ(schedule.mode, "external");
      }
      if (step.kind.starts_with("tap_")) {
        EXPECT_EQ(schedule.mode, "meeting");
      }
    }
  }
}

TEST(FaultSchedule, ShrinkKeepsOnlyWhatTheFailureNeeds) {
  Schedule schedule{3, "mic", 60'000, {}};
  for (uint64_t at = 1'000; at < 50'000; at += 1'000)
    schedule.steps.push_back({at, at == 17'000 ? "mic_stall" : "pause", 0});
  // Fails whenever the stall at 17 s is still in it.
  const auto minimal = soak::shrinkSchedule(schedule, [](const Schedule& candidate) {
    return std::any_of(candidate.steps.begin(), candidate.steps.end(),
                       [](const Step& s) { return s.kind == "mic_stall"; });
  });
  EXPECT_EQ(minimal.steps, (std::vector<Step>{{17'000, "mic_stall", 0}}));
  EXPECT_EQ(minimal.lengthMs, 18'000u);
}

// Schedules the soak failed on, replayed: every invariant must hold now.
TEST(FaultSoakFindings, ScheduleKeepsEveryInvariant) {
  const char* const found[] = {
      // A stalled microphone is rebuilt after the 3 s stall check; the file lost the stall's
      // seconds beyond the first, so everything after it landed 2.3 s early.
      "mode mic length 20000 seed 3\n5000 mic_stall\n",
      // The same with another default input, whose stall the rebuild for the returning default
      // input ended.
      "mode mic length 19129 seed 10\n1972 input_switch 2\n16226 mic_stall\n",
      // A stall that began with the microphone on and outlasted its switching off: the switch
      // made the stall check start its 3 s afresh, and the file lost the stall's seconds.
      "mode meeting length 6665 seed 1053\n3436 mic_stall\n5665 mic_off\n",
      // The host fell silent while the session was paused: after the resume its stall was
      // noticed 3.7 s later, and the clock went on from there instead of from the resume.
      "mode external length 29802 seed 1202\n10635 pause\n20364 host_gap 7844\n21327 resume\n",
      // The host fell silent 400 ms after the repair MIC_REPAIR asked for took its first block;
      // the monitor's next tick forgot that block, and the clock began at the stall's notice.
      "mode external length 27958 seed 1033\n14295 mic_repair\n14694 host_gap 6142\n",
      // The host falls silent twice with the microphone off: the first silence retires its
      // epoch and the clock keeps the file, so the second costs the file nothing either.
      "mode external length 82277 seed 1103\n28105 switch\n64780 mic_off\n68712 host_gap 8306\n"
      "81277 host_gap 3208\n",
      // The tap was rebuilt 3.1 s into a microphone stall the stall check had not noticed yet:
      // the rebuild emptied the mix gate of the stall's system audio, so the clock filled those
      // seconds with silence.
      "mode meeting length 12915 seed 1018\n8793 mic_stall\n11915 sys_repair\n",
      // System audio switched on 0.9 s into a silence of the host the stall check had not
      // noticed yet: the new tap's audio was placed where the host's last block ended, a second
      // before it was played.
      "mode external length 171300 seed 1145\n164236 host_gap 6767\n165183 switch\n",
  };
  for (const char* text : found) {
    const auto schedule = soak::parseSchedule(text);
    ASSERT_TRUE(schedule) << text;
    const auto outcome = soak::runSchedule(*schedule);
    EXPECT_EQ(outcome.violations, std::vector<std::string>{}) << text;
  }
}

// The stall in exact virtual time: the file holds silence from where the microphone stopped
// to where the rebuilt one took over, and no more.
class StalledMicrophone : public RecorderScenario {};

TEST_F(StalledMicrophone, FileKeepsTheWallClockThroughTheStallCheck) {
  addMicrophone();
  line("START mic " + path_);
  world_->after(5'000ms, [](auto& w) { w.setDelivering(kMic, false); });
  world_->after(12'000ms, [](auto& w) { w.setDelivering(kMic, true); });
  runFor(20'000ms);
  line("STOP");
  runFor(100ms);

  const auto started = events_.named("state").front().atMs;
  const auto done = events_.named("done");
  ASSERT_EQ(done.size(), 1u);
  const double wall = double(20'000 - started) / 1000;
  EXPECT_NEAR(done[0].event["duration"].get<double>(), wall, 0.2);

  // The stall began about 4.8 s into the file; the silence runs until the rebuild took over.
  const auto samples = samplesOf(path_);
  size_t zeros = 0;
  for (size_t i = 4'800 * 16; i < std::min<size_t>(samples.size(), 12'500 * 16); ++i)
    zeros += samples[i] == 0;
  EXPECT_GE(zeros, 3'000u * 16);  // at least the 3 s before the stall was seen
}

}  // namespace
}  // namespace corvena::testing
