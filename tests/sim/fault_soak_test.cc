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
      // A stall the stall check caught 18 ms after the microphone came back, before its first
      // buffer: the repair's clock filled the whole stall, which the soak had counted as lost.
      "mode meeting length 109267 seed 1094\n104722 mic_stall\n108267 mic_resume\n",
      // The same with a new sample rate 65 ms after the microphone came back at 16 kHz (a 256 ms
      // buffer): the rebuild it caused filled the stall.
      "mode meeting length 98686 seed 1168\n65320 mic_format 16000\n95432 mic_stall\n"
      "97621 mic_resume\n97686 mic_format 96000\n",
      // A microphone plugged back in during a stall delivers; its own later stall, cut short by
      // a pause, is what the file skips.
      "mode meeting length 156716 seed 1246\n10327 mic_stall\n48599 mic_remove\n"
      "53571 mic_restore\n73170 mic_stall\n74094 pause\n",
      // A restart while the microphone is stalled waits for its first frames; the next restart
      // cuts it short, and that STOP's "done" answers it.
      "mode meeting length 89789 seed 1297\n39966 mic_stall\n41570 restart\n44449 restart\n",
      // System audio added a second into a host's silence, before the stall check noticed it:
      // the clock that filled the silence pulled the tap's audio forward to where the file had
      // ended, and ran out of it a second early.
      "mode external length 171300 seed 1145\n164236 host_gap 6767\n165183 switch\n",
      // A restart 171 ms after the stall check caught a stall: the clock had caught up on 1.7 of
      // the stall's 3.5 s, and the file was finalised without the rest.
      "mode meeting length 27456 seed 5095\n22766 mic_stall\n26456 restart\n",
      // No fault: a tap buffer came late and 20 ms of the mix were bridged with silence, which
      // shifted what followed by a fraction of a cycle; over one 100 ms window the two parts of
      // the tone cancelled and the soak took it for missing.
      "mode meeting length 32053 seed 5029\n31053 restart\n",
      // System audio added during the silence of a host that has sent nothing since the START:
      // the session's timeline starts at the START, and the tap's audio is placed from there.
      "mode external length 35277 seed 5231\n30983 host_gap 3406\n31303 restart\n"
      "31984 switch\n",
      // With the microphone off, a rebuild for a new default input was under way when the
      // inputs stalled: its clock kept the file, which the soak had counted as short.
      "mode meeting length 166594 seed 1094\n63793 mic_off\n164806 input_switch 2\n"
      "165594 mic_stall\n",
      // A rebuild deferred by a pause, with the microphone switched off meanwhile: "state" says
      // "active", yet the resume restarts the rebuild and its clock keeps the file.
      "mode meeting length 57526 seed 40222\n29734 pause\n35555 mic_format 96000\n"
      "41312 mic_off\n53390 mic_stall\n55000 resume\n56526 mic_resume\n",
      // The tap was rebuilt 3.1 s into a microphone stall the stall check had not noticed yet:
      // the rebuild emptied the mix gate of the stall's system audio, so the clock filled those
      // seconds with silence.
      "mode meeting length 12915 seed 1018\n8793 mic_stall\n11915 sys_repair\n",
      // With the microphone off, a new input format rebuilt its engine: the rebuilt engine's
      // first buffer followed the clock's timeline whole, a buffer of time the wall clock never
      // had, and the system audio of its span, already written by the clock, left a hole.
      "mode meeting length 3953 seed 101276\n2466 mic_off\n2953 mic_format 16000\n",
      // No fault: a tap added 90 ms into a microphone stall, too soon for the mix gate to tell
      // it from a late block, waits where the file ended; once the stall is filled, the
      // latency trim cuts those 90 ms back to 40, as it does for any tap that runs ahead.
      "mode mic length 6323 seed 100214\n1294 mic_stall\n1384 switch\n",
      // No fault: the stalled microphone's rebuilt engine took the timeline back with its first
      // buffer when the inputs delivered again, not with a "first_frame" of its own.
      "mode meeting length 6735 seed 103134\n1120 mic_stall\n5703 mic_resume\n"
      "5735 mic_format 16000\n",
      // No fault: a rebuilt microphone that is recorded takes the timeline back with its first
      // buffer whole, after the clock's silence; the system audio has a buffer's hole there,
      // which the soak, placing the window 0.2 s off, took for missing audio.
      "mode meeting length 11255 seed 100563\n1975 mic_zeros\n7699 mic_format 16000\n"
      "10255 input_switch 2\n",
      // No fault: the system audio of the host's 1.2 s silence waited in the ring to be cut as
      // latency, but the host fell silent again before the cut; it came once the write clock
      // had filled the second silence.
      "mode external length 9489 seed 105377\n2619 switch\n3367 host_gap 1199\n"
      "4781 host_gap 8584\n",
      // The system audio's repair budget named its retry at 67.362 s, when the oldest of its two
      // attempts (at 7.362 s) left the 60 s window; 67.362 - 7.362 is just under 60 in a double,
      // so the retry was refused and put off 30 s more, past every bound.
      "mode meeting length 14316 seed 119757\n1717 mic_stall\n3605 tap_empty\n"
      "6232 mic_resume\n6377 mic_repair\n6579 input_switch 2\n",
      // No fault: the microphone came back from a short stall and its first buffer arrived 25 ms
      // later, before the rebuild a new format began; the file skips the stall, which the soak
      // had taken as filled by the rebuild's clock.
      "mode mic length 9991 seed 118446\n8178 mic_stall\n8960 mic_resume\n"
      "8991 mic_format 16000\n",
      // No fault: a PAUSE the control queue answered 200 ms later, behind a rebuild for a new
      // default input; the soak resumed only what it had seen paused, and the session stayed
      // paused.
      "mode mic length 10882 seed 109859\n10291 input_switch 2\n10881 pause\n",
      // No fault: a PAUSE sent while a restart waited for a removed microphone; the soak then
      // sent a START of its own, which cut that start short, and the PAUSE found no session.
      "mode mic length 5065 seed 100219\n2648 mic_repair\n3169 mic_remove\n4014 restart\n"
      "4065 pause\n",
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
