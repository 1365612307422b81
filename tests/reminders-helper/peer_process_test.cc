// khal and todoman, the programs that share the user's calendars and task lists, as peers of
// the helper on the same vdir collections, each in a private home with its own configuration.
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace corvena::testing {
namespace {

using nlohmann::json;

// The same id goes into the recording and into the marker typed through khal, which is what ties
// the two together.
constexpr const char* kSyncId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Milliseconds since the epoch. The 20 seconds past the minute are deliberate test material: the
// programs show and store whole minutes, so expected values below drop them.
constexpr double kStart = 1760000000000;  // 2025-10-09T08:53:20Z
constexpr double kHour = 3600000;

// A home where khal keeps one calendar "home" and todoman one list "tasks" (both vdirs under
// home/calendars), and the helper has no setting of its own, so it uses theirs.
class PeerPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Either program may be absent, so each test checks its own optional and skips before
    // dereferencing it.
    khal = findProgram("khal");
    todoman = findProgram("todoman");
    std::filesystem::create_directories(calendar());
    std::filesystem::create_directories(list());
  }

  std::filesystem::path calendar() const { return home.home() / "calendars" / "home"; }
  std::filesystem::path list() const { return home.home() / "calendars" / "tasks"; }

  // The zone is used both for reading typed times and for showing them. The date and time formats
  // must agree with the arguments the tests pass and with the output they search for.
  void configureKhal(const std::string& timezone) const {
    writeText(home.configHome() / "khal" / "config",
              "[calendars]\n[[home]]\npath = " + calendar().string() +
                  "\ntype = calendar\n"
                  "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                  "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                  "local_timezone = " +
                  timezone + "\ndefault_timezone = " + timezone +
                  "\n[default]\ndefault_calendar = home\n");
  }
  void configureTodoman() const {
    writeText(
        home.configHome() / "todoman" / "config.py",
        "path = \"" + (home.home() / "calendars" / "*").string() +
            "\"\ndate_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\ndefault_list = \"tasks\"\n");
  }
  json todomanTodos() const {
    const auto run = runTool(*todoman, {"--porcelain", "list", "--status", "ANY"}, home);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return json::parse(run.output, nullptr, false);
  }
  static const json* todoNamed(const json& todos, const std::string& summary) {
    if (!todos.is_array()) return nullptr;
    for (const auto& todo : todos) {
      if (todo.value("summary", "") == summary) return &todo;
    }
    return nullptr;
  }

  HelperHome home{/*useStoreSetting=*/false};
  std::optional<std::string> khal;
  std::optional<std::string> todoman;
};

TEST_F(PeerPrograms, KhalListsAnEventTheHelperSaved) {
  if (!khal) GTEST_SKIP() << "khal is not installed";
  configureKhal("UTC");
  const json recording = {{"syncId", kSyncId},
                          {"startedAtMs", kStart},
                          {"endedAtMs", kStart + kHour},
                          {"title", "Weekly sync"},
                          {"brief", "Roadmap"}};
  const auto saved = home.run({"calendar-save"}, recording.dump());
  ASSERT_EQ(saved.result["ok"], true) << saved.line;
  // The id is the path of the event's file, so its parent shows which calendar the helper chose.
  EXPECT_EQ(std::filesystem::path(saved.result["id"].get<std::string>()).parent_path(), calendar());

  const auto listed = runTool(*khal, {"list", "2025-10-09", "2025-10-10"}, home);
  EXPECT_EQ(listed.exitStatus, 0) << listed.output;
  // 08:53:20 UTC plus one hour, shown in UTC without seconds.
  EXPECT_NE(listed.output.find("08:53-09:53 Weekly sync"), std::string::npos) << listed.output;
}

TEST_F(PeerPrograms, CalendarFindFindsAnEventKhalCreatedWithTheMarker) {
  if (!khal) GTEST_SKIP() << "khal is not installed";
  // khal writes local times with a time zone: 10:53 in Berlin is 08:53 UTC.
  configureKhal("Europe/Berlin");
  // khal takes the words after "::" as the description, so the marker becomes a line of its own
  // there.
  const auto created = runTool(*khal,
                               {"new", "-a", "home", "2025-10-09", "10:53", "11:53", "Planning",
                                "::", std::string("Corvena sync: ") + kSyncId},
                               home);
  ASSERT_EQ(created.exitStatus, 0) << created.output;
  const auto files = itemFiles(calendar());
  ASSERT_EQ(files.size(), 1u);

  // Title and brief differ from khal's "Planning" event, so a match can't come from them. The
  // start differs by 20 seconds as well, since khal was given whole minutes.
  const json recording = {{"syncId", kSyncId},
                          {"startedAtMs", kStart},
                          {"endedAtMs", kStart + kHour},
                          {"title", "Weekly sync"},
                          {"brief", "Roadmap"}};
  EXPECT_EQ(home.run({"calendar-find"}, recording.dump()).result,
            json({{"ok", true}, {"id", files[0].string()}}));
  // Saving a recording that already has an event must return that event and leave its file byte
  // for byte as khal wrote it, without adding a second one.
  const std::string before = readText(files[0]);
  EXPECT_EQ(home.run({"calendar-save"}, recording.dump()).result,
            json({{"ok", true}, {"id", files[0].string()}}));
  EXPECT_EQ(itemFiles(calendar()).size(), 1u);
  EXPECT_EQ(readText(files[0]), before);

  // Three hours later is another recording.
  json later = recording;
  // The sync id is unchanged, but 11:53 to 12:53 UTC lies well clear of khal's 08:53 to 09:53. The
  // marker alone is therefore not enough, and finding nothing is a success with an empty id.
  later["startedAtMs"] = kStart + 3 * kHour;
  later["endedAtMs"] = kStart + 4 * kHour;
  EXPECT_EQ(home.run({"calendar-find"}, later.dump()).result, json({{"ok", true}, {"id", ""}}));
}

TEST_F(PeerPrograms, TodomanListsRemindersTheHelperSavedWithDueDateAndCompletion) {
  if (!todoman) GTEST_SKIP() << "todoman is not installed";
  configureTodoman();
  EXPECT_EQ(home.run({"status"}).result, json({{"ok", true}, {"authorization", "authorized"}}));
  const auto timed = home.runWithPayload(
      "save", {{"title", "Send the deck"}, {"dueTimeMs", kStart}, {"reminderKey", "a"}});
  ASSERT_EQ(timed.result["ok"], true) << timed.line;
  EXPECT_EQ(std::filesystem::path(timed.result["id"].get<std::string>()).parent_path(), list());
  // With hasTime false only the date of dueTimeMs counts. The different reminderKey makes this a
  // second reminder instead of an update of the first.
  const auto dated = home.runWithPayload("save", {{"title", "Book rooms"},
                                                  {"dueTimeMs", kStart},
                                                  {"hasTime", false},
                                                  {"isCompleted", true},
                                                  {"reminderKey", "b"}});
  ASSERT_EQ(dated.result["ok"], true) << dated.line;

  const json todos = todomanTodos();
  const json* sendDeck = todoNamed(todos, "Send the deck");
  const json* bookRooms = todoNamed(todos, "Book rooms");
  ASSERT_NE(sendDeck, nullptr) << todos.dump(2);
  ASSERT_NE(bookRooms, nullptr) << todos.dump(2);
  // 1760000000 seconds less the 20 past the minute.
  EXPECT_EQ((*sendDeck)["due"], 1759999980) << "2025-10-09 08:53 UTC";
  EXPECT_EQ((*sendDeck)["completed"], false);
  // Midnight UTC: 1760000000 less 32000 seconds, which is 8 h 53 min 20 s.
  EXPECT_EQ((*bookRooms)["due"], 1759968000) << "2025-10-09";
  EXPECT_EQ((*bookRooms)["completed"], true);
  EXPECT_EQ((*sendDeck)["list"], "tasks");

  const auto shown = runTool(*todoman, {"list"}, home);
  EXPECT_NE(shown.output.find("2025-10-09 08:53 Send the deck"), std::string::npos) << shown.output;
}

TEST_F(PeerPrograms, AReminderTodomanCompletedIsStillFoundAndKeepsItsCompletion) {
  if (!todoman) GTEST_SKIP() << "todoman is not installed";
  configureTodoman();
  const auto saved =
      home.runWithPayload("save", {{"title", "Call"}, {"dueTimeMs", kStart}, {"reminderKey", "k"}});
  ASSERT_EQ(saved.result["ok"], true) << saved.line;
  const json before = todomanTodos();
  const json* todo = todoNamed(before, "Call");
  ASSERT_NE(todo, nullptr);
  const auto done = runTool(*todoman, {"done", std::to_string((*todo)["id"].get<int>())}, home);
  ASSERT_EQ(done.exitStatus, 0) << done.output;

  EXPECT_EQ(home.runWithPayload("exists", {{"reminderKey", "k"}}).result,
            json({{"ok", true}, {"exists", 1}}));
  const auto renamed = home.runWithPayload(
      "save", {{"reminderKey", "k"}, {"title", "Call back"}, {"dueTimeMs", kStart}});
  EXPECT_EQ(renamed.result["created"], 0) << renamed.line;
  EXPECT_EQ(renamed.result["id"], saved.result["id"]);
  // The earlier listing is a snapshot, so the change only shows in a new one.
  const json after = todomanTodos();
  const json* changed = todoNamed(after, "Call back");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ((*changed)["completed"], true);
}

TEST_F(PeerPrograms, AReminderTodomanCreatedIsFoundByItsUid) {
  if (!todoman) GTEST_SKIP() << "todoman is not installed";
  configureTodoman();
  const auto created =
      runTool(*todoman, {"new", "-l", "tasks", "--due", "2025-10-10", "Water plants"}, home);
  ASSERT_EQ(created.exitStatus, 0) << created.output;
  const auto files = itemFiles(list());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readText(files[0]);
  // The leading newline makes sure the property name starts a line; the five characters matched
  // here are skipped to reach the value.
  const auto uidAt = text.find("\nUID:");
  ASSERT_NE(uidAt, std::string::npos) << text;
  // The value ends at the first CR or LF. With the match at 100 and the line end at 141, the
  // length is 141 - 100 - 5 = 36.
  const std::string uid = text.substr(uidAt + 5, text.find_first_of("\r\n", uidAt + 5) - uidAt - 5);

  EXPECT_EQ(home.runWithPayload("exists", {{"externalIdentifier", uid}}).result,
            json({{"ok", true}, {"exists", 1}}));
  EXPECT_EQ(home.runWithPayload("delete", {{"externalIdentifier", uid}}).result,
            json({{"ok", true}}));
  EXPECT_TRUE(itemFiles(list()).empty());
  EXPECT_EQ(runTool(*todoman, {"--porcelain", "list", "--status", "ANY"}, home).output, "[]\n");
}

}  // namespace
}  // namespace corvena::testing
