// "save", "delete" and "exists" through the program, on a temporary vdir store.
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

namespace corvena::testing {
namespace {

using nlohmann::json;

constexpr double kDue = 1760000000000;  // 2025-10-09T08:53:20Z

const json kTitleRequired = {
    {"ok", false}, {"errorCode", "INVALID_ARGS"}, {"error", "title is required"}};
const json kIdentifiersRequired = {
    {"ok", false}, {"errorCode", "INVALID_ARGS"}, {"error", "reminder identifiers are required"}};

class ReminderCommands : public ::testing::Test {
 protected:
  // Access comes first: without a grant the helper reports not_determined.
  void SetUp() override { home.grantAccess(); }

  HelperAnswer run(const std::string& command, const json& payload) const {
    return home.runWithPayload(command, payload);
  }
  std::filesystem::path list() const { return home.storeRoot() / "reminders"; }
  // The item text with folded lines joined.
  static std::string unfolded(const std::string& id) {
    std::string text = readText(id);
    // iCalendar folds a long line as CRLF plus one space, so those three characters go: a line
    // split inside "apple-reminder" is whole again. Each pass shortens the text by three, which
    // ends the loop.
    for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
    return text;
  }
  // Both line ends are part of the search, so the whole line must match: "DUE:20251009" is not
  // found in "DUE:20251009T085300", and parameters such as ";VALUE=DATE" have to be spelled out.
  static bool has(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  // A to-do of another program in the list.
  void addTodo(const std::string& file, const std::string& uid, const std::string& extra) const {
    // extra goes in just before END:VTODO, so it must be empty or consist of whole lines that each
    // end in CRLF.
    writeText(list() / file,
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
                  "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Theirs\r\n" + extra +
                  "END:VTODO\r\nEND:VCALENDAR\r\n");
  }

  HelperHome home;
};

TEST_F(ReminderCommands, SaveCreatesAReminderAndFindsItByEachIdentifier) {
  const auto created = run("save", {{"title", " Send the deck "},
                                    {"notes", "To the board"},
                                    {"dueTimeMs", kDue},
                                    {"reminderKey", "item-1"}});
  ASSERT_EQ(created.result["ok"], true) << created.line;
  const std::string id = created.result["id"];
  const std::string external = created.result["externalIdentifier"];
  // id and externalIdentifier are copied from the answer itself, so this checks the other values
  // and that no further field comes along.
  EXPECT_EQ(created.result, json({{"ok", true},
                                  {"id", id},
                                  {"created", 1},
                                  {"externalIdentifier", external},
                                  {"reminderKey", "item-1"}}));
  // JSON equality treats 1 and 1.0 as the same number, so the integer type needs its own check.
  EXPECT_TRUE(created.result["created"].is_number_integer());
  ASSERT_EQ(itemFiles(list()), std::vector<std::filesystem::path>{id});

  const std::string text = unfolded(id);
  EXPECT_TRUE(has(text, "SUMMARY:Send the deck")) << text;
  EXPECT_TRUE(has(text, "DESCRIPTION:To the board")) << text;
  // 1760000000000 ms is 08:53:20 UTC; the seconds are dropped and no Z is written. The expected
  // hour holds while the helper's time zone is UTC.
  EXPECT_TRUE(has(text, "DUE:20251009T085300")) << text;  // minutes, the user's wall clock
  EXPECT_TRUE(has(text, "UID:" + external)) << text;
  EXPECT_TRUE(has(text, "URL:corvena://apple-reminder/item-1")) << text;

  // The fourth identity pairs an id that matches nothing with a good key: a stale reminderId must
  // not stop the search by key.
  for (const json& identity :
       {json{{"reminderId", id}}, json{{"externalIdentifier", external}},
        json{{"reminderKey", "item-1"}}, json{{"reminderId", "gone"}, {"reminderKey", "item-1"}}}) {
    EXPECT_EQ(run("exists", identity).result, json({{"ok", true}, {"exists", 1}})) << identity;
    json update = identity;
    update.update({{"title", "Send the deck"}, {"dueTimeMs", kDue}});
    EXPECT_EQ(run("save", update).result["created"], 0) << identity;
  }
  EXPECT_EQ(itemFiles(list()).size(), 1u);
}

// Three saves go to one item by its key, and each starts from the state the one before it left, so
// their order matters.
TEST_F(ReminderCommands, SaveChangesAFoundReminderFieldByField) {
  const auto created =
      run("save", {{"title", "Call"}, {"notes", "n"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}});
  const std::string id = created.result["id"];

  // Date only, completed.
  EXPECT_EQ(run("save", {{"reminderKey", "k"},
                         {"title", "Call"},
                         {"dueTimeMs", kDue},
                         {"hasTime", false},
                         {"isCompleted", true}})
                .result["ok"],
            true);
  std::string text = unfolded(id);
  EXPECT_TRUE(has(text, "DUE;VALUE=DATE:20251009")) << text;
  EXPECT_TRUE(has(text, "STATUS:COMPLETED")) << text;
  // The save sent no notes at all, and that removes the DESCRIPTION written by the first save.
  EXPECT_FALSE(has(text, "DESCRIPTION:n")) << "empty notes clear them:\n" << text;

  // Completion left alone when absent; a zero due time clears the due date of a found reminder.
  EXPECT_EQ(run("save", {{"reminderKey", "k"}, {"title", "Call"}, {"dueTimeMs", 0}}).result["ok"],
            true);
  text = unfolded(id);
  EXPECT_TRUE(has(text, "STATUS:COMPLETED")) << text;
  // Searches for the bare name, so both DUE: and DUE;VALUE=DATE: would be caught. The title and
  // key must not contain these letters.
  EXPECT_EQ(text.find("DUE"), std::string::npos) << text;

  EXPECT_EQ(
      run("save", {{"reminderKey", "k"}, {"title", "Call"}, {"isCompleted", false}}).result["ok"],
      true);
  text = unfolded(id);
  EXPECT_FALSE(has(text, "STATUS:COMPLETED")) << text;
  // The trailing colon aims at the COMPLETED property, which has to go along with the status.
  // "STATUS:COMPLETED" has no colon after it and would not match.
  EXPECT_EQ(text.find("COMPLETED:"), std::string::npos) << text;
}

TEST_F(ReminderCommands, SaveUpdatesOnlyItsFieldsOfAnotherProgramsReminder) {
  // The alarm is a component of its own inside the to-do. A save that rebuilt the item from the
  // payload's fields alone would lose it and the CATEGORIES.
  addTodo("theirs.ics", "their-uid",
          "CATEGORIES:home\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Ping\r\nTRIGGER:-"
          "PT5M\r\nEND:VALARM\r\n");
  addTodo("other.ics", "other-uid", "");
  const std::string before = readText(list() / "other.ics");
  const auto answer = run(
      "save", {{"externalIdentifier", "their-uid"}, {"title", "Ours now"}, {"reminderKey", "k2"}});
  ASSERT_EQ(answer.result["ok"], true) << answer.line;
  EXPECT_EQ(answer.result["created"], 0);
  EXPECT_EQ(answer.result["id"], (list() / "theirs.ics").string());
  EXPECT_EQ(answer.result["externalIdentifier"], "their-uid");
  const std::string text = unfolded(list() / "theirs.ics");
  EXPECT_TRUE(has(text, "SUMMARY:Ours now")) << text;
  EXPECT_TRUE(has(text, "CATEGORIES:home")) << text;
  EXPECT_TRUE(has(text, "TRIGGER:-PT5M")) << text;
  EXPECT_EQ(readText(list() / "other.ics"), before);
  // No temporary file is left behind.
  size_t entries = 0;
  // Walks the directory itself, so hidden and oddly named files count as well. The two expected
  // are theirs.ics and other.ics.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(list())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(ReminderCommands, TheMarkerUrlEncodesTheKeyForAUrlPath) {
  const auto answer =
      run("save", {{"title", "T"}, {"dueTimeMs", kDue}, {"reminderKey", "team a/b ü%"}});
  ASSERT_EQ(answer.result["ok"], true) << answer.line;
  EXPECT_EQ(answer.result["reminderKey"], "team a/b ü%");
  // The space becomes %20, ü its two UTF-8 bytes %C3%BC and the percent sign %25, while the slash
  // stays as it is.
  EXPECT_TRUE(
      has(unfolded(answer.result["id"]), "URL:corvena://apple-reminder/team%20a/b%20%C3%BC%25"));
  EXPECT_EQ(run("exists", {{"reminderKey", "team a/b ü%"}}).result["exists"], 1);
  // A key that is a prefix of the stored one finds nothing: the marker has to match to its end.
  EXPECT_EQ(run("exists", {{"reminderKey", "team a/b"}}).result["exists"], 0);
}

TEST_F(ReminderCommands, DeleteRemovesTheReminderAndSucceedsWhenItIsGone) {
  const auto created = run("save", {{"title", "T"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}});
  addTodo("keep.ics", "keep", "");
  EXPECT_EQ(run("delete", {{"reminderKey", "k"}}).result, json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(created.result["id"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(list() / "keep.ics"));
  EXPECT_EQ(run("exists", {{"reminderKey", "k"}}).result, json({{"ok", true}, {"exists", 0}}));
  // Deleting again still answers ok, so a caller can repeat a delete whose answer it lost.
  EXPECT_EQ(run("delete", {{"reminderKey", "k"}}).result, json({{"ok", true}}));
}

TEST_F(ReminderCommands, AnEventIsNotAReminder) {
  home.run({"calendar-save"}, json({{"syncId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                    {"startedAtMs", kDue},
                                    {"endedAtMs", kDue + 1000},
                                    {"title", "t"},
                                    {"brief", "b"}})
                                  .dump());
  const auto events = itemFiles(home.storeRoot() / "calendar");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(run("exists", {{"reminderId", events[0].string()}}).result["exists"], 0);
  // The id is the path of an existing file, but of an event. Delete answers ok as for a reminder
  // that is gone, and the file must survive it.
  EXPECT_EQ(run("delete", {{"reminderId", events[0].string()}}).result, json({{"ok", true}}));
  EXPECT_TRUE(std::filesystem::exists(events[0]));
}

struct FailureCase {
  const char* name;
  std::string command;
  std::vector<std::string> extraArgs;  // the second argument as given, when not a payload
  // Null stands for no payload. A plain {} would build null too, which is why the cases with an
  // empty payload spell out json::object().
  json payload;
  json expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failure prints the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ReminderFailures : public ReminderCommands,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReminderFailures, AnswerTheirErrorAndWriteNothing) {
  const auto& c = GetParam();
  // A non-null payload without extraArgs goes through run(); extraArgs are passed on untouched;
  // with neither, the command stands alone. DeleteWithoutPayload therefore runs just "delete",
  // while DeleteEmptyPayload sends an empty object.
  const auto answer =
      c.extraArgs.empty() && !c.payload.is_null() ? run(c.command, c.payload) : [&] {
        std::vector<std::string> args{c.command};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        return home.run(args);
      }();
  EXPECT_EQ(answer.result, c.expected) << answer.line;
  // Refusals are told by the JSON answer; the exit status stays 0.
  EXPECT_EQ(answer.exitStatus, 0);
  EXPECT_TRUE(itemFiles(list()).empty());
}

const json kMissingDue = {{"ok", false},
                          {"errorCode", "MISSING_DUE_TIME"},
                          {"error", "A due date is required when creating a reminder"}};

// A payload that cannot be read, or is no object, gets the same answer as one without a title. A
// due time of 0 or sent as text counts as missing, while 1e300 is a number and fails as a date out
// of range. CreateNotAllowed has a valid due time, so its refusal comes from allowCreate.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ReminderFailures,
    ::testing::Values(
        FailureCase{"SaveWithoutPayload", "save", {}, nullptr, kTitleRequired},
        FailureCase{"SaveBadBase64", "save", {"eyJ0aXRsZSI6IlQifQ"}, nullptr, kTitleRequired},
        FailureCase{
            "SaveBase64WithLineBreak", "save", {"eyJ0aXRs\nZSI6IlQifQ=="}, nullptr, kTitleRequired},
        FailureCase{
            "SaveBase64OfNotJson", "save", {base64Of("{\"title\":")}, nullptr, kTitleRequired},
        FailureCase{"SaveBase64OfArray",
                    "save",
                    {base64Of("[{\"title\":\"T\"}]")},
                    nullptr,
                    kTitleRequired},
        FailureCase{
            "SaveTitleNotText", "save", {}, {{"title", true}, {"dueTimeMs", kDue}}, kTitleRequired},
        FailureCase{"SaveBlankTitle",
                    "save",
                    {},
                    {{"title", "\u3000 \n"}, {"dueTimeMs", kDue}},
                    kTitleRequired},
        FailureCase{"CreateWithoutDue", "save", {}, {{"title", "T"}}, kMissingDue},
        FailureCase{
            "CreateWithZeroDue", "save", {}, {{"title", "T"}, {"dueTimeMs", 0}}, kMissingDue},
        FailureCase{"CreateWithDueAsText",
                    "save",
                    {},
                    {{"title", "T"}, {"dueTimeMs", "1760000000000"}},
                    kMissingDue},
        FailureCase{
            "CreateNotAllowed",
            "save",
            {},
            {{"title", "T"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}, {"allowCreate", false}},
            {{"ok", false},
             {"errorCode", "REMINDER_NOT_FOUND"},
             {"error", "Existing reminder could not be found"}}},
        FailureCase{"DueBeyondTheCalendar",
                    "save",
                    {},
                    {{"title", "T"}, {"dueTimeMs", 1e300}},
                    {{"ok", false},
                     {"errorCode", "SAVE_FAILED"},
                     {"error", "A date of the item is out of range"}}},
        FailureCase{"DeleteWithoutPayload", "delete", {}, nullptr, kIdentifiersRequired},
        FailureCase{"DeleteEmptyPayload", "delete", {}, json::object(), kIdentifiersRequired},
        FailureCase{"DeleteBlankIdentifiers",
                    "delete",
                    {},
                    {{"reminderId", " "}, {"externalIdentifier", 5}, {"reminderKey", nullptr}},
                    kIdentifiersRequired},
        FailureCase{"ExistsEmptyPayload", "exists", {}, json::object(), kIdentifiersRequired},
        FailureCase{"ExistsNotBase64", "exists", {"%%%%"}, nullptr, kIdentifiersRequired}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReminderCommands, MalformedItemsAreSkippedAndKept) {
  // The broken item carries the very marker the test looks for but never closes its components. If
  // it were read as a reminder, the commands below could change or delete it.
  writeText(list() / "broken.ics",
            "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nURL:corvena://apple-reminder/k");
  writeText(list() / "not-ical.ics", "hello\n");
  const auto created = run("save", {{"title", "T"}, {"dueTimeMs", kDue}, {"reminderKey", "k"}});
  ASSERT_EQ(created.result["ok"], true) << created.line;
  EXPECT_EQ(run("exists", {{"reminderKey", "k"}}).result["exists"], 1);
  EXPECT_EQ(run("delete", {{"reminderKey", "k"}}).result, json({{"ok", true}}));
  EXPECT_EQ(readText(list() / "broken.ics"),
            "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nURL:corvena://apple-reminder/k");
  EXPECT_EQ(readText(list() / "not-ical.ics"), "hello\n");
}

}  // namespace
}  // namespace corvena::testing
