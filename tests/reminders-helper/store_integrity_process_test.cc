// What the helper leaves in the user's collections when the input is hostile or the runs
// overlap: text is stored as received or refused before anything is written, no item is larger
// than a later run reads, runs at once never duplicate an item, a save leaves exactly its item,
// and a FIFO where a file belongs never holds a command.
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>

namespace corvena::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSyncId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr double kStart = 1760000000000;  // 2025-10-09T08:53:20Z
constexpr double kDue = 1760000000000;

json eventPayload(const std::string& title, const std::string& brief) {
  return {{"syncId", kSyncId},
          {"startedAtMs", kStart},
          {"endedAtMs", kStart + 3600000},
          {"title", title},
          {"brief", brief}};
}

// Every name in a directory, hidden ones included.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

std::string unfolded(const fs::path& file) {
  std::string text = readText(file);
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  return text;
}

class StoreIntegrity : public ::testing::Test {
 protected:
  void SetUp() override { home.grantAccess(); }
  fs::path calendar() const { return home.storeRoot() / "calendar"; }
  fs::path list() const { return home.storeRoot() / "reminders"; }
  HelperAnswer calendarSave(const json& payload) const {
    return home.run({"calendar-save"}, payload.dump());
  }

  HelperHome home;
};

// Text that iCalendar cannot hold is refused before anything is written, so a retry cannot
// add an orphan either.
struct RefusedText {
  const char* name;
  bool calendar;
  json payload;
  json answer;
};

void PrintTo(const RefusedText& c, std::ostream* out) {
  *out << c.name;
}

class RefusedTexts : public StoreIntegrity, public ::testing::WithParamInterface<RefusedText> {};

TEST_P(RefusedTexts, AreRefusedBeforeAnythingIsWritten) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto answer = GetParam().calendar ? calendarSave(GetParam().payload)
                                            : home.runWithPayload("save", GetParam().payload);
    EXPECT_EQ(answer.result, GetParam().answer) << answer.line;
    EXPECT_TRUE(entries(calendar()).empty());
    EXPECT_TRUE(entries(list()).empty());
  }
}

const json kNulRefused = {{"ok", false},
                          {"errorCode", "INVALID_ARGS"},
                          {"error", "title and notes must not contain NUL characters"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTexts,
    ::testing::Values(RefusedText{"NulInTitle", false,
                                  json{{"title", std::string("Call Bob\0 about the contract", 28)},
                                       {"dueTimeMs", kDue},
                                       {"reminderKey", "k"}},
                                  kNulRefused},
                      RefusedText{"NulInNotes", false,
                                  json{{"title", "Call Bob"},
                                       {"notes", std::string("about\0the contract", 18)},
                                       {"dueTimeMs", kDue},
                                       {"reminderKey", "k"}},
                                  kNulRefused},
                      RefusedText{
                          "NulInEventBrief", true,
                          eventPayload("Weekly sync", std::string("Roadmap\0 and hiring", 19)),
                          json{{"ok", false}, {"errorCode", "INVALID_ARGS"}}},
                      RefusedText{"NulInEventTitle", true,
                                  eventPayload(std::string("Weekly\0sync", 11), "Roadmap"),
                                  json{{"ok", false}, {"errorCode", "INVALID_ARGS"}}},
                      // Twice the size a later run reads: it would pile up unseen at every retry.
                      RefusedText{"EventTooLargeToReadBack", true,
                                  eventPayload("Weekly sync", std::string(17 * 1024 * 1024, 'x')),
                                  json{{"ok", false}, {"errorCode", "SAVE_FAILED"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Line breaks of every convention are kept as the one line break iCalendar has.
TEST_F(StoreIntegrity, LineBreaksAreKeptAsLineFeeds) {
  const auto reminder = home.runWithPayload("save", {{"title", "Line\r\nTwo\rThree"},
                                                     {"notes", "a\rb\nc"},
                                                     {"dueTimeMs", kDue},
                                                     {"reminderKey", "k"}});
  ASSERT_EQ(reminder.result["ok"], true) << reminder.line;
  const std::string todo = unfolded(reminder.result["id"].get<std::string>());
  EXPECT_NE(todo.find("\r\nSUMMARY:Line\\nTwo\\nThree\r\n"), std::string::npos) << todo;
  EXPECT_NE(todo.find("\r\nDESCRIPTION:a\\nb\\nc\r\n"), std::string::npos) << todo;

  const auto event = calendarSave(eventPayload("Weekly\rsync", "Roadmap\r\nHiring"));
  ASSERT_EQ(event.result["ok"], true) << event.line;
  const std::string text = unfolded(event.result["id"].get<std::string>());
  EXPECT_NE(text.find("\r\nSUMMARY:Weekly\\nsync\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDESCRIPTION:Roadmap\\nHiring\\n\\nCorvena sync: " +
                      std::string(kSyncId) + "\r\n"),
            std::string::npos)
      << text;
  // Found again by its marker: the retry the host makes creates nothing.
  EXPECT_EQ(calendarSave(eventPayload("Weekly\rsync", "Roadmap\r\nHiring")).result["id"],
            event.result["id"]);
  EXPECT_EQ(itemFiles(calendar()).size(), 1u);
}

// A save of a new item leaves that item and nothing else: no temporary file, no lock file.
TEST_F(StoreIntegrity, ASaveLeavesExactlyItsItem) {
  const auto reminder = home.runWithPayload(
      "save", {{"title", "Send the deck"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}});
  ASSERT_EQ(reminder.result["ok"], true) << reminder.line;
  EXPECT_EQ(entries(list()),
            std::set<std::string>{fs::path(reminder.result["id"].get<std::string>()).filename()});
  const auto changed = home.runWithPayload(
      "save", {{"title", "Send the new deck"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}});
  ASSERT_EQ(changed.result["created"], 0) << changed.line;
  EXPECT_EQ(entries(list()),
            std::set<std::string>{fs::path(reminder.result["id"].get<std::string>()).filename()});

  const auto event = calendarSave(eventPayload("Weekly sync", "Roadmap"));
  ASSERT_EQ(event.result["ok"], true) << event.line;
  EXPECT_EQ(entries(calendar()),
            std::set<std::string>{fs::path(event.result["id"].get<std::string>()).filename()});
}

// The host may run two saves at once (two recordings finishing): one key, one item.
TEST_F(StoreIntegrity, RunsAtOnceNeverDuplicateAnItem) {
  constexpr int kRuns = 8;
  std::vector<std::future<HelperAnswer>> reminders;
  std::vector<std::future<HelperAnswer>> events;
  for (int i = 0; i < kRuns; ++i) {
    reminders.push_back(std::async(std::launch::async, [this] {
      return home.runWithPayload(
          "save", {{"title", "Send the deck"}, {"dueTimeMs", kDue}, {"reminderKey", "item-42"}});
    }));
    events.push_back(std::async(std::launch::async, [this] {
      return calendarSave(eventPayload("Weekly sync", "Roadmap"));
    }));
  }
  std::set<std::string> reminderIds;
  std::set<std::string> eventIds;
  int created = 0;
  for (auto& run : reminders) {
    const HelperAnswer answer = run.get();
    ASSERT_EQ(answer.result["ok"], true) << answer.line;
    reminderIds.insert(answer.result["id"].get<std::string>());
    created += answer.result["created"].get<int>();
  }
  for (auto& run : events) {
    const HelperAnswer answer = run.get();
    ASSERT_EQ(answer.result["ok"], true) << answer.line;
    eventIds.insert(answer.result["id"].get<std::string>());
  }
  EXPECT_EQ(reminderIds.size(), 1u);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(itemFiles(list()).size(), 1u);
  EXPECT_EQ(eventIds.size(), 1u);
  EXPECT_EQ(itemFiles(calendar()).size(), 1u);
}

// A FIFO where an item belongs is not an item: skipped, and left alone.
TEST_F(StoreIntegrity, AFifoInACollectionIsSkipped) {
  ASSERT_EQ(::mkfifo((calendar() / "pipe.ics").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((list() / "pipe.ics").c_str(), 0600), 0);
  const auto event = calendarSave(eventPayload("Weekly sync", "Roadmap"));
  EXPECT_EQ(event.result["ok"], true) << event.line;
  EXPECT_EQ(home.runWithPayload("exists", {{"reminderKey", "k"}}).result,
            json({{"ok", true}, {"exists", 0}}));
  EXPECT_TRUE(fs::is_fifo(calendar() / "pipe.ics"));
}

// A FIFO where khal's or todoman's configuration is expected reads as no configuration: the
// helper falls back to its own store.
TEST(ConfigurationFiles, AFifoIsUnreadableAndTheOwnStoreServes) {
  HelperHome home(/*useStoreSetting=*/false);
  for (const fs::path file :
       {home.configHome() / "khal" / "config", home.configHome() / "todoman" / "config.py"}) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  }
  EXPECT_EQ(
      home.run({"status"}).result,
      json({{"ok", false}, {"authorization", "not_determined"}, {"reason", "not_determined"}}));
  EXPECT_EQ(home.run({"calendar-status"}).result, json({{"ok", false},
                                                        {"authorization", "not_determined"},
                                                        {"errorCode", "PERMISSION_DENIED"}}));
  home.grantAccess();
  EXPECT_EQ(home.run({"status"}).result, json({{"ok", true}, {"authorization", "authorized"}}));
  const auto event = home.run({"calendar-save"}, eventPayload("Weekly sync", "Roadmap").dump());
  ASSERT_EQ(event.result["ok"], true) << event.line;
  EXPECT_EQ(fs::path(event.result["id"].get<std::string>()).parent_path(),
            home.dataHome() / "corvena" / "vdir" / "calendar");
}

}  // namespace
}  // namespace corvena::testing
