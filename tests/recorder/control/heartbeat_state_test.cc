// The heartbeat's stall decision, tick by tick: the warning comes on the second tick without
// growth, once per stall, is re-armed only by growth, never counts paused or recovering time, and
// leaves the host's microphone to the host.

#include "recorder/control/heartbeat_tick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

struct Tick {
  uint32_t bytes;
  bool counting = true;
};

// 'w' a warning with a rebuild, 'e' a warning without one, '.' nothing.
std::string run(const std::vector<Tick>& ticks, bool external = false) {
  HeartbeatState state;
  std::string verdicts;
  for (const auto& tick : ticks) {
    const auto verdict = tickHeartbeat(state, tick.bytes, tick.counting, external);
    EXPECT_TRUE(verdict.warnStalled || !verdict.rebuildMicrophone);
    verdicts += !verdict.warnStalled ? '.' : verdict.rebuildMicrophone ? 'w' : 'e';
  }
  return verdicts;
}

TEST(HeartbeatState, WarnsOncePerStallOnItsSecondTickWithoutGrowth) {
  const struct {
    const char* name;
    std::vector<Tick> ticks;
    std::string expected;
  } cases[] = {
      {"a file that grows", {{100}, {200}, {300}, {400}}, "...."},
      {"a stall from the start", {{0}, {0}, {0}, {0}}, ".w.."},
      {"a stall after growth", {{100}, {200}, {200}, {200}, {200}}, "...w."},
      {"re-armed by growth", {{100}, {100}, {100}, {200}, {200}, {200}}, "..w..w"},
      {"paused time is not counted",
       {{100}, {100, false}, {100, false}, {100, false}, {100}, {100}},
       ".....w"},
      {"a pause inside a stall starts the count afresh",
       {{100}, {100}, {100, false}, {100}, {100}},
       "....w"},
      {"growth while paused does not re-arm a warned stall",
       {{100}, {100}, {100}, {200, false}, {200}, {200}},
       "..w..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.ticks), c.expected);
  }
}

TEST(HeartbeatState, TheHostsMicrophoneIsWarnedAboutButNotRebuilt) {
  EXPECT_EQ(run({{100}, {100}, {100}, {200}, {200}, {200}}, true), "..e..e");
}

}  // namespace
}  // namespace corvena::recorder
