// "calendar-find" and "calendar-save" through the program, on a temporary vdir store.
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

namespace corvena::testing {
namespace {

using nlohmann::json;

// The upper-case letters matter, because matching is case-sensitive. The event texts below repeat
// this value as literals and have to change with it.
constexpr const char* kSyncId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr double kStart = 1760000000000;  // 2025-10-09T08:53:20Z
constexpr double kHour = 3600000;
constexpr double k366Days = 31622400000;

// A valid payload with the given keys replaced. update() keeps a null value as null and does not
// remove the key, so {"title", null} sends an explicit null. Keys that are not in the base, such
// as eventId, are added.
json recording(json changes = json::object()) {
  json payload = {{"syncId", kSyncId},
                  {"startedAtMs", kStart},
                  {"endedAtMs", kStart + kHour},
                  {"title", "Weekly sync"},
                  {"brief", "Roadmap and hiring"}};
  payload.update(changes);
  return payload;
}

// Compared as a whole answer, so an additional key such as an id would fail the test.
const json kInvalidArgs = {{"ok", false}, {"errorCode", "INVALID_ARGS"}};

class CalendarCommands : public ::testing::Test {
 protected:
  void SetUp() override { home.grantAccess(); }

  HelperAnswer save(const json& payload) const {
    return home.run({"calendar-save"}, payload.dump());
  }
  HelperAnswer find(const json& payload) const {
    return home.run({"calendar-find"}, payload.dump());
  }
  std::filesystem::path calendar() const { return home.storeRoot() / "calendar"; }
  // An event of another program in the calendar.
  void addEvent(const std::string& file, const std::string& start, const std::string& end,
                const std::string& extra) const {
    // The file name doubles as the UID. The extra text is inserted as it is before END:VEVENT, so
    // each property in it must bring its own CRLF.
    writeText(calendar() / file,
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" +
                  file + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end +
                  "\r\nSUMMARY:Other\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  // An event's identifier is the full path of its file, for events the helper saved as well as for
  // those of other programs.
  std::string idOf(const std::string& file) const { return (calendar() / file).string(); }

  // GoogleTest builds a new fixture for each test, so each one starts with its own home.
  HelperHome home;
};

TEST_F(CalendarCommands, SaveCreatesOneEventAndFindsItAgain) {
  const auto created = save(recording());
  ASSERT_EQ(created.result["ok"], true) << created.line;
  const std::string id = created.result["id"];
  EXPECT_EQ(created.result, json({{"ok", true}, {"id", id}}));
  ASSERT_EQ(itemFiles(calendar()).size(), 1u);
  // Ties the answered id to the one file in the store; later steps use it both as a path and as
  // eventId.
  EXPECT_EQ(itemFiles(calendar())[0].string(), id);

  const std::string text = readText(id);
  EXPECT_NE(text.find("SUMMARY:Weekly sync"), std::string::npos) << text;
  EXPECT_NE(text.find("DTSTART:20251009T085320Z"), std::string::npos) << text;
  EXPECT_NE(text.find("DTEND:20251009T095320Z"), std::string::npos) << text;

  // The same recording again: the same event, nothing new, nothing changed.
  const auto again = save(recording({{"title", "Renamed"}}));
  EXPECT_EQ(again.result, json({{"ok", true}, {"id", id}}));
  EXPECT_EQ(itemFiles(calendar()).size(), 1u);
  // Saving again is a lookup first: the new title is ignored and the file stays identical, so
  // edits the user made to the event would survive a repeated save.
  EXPECT_EQ(readText(id), text);
  EXPECT_EQ(find(recording()).result, json({{"ok", true}, {"id", id}}));
  EXPECT_EQ(find(recording({{"eventId", id}})).result, json({{"ok", true}, {"id", id}}));
}

TEST_F(CalendarCommands, FindWithoutAMatchAnswersAnEmptyIdentifier) {
  // No match is a success with an empty id, not an error, so callers have to test the id as well
  // as ok.
  EXPECT_EQ(find(recording()).result, json({{"ok", true}, {"id", ""}}));
  EXPECT_TRUE(itemFiles(calendar()).empty());
}

struct InvalidCase {
  const char* name;
  std::string input;  // standard input
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Failures then show the case name and not the raw bytes of the struct.
void PrintTo(const InvalidCase& c, std::ostream* os) {
  *os << c.name;
}

class CalendarInvalidInput : public CalendarCommands,
                             public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(CalendarInvalidInput, BothCommandsRejectIt) {
  for (const char* command : {"calendar-find", "calendar-save"}) {
    const auto answer = home.run({command}, GetParam().input);
    EXPECT_EQ(answer.result, kInvalidArgs) << command << ": " << answer.line;
    // A refused request still exits with 0; the error is carried by the JSON answer alone.
    EXPECT_EQ(answer.exitStatus, 0);
  }
  EXPECT_TRUE(itemFiles(calendar()).empty());
}

// The text cases hold the right numbers and fail for their type alone. StartNegative also moves
// the end to 10, leaving a valid length of 15 ms, so the negative start is what gets it refused.
// LongerThan366Days is one millisecond over the limit. The names become parts of test names, which
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Payloads, CalendarInvalidInput,
    ::testing::Values(
        InvalidCase{"EmptyInput", ""}, InvalidCase{"NotJson", "{\"syncId\":"},
        InvalidCase{"JsonArray", json::array({recording()}).dump()},
        InvalidCase{"JsonString", "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""},
        InvalidCase{"SyncIdNotAUuid", recording({{"syncId", "6F9619FF-8B86-D011-B42D"}}).dump()},
        InvalidCase{"SyncIdWithoutHyphens",
                    recording({{"syncId", "6F9619FF8B86D011B42D00C04FC964FF"}}).dump()},
        InvalidCase{"SyncIdNumber", recording({{"syncId", 42}}).dump()},
        InvalidCase{"StartZero", recording({{"startedAtMs", 0}}).dump()},
        InvalidCase{"StartNegative", recording({{"startedAtMs", -5}, {"endedAtMs", 10}}).dump()},
        InvalidCase{"StartAsText", recording({{"startedAtMs", "1760000000000"}}).dump()},
        InvalidCase{"EndAsText", recording({{"endedAtMs", "1760003600000"}}).dump()},
        InvalidCase{"EndEqualsStart", recording({{"endedAtMs", kStart}}).dump()},
        InvalidCase{"EndBeforeStart", recording({{"endedAtMs", kStart - 1}}).dump()},
        InvalidCase{"LongerThan366Days", recording({{"endedAtMs", kStart + k366Days + 1}}).dump()}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingFieldCase {
  const char* name;
  json changes;
};

void PrintTo(const MissingFieldCase& c, std::ostream* os) {
  *os << c.name;
}

class CalendarCreateNeeds : public CalendarCommands,
                            public ::testing::WithParamInterface<MissingFieldCase> {};

// The same payload goes to both commands: saving refuses it, while finding accepts it and reports
// no match. Title and brief are thus checked only where an event would be written.
TEST_P(CalendarCreateNeeds, TitleAndBrief) {
  EXPECT_EQ(save(recording(GetParam().changes)).result, kInvalidArgs);
  // Finding needs neither.
  EXPECT_EQ(find(recording(GetParam().changes)).result, json({{"ok", true}, {"id", ""}}));
  EXPECT_TRUE(itemFiles(calendar()).empty());
}

// A title of nothing but whitespace counts as missing, just like null, an empty text or a value of
// another type. The nested braces form a JSON object, which update() in recording() needs.
INSTANTIATE_TEST_SUITE_P(Payloads, CalendarCreateNeeds,
                         ::testing::Values(MissingFieldCase{"NoTitle", {{"title", nullptr}}},
                                           MissingFieldCase{"BlankTitle", {{"title", " \n\t "}}},
                                           MissingFieldCase{"TitleNotText", {{"title", 7}}},
                                           MissingFieldCase{"NoBrief", {{"brief", ""}}},
                                           MissingFieldCase{"BriefNotText",
                                                            {{"brief", json::object()}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive; together with the LongerThan366Days case it fixes the boundary to the
// millisecond.
TEST_F(CalendarCommands, ADurationOfExactly366DaysIsAccepted) {
  const auto answer = save(recording({{"endedAtMs", kStart + k366Days}}));
  EXPECT_EQ(answer.result["ok"], true) << answer.line;
}

TEST_F(CalendarCommands, TheNotesHoldTheBriefAndTheMarkerLineWithTheIdentifierAsReceived) {
  const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const auto answer =
      save(recording({{"syncId", "  " + lower + "\n"}, {"brief", "  Line one\nLine two  "}}));
  ASSERT_EQ(answer.result["ok"], true) << answer.line;
  // Unfolded DESCRIPTION: the trimmed brief, a blank line, the marker.
  std::string text = readText(answer.result["id"].get<std::string>());
  // iCalendar folds long lines by inserting CRLF and a space, which could split the expected text
  // anywhere. Each pass removes one such three-character break, until none is left.
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  // The file holds line breaks inside the value as a backslash and an n, hence the doubled
  // backslashes here. Two of them in a row make the blank line, and the real CRLF at the end shows
  // that the marker comes last.
  EXPECT_NE(text.find("DESCRIPTION:Line one\\nLine two\\n\\nCorvena sync: " + lower + "\r\n"),
            std::string::npos)
      << text;
  // An identifier differing only in case is another recording.
  EXPECT_EQ(find(recording()).result, json({{"ok", true}, {"id", ""}}));
}

TEST_F(CalendarCommands, MatchesEventsOfOtherProgramsByMarkerOrLegacyLink) {
  // The marker stands between other notes, so it has to be recognised as one line of the
  // description and not as the whole of it.
  addEvent("marker.ics", "20251009T085300Z", "20251009T095300Z",
           "DESCRIPTION:Notes\\nCorvena sync: 6F9619FF-8B86-D011-B42D-00C04FC964FF\\nmore\r\n");
  EXPECT_EQ(find(recording()).result, json({{"ok", true}, {"id", idOf("marker.ics")}}));
  // Saving adopts the event of the other program instead of adding a second one for the same
  // recording.
  EXPECT_EQ(save(recording()).result, json({{"ok", true}, {"id", idOf("marker.ics")}}));
  EXPECT_EQ(itemFiles(calendar()).size(), 1u);
}

struct WindowCase {
  const char* name;
  std::string start;
  std::string end;
  // Whether the event overlaps the widened window; if not, the search must answer an empty id.
  bool found;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

class CalendarSearchWindow : public CalendarCommands,
                             public ::testing::WithParamInterface<WindowCase> {};

// The recording runs 08:53:20 to 09:53:20; the search adds 60 s on both sides.
TEST_P(CalendarSearchWindow, FindsEventsThatOverlapTheRecordingWithAMinuteMargin) {
  // These events carry the identifier only as sync_id in a link, without a marker line, so the
  // cases also cover recognition by link.
  addEvent("event.ics", GetParam().start, GetParam().end,
           "URL:https://app.example.com/"
           "deeplink_recording?sync_id=6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n");
  EXPECT_EQ(find(recording()).result,
            json({{"ok", true}, {"id", GetParam().found ? idOf("event.ics") : ""}}));
}

// With the margin the window runs from 08:52:20 to 09:54:20. An event ending at 08:52:30 is found
// though it is over before the recording starts, while one ending at 08:52:10 is not. At the other
// end, a start at 09:54:10 is inside and one at 09:54:30 outside. Encloses has both its ends
// outside the window, so looking only for an end that falls inside would miss it.
INSTANTIATE_TEST_SUITE_P(
    Events, CalendarSearchWindow,
    ::testing::Values(
        WindowCase{"Same", "20251009T085320Z", "20251009T095320Z", true},
        WindowCase{"Starts59sEarlier", "20251009T085221Z", "20251009T085240Z", true},
        WindowCase{"EndsInsideLeadingMargin", "20251009T080000Z", "20251009T085230Z", true},
        WindowCase{"EndsBeforeWindow", "20251009T080000Z", "20251009T085210Z", false},
        WindowCase{"StartsInsideTrailingMargin", "20251009T095410Z", "20251009T100000Z", true},
        WindowCase{"StartsAfterWindow", "20251009T095430Z", "20251009T100000Z", false},
        WindowCase{"Encloses", "20251008T000000Z", "20251010T000000Z", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The eventId is only a hint. It names an existing event here, but without the marker that event
// is not accepted, and the search goes on as if no id had been given.
TEST_F(CalendarCommands, AnEventIdWithoutTheMarkerIsIgnoredAndTheWindowSearched) {
  addEvent("elsewhere.ics", "20240101T100000Z", "20240101T110000Z", "DESCRIPTION:Unrelated\r\n");
  addEvent("match.ics", "20251009T085320Z", "20251009T095320Z",
           "DESCRIPTION:Corvena sync: 6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n");
  EXPECT_EQ(find(recording({{"eventId", idOf("elsewhere.ics")}})).result,
            json({{"ok", true}, {"id", idOf("match.ics")}}));
}

// An event the user moved to another year can be reached only through its id. The second search,
// without the id, shows that the window alone does not find it.
TEST_F(CalendarCommands, AnEventIdOutsideTheWindowIsFoundWhenItCarriesTheMarker) {
  addEvent("moved.ics", "20240101T100000Z", "20240101T110000Z",
           "DESCRIPTION:Corvena sync: 6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n");
  EXPECT_EQ(find(recording({{"eventId", idOf("moved.ics")}})).result,
            json({{"ok", true}, {"id", idOf("moved.ics")}}));
  EXPECT_EQ(find(recording()).result, json({{"ok", true}, {"id", ""}}));
}

TEST_F(CalendarCommands, AnEventIdNamingAPathOutsideTheStoreIsNeverRead) {
  const auto outside = home.home() / "outside.ics";
  // Marker and start time both fit the recording, so the content gives no reason to turn this
  // event down; only its place outside the store does.
  writeText(outside,
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20251009T085320Z\r\n"
            "DESCRIPTION:Corvena sync: "
            "6F9619FF-8B86-D011-B42D-00C04FC964FF\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // One absolute path and two that begin inside the calendar and climb out through "..", so
  // comparing the start of the path text would not be enough to refuse them.
  for (const std::string& id : {outside.string(), (calendar() / ".." / "outside.ics").string(),
                                (calendar() / "../../outside.ics").string()}) {
    EXPECT_EQ(find(recording({{"eventId", id}})).result, json({{"ok", true}, {"id", ""}})) << id;
  }
}

TEST_F(CalendarCommands, MalformedItemsAreSkippedAndKept) {
  // Cut off without its END lines and with a date that cannot be parsed.
  const std::string broken = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:garbage\r\n";
  writeText(calendar() / "broken.ics", broken);
  // The explicit length is needed: the text begins with a NUL, at which a plain C string would
  // end, leaving the file empty.
  writeText(calendar() / "binary.ics", std::string("\0\xff\xfe\x01", 4));
  writeText(calendar() / "empty.ics", "");
  const auto answer = save(recording());
  ASSERT_EQ(answer.result["ok"], true) << answer.line;
  // Both commands have to get past the broken files: saving writes its event beside them, and
  // finding then answers the same id.
  EXPECT_EQ(find(recording()).result, answer.result);
  // The files may belong to other programs, so they must stay byte for byte as they were.
  EXPECT_EQ(readText(calendar() / "broken.ics"), broken);
  EXPECT_EQ(readText(calendar() / "binary.ics"), std::string("\0\xff\xfe\x01", 4));
  EXPECT_TRUE(std::filesystem::exists(calendar() / "empty.ics"));
}

TEST_F(CalendarCommands, NoWritableDefaultCalendarIsNoCalendar) {
  // Only a read-only calendar: khal's configuration says so.
  HelperHome khalHome(/*useStoreSetting=*/false);
  // Uses a second home of its own, where the calendar comes from khal's configuration and not from
  // the store setting used by the fixture.
  const auto events = khalHome.home() / "calendars" / "work";
  std::filesystem::create_directories(events);
  writeText(khalHome.configHome() / "khal" / "config",
            "[calendars]\n[[work]]\npath = " + events.string() + "\nreadonly = True\n");
  EXPECT_EQ(khalHome.run({"calendar-save"}, recording().dump()).result,
            json({{"ok", false}, {"errorCode", "NO_CALENDAR"}}));
  // The directory exists and could take a file, so it is the readonly entry that has to keep the
  // helper from writing.
  EXPECT_TRUE(itemFiles(events).empty());
}

TEST_F(CalendarCommands, DatesBeyondWhatTheCalendarHoldsFailToSave) {
  // This is 10000-01-01T00:00:00Z, the first moment whose year no longer fits the four digits of
  // an iCalendar date. The payload itself is valid, with a positive start and a length of one
  // hour, so the answer is SAVE_FAILED and not INVALID_ARGS.
  const double year10000 = 253402300800000.0;
  const auto answer =
      save(recording({{"startedAtMs", year10000}, {"endedAtMs", year10000 + kHour}}));
  EXPECT_EQ(answer.result, json({{"ok", false}, {"errorCode", "SAVE_FAILED"}}));
  // A failed save must not leave a partly written event behind.
  EXPECT_TRUE(itemFiles(calendar()).empty());
}

}  // namespace
}  // namespace corvena::testing
