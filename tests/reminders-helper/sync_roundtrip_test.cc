// A store the helper wrote, synchronised by vdirsyncer with a local Radicale CalDAV server,
// then rebuilt from the server: the event's marker, the reminder's marker URL and every
// identifier come back, and a change made by the helper goes up again.
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvena::testing {
namespace {

using nlohmann::json;

// A port nobody listens on right now.
int freePort() {
  // sin_port stays zero, so bind() lets the kernel pick a free port, and getsockname() reads it
  // back. The socket is closed before returning, which lets the server bind the same port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One connection attempt to the loopback address; it succeeds once a server listens on the port.
bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class SyncRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    radicale = findProgram("radicale");
    vdirsyncer = findProgram("vdirsyncer");
    // The skip returns from SetUp() and GoogleTest then leaves out the test body, so the optionals
    // can be dereferenced below without another check.
    if (!radicale || !vdirsyncer) GTEST_SKIP() << "radicale or vdirsyncer is not installed";
    port = freePort();
    const auto config = home.home() / "radicale.conf";
    // With auth type none the server takes any password, and owner_only gives the user alice the
    // collections under her name. Storage below the test's home lets the test read the server's
    // files directly.
    writeText(
        config,
        "[server]\nhosts = 127.0.0.1:" + std::to_string(port) +
            "\n[auth]\ntype = none\n[rights]\ntype = owner_only\n[storage]\nfilesystem_folder = " +
            (home.home() / "radicale").string() + "\n[logging]\nlevel = error\n");
    server = std::make_unique<ChildProcess>(
        *radicale, std::vector<std::string>{"-C", config.string()}, home.environment());
    // Waits for the server to listen; only a server that never starts ends this early.
    for (int attempt = 0; attempt < 2400 && !accepting(port); ++attempt) {
      // 2400 attempts 50 ms apart add up to about two minutes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(accepting(port)) << "radicale did not start";
    // "from b" matters for the second synchronisation: by then the local side is empty, and the
    // collections are known to the server alone. "from a" serves the first one, where it is the
    // other way round.
    writeText(home.configHome() / "vdirsyncer" / "config",
              "[general]\nstatus_path = \"" + (home.home() / "vdirsyncer-status").string() +
                  "/\"\n\n[pair corvena]\na = \"corvena_local\"\nb = \"corvena_remote\"\n"
                  "collections = [\"from a\", \"from b\"]\nmetadata = []\n\n"
                  "[storage corvena_local]\ntype = \"filesystem\"\npath = \"" +
                  home.storeRoot().string() +
                  "/\"\nfileext = \".ics\"\n\n[storage corvena_remote]\ntype = \"caldav\"\n"
                  "url = \"http://127.0.0.1:" +
                  std::to_string(port) + "/\"\nusername = \"alice\"\npassword = \"unused\"\n");
  }

  // Discovers the collections on both sides (creating the missing ones) and synchronises.
  void synchronise() const {
    // The lines of "y" answer vdirsyncer's questions about creating collections, which would
    // otherwise go unanswered.
    const auto discovered = runTool(*vdirsyncer, {"discover"}, home, "y\ny\ny\ny\n");
    // ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    ASSERT_EQ(discovered.exitStatus, 0) << discovered.output;
    const auto synced = runTool(*vdirsyncer, {"sync"}, home);
    ASSERT_EQ(synced.exitStatus, 0) << synced.output;
  }

  // Members are destroyed in reverse order, so the server object goes before the home that holds
  // its files.
  HelperHome home;
  std::optional<std::string> radicale;
  std::optional<std::string> vdirsyncer;
  int port = 0;
  std::unique_ptr<ChildProcess> server;  // killed when the test ends
};

TEST_F(SyncRoundTrip, KeepsMarkersAndIdentifiers) {
  home.grantAccess();
  const json recording = {{"syncId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                          {"startedAtMs", 1760000000000.0},
                          {"endedAtMs", 1760003600000.0},
                          {"title", "Weekly sync"},
                          {"brief", "Roadmap"}};
  const auto event = home.run({"calendar-save"}, recording.dump());
  ASSERT_EQ(event.result["ok"], true) << event.line;
  const auto reminder = home.runWithPayload(
      "save",
      {{"title", "Send the deck"}, {"dueTimeMs", 1760000000000.0}, {"reminderKey", "item 42"}});
  ASSERT_EQ(reminder.result["ok"], true) << reminder.line;
  ASSERT_NO_FATAL_FAILURE(synchronise());

  // Lose the local store and its synchronisation state; bring everything back from the server.
  std::filesystem::remove_all(home.storeRoot());
  // The status records what both sides held last time. Left in place, it would make the emptied
  // store look like deletions to pass on to the server.
  std::filesystem::remove_all(home.home() / "vdirsyncer-status");
  std::filesystem::create_directories(home.storeRoot());
  ASSERT_NO_FATAL_FAILURE(synchronise());

  EXPECT_EQ(home.run({"calendar-find"}, recording.dump()).result, event.result);
  const std::string externalIdentifier = reminder.result["externalIdentifier"];
  // The third identity is a path in the store, so it works only when the item's file returns under
  // its old name.
  for (const json& identity :
       {json{{"reminderKey", "item 42"}}, json{{"externalIdentifier", externalIdentifier}},
        json{{"reminderId", reminder.result["id"]}}}) {
    EXPECT_EQ(home.runWithPayload("exists", identity).result, json({{"ok", true}, {"exists", 1}}))
        << identity;
  }

  // A change made here reaches the server.
  const auto changed = home.runWithPayload("save", {{"reminderKey", "item 42"},
                                                    {"title", "Send the final deck"},
                                                    {"dueTimeMs", 1760000000000.0},
                                                    {"isCompleted", true}});
  // created 0 and the old id show that the restored item was changed in place, not added a second
  // time.
  EXPECT_EQ(changed.result, json({{"ok", true},
                                  {"id", reminder.result["id"]},
                                  {"created", 0},
                                  {"externalIdentifier", externalIdentifier},
                                  {"reminderKey", "item 42"}}));
  ASSERT_NO_FATAL_FAILURE(synchronise());
  // alice is the user name from the vdirsyncer configuration, and the file on the server is named
  // after the item's UID.
  const auto onServer = home.home() / "radicale" / "collection-root" / "alice" / "reminders" /
                        (externalIdentifier + ".ics");
  const std::string text = readText(onServer);
  EXPECT_NE(text.find("SUMMARY:Send the final deck"), std::string::npos) << text;
  EXPECT_NE(text.find("STATUS:COMPLETED"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvena::testing
