// What a careless or hostile host can send: text that is not UTF-8, paths that name no regular
// file. Every command must still be answered as before, with events that can be written.

#include "tests/sim/recorder_scenario.h"

#include <sys/stat.h>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostileInput : public RecorderScenario {
 protected:
  // Every event so far must be writable as a line; returns their names in order.
  std::vector<std::string> writtenNames() const {
    std::vector<std::string> names;
    for (const auto& e : events_.events) {
      if (e.event["event"] == "audioLevel" || e.event["event"] == "audioRoute") continue;
      EXPECT_TRUE(serializeEvent(e.event).has_value()) << e.event.dump(-1, ' ', true);
      if (e.event["event"] == "sourceHealth" || e.event["event"] == "sourceAudioHealth") continue;
      names.push_back(e.event["event"].get<std::string>());
    }
    return names;
  }
  size_t filesIn(const fs::path& dir) const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(HostileInput, AHealthScopeThatIsNotShortestFormUtf8IsRefused) {
  addMicrophone();
  line("HEALTH_SCOPE scope-1");
  line("HEALTH_SCOPE \xc1\x81");  // an overlong "A"
  line("HEALTH_SCOPE x\xe0\x81\x81");
  line("START mic " + path_);
  runFor(1s);
  line("PAUSE");
  runFor(100ms);
  const auto states = events_.named("state");
  ASSERT_EQ(states.size(), 2u);
  for (const auto& state : states) EXPECT_EQ(state.event["healthSessionId"], "scope-1");
  EXPECT_EQ(writtenNames(), (std::vector<std::string>{"state", "state"}));
}

// A line that is not UTF-8 is ignored whole: nothing it carries can reach an event, so every
// later answer is still written.
TEST_F(HostileInput, LinesThatAreNotUtf8AreIgnoredAndLaterAnswersStillCome) {
  addMicrophone();
  line("HEALTH_SCOPE caf\xe9");
  line("START mic " + (dir_ / "latin1 caf\xe9.wav").string());
  runFor(1s);
  EXPECT_EQ(filesIn(dir_), 0u);
  line("STOP");
  line("START mic " + (dir_ / "missing" / "x.wav").string());
  runFor(100ms);
  line("START mic " + path_);
  runFor(1s);
  line("STOP");
  runFor(500ms);
  EXPECT_EQ(writtenNames(), (std::vector<std::string>{"done", "error", "state", "done"}));
  EXPECT_EQ(events_.named("done").back().event["path"], path_);
  EXPECT_EQ(events_.named("state")[0].event["healthSessionId"], "");
}

TEST_F(HostileInput, PathsThatAreNoRegularFileFailTheStartAtOnce) {
  addMicrophone();
  const auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"NUL inside the path", (dir_ / "cut").string() + std::string("\0.wav", 5)},
      {"FIFO", fifo.string()},
      {"directory", dir_.string()},
      {"device", "/dev/null"},
  };
  for (const auto& c : cases) {
    events_.events.clear();
    line("START mic " + c.path);
    runFor(100ms);
    const auto errors = events_.named("error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].event["message"],
              "cannot create recording file \u2014 disk full or path not writable")
        << c.what;
    EXPECT_EQ(writtenNames(), std::vector<std::string>{"error"}) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "cut"));
  line("STOP");
  runFor(100ms);
  EXPECT_EQ(events_.named("done").size(), 1u);
}

}  // namespace
}  // namespace corvena::testing
