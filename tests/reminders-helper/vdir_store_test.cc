// The vdir store below the commands: where it finds the collections, and how it reads the
// items other programs write (time zones, all-day and repeating events, durations).
#include "reminders-helper/vdir/vdir_store.h"
#include "reminders-helper/vdir/store_location.h"
#include "tests/reminders-helper/helper_process.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <map>

namespace corvena::reminders::vdir {
namespace {

namespace fs = std::filesystem;
using ::corvena::testing::writeText;

class StoreLocationTest : public ::testing::Test {
 protected:
  // The lookup reads the test's map instead of the process environment, so settings of the machine
  // do not reach it. A name missing from the map gives nullopt, like an unset variable.
  StoreLocation locate() {
    return locateStore([this](const char* name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    });
  }
  fs::path home() const { return scratch.path(); }
  fs::path directory(const std::string& relative) const {
    fs::create_directories(home() / relative);
    return home() / relative;
  }
  static std::vector<std::string> names(const CollectionSet& set) {
    std::vector<std::string> result;
    for (const auto& collection : set.collections) result.push_back(collection.name);
    return result;
  }

  ::corvena::testing::ScratchDirectory scratch;
  // Uses scratch, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::map<std::string, std::string> environment{{"HOME", scratch.path().string()}};
};

TEST_F(StoreLocationTest, WithoutAnythingTheDefaultVdirIsWhereCollectionsWillBeCreated) {
  const auto location = locate();
  EXPECT_TRUE(location.calendars.collections.empty());
  // With XDG_DATA_HOME unset, the data directory is .local/share under HOME. Nothing exists there
  // yet, so this is a place to create.
  EXPECT_EQ(location.calendars.creationPath, home() / ".local/share/corvena/vdir/calendar");
  EXPECT_EQ(location.lists.creationPath, home() / ".local/share/corvena/vdir/reminders");
}

TEST_F(StoreLocationTest, OurSettingComesFirstAndSharesForeignCollections) {
  environment["CORVENA_REMINDERS_VDIR"] = (home() / "own").string();
  directory("own/calendar");
  directory("own/reminders");
  directory("own/synced");
  directory("own/.hidden");
  // This calendar exists and could be used, but our setting wins, so k must not turn up in the
  // names.
  writeText(home() / ".config/khal/config",
            "[calendars]\n[[k]]\npath = " + directory("khal/k").string() + "\n");
  const auto location = locate();
  // A directory of another name can hold either kind, so synced is in both sets, while calendar
  // and reminders each stay in their own. The hidden directory is skipped.
  EXPECT_EQ(names(location.calendars), (std::vector<std::string>{"calendar", "synced"}));
  EXPECT_EQ(names(location.lists), (std::vector<std::string>{"reminders", "synced"}));
  EXPECT_EQ(location.calendars.defaultPath, home() / "own/calendar");
  EXPECT_EQ(location.lists.defaultPath, home() / "own/reminders");
}

TEST_F(StoreLocationTest, KhalCalendarsWithTheirDefaultReadOnlyAndDiscoveredOnes) {
  environment["XDG_CONFIG_HOME"] = (home() / "conf").string();
  directory("cals/a");
  directory("cals/b");
  directory("discover/x");
  directory("discover/y");
  // The path under [locale] must not be taken for a calendar, and missing is left out because its
  // directory does not exist. A discover entry stands for the directories its pattern matches, so
  // found gives x and y.
  writeText(home() / "conf/khal/config",
            "# comment\n[calendars]\n  [[first]]\n    path = ~/cals/a\n    readonly = True\n"
            "  [[second]]\n    path = \"" +
                (home() / "cals/b").string() +
                "\"\n    type = calendar\n"
                "  [[found]]\n    path = ~/discover/*\n    type = discover\n"
                "  [[missing]]\n    path = ~/nowhere\n"
                "[locale]\npath = ~/cals/ignored\n[default]\ndefault_calendar = second\n");
  const auto location = locate();
  EXPECT_EQ(names(location.calendars), (std::vector<std::string>{"first", "second", "x", "y"}));
  EXPECT_TRUE(location.calendars.collections[0].readOnly);
  EXPECT_FALSE(location.calendars.collections[1].readOnly);
  // default_calendar names a section, here second, which need not be the first one in the file.
  EXPECT_EQ(location.calendars.defaultPath, home() / "cals/b");
  // Reminders are not khal's: the default vdir holds them.
  EXPECT_EQ(location.lists.creationPath, home() / ".local/share/corvena/vdir/reminders");
}

TEST_F(StoreLocationTest, TodomanListsNamedByDisplayName) {
  directory("tasks/one");
  directory("tasks/two");
  writeText(home() / "tasks/two/displayname", "Errands\n");
  writeText(home() / ".config/todoman/config.py",
            "path = '~/tasks/*'\ndate_format = \"%Y-%m-%d\"\ndefault_list = \"Errands\"\n");
  const auto location = locate();
  // The trailing newline of displayname is dropped. Errands comes after one, so the order is not
  // that of the display names.
  EXPECT_EQ(names(location.lists), (std::vector<std::string>{"one", "Errands"}));
  // default_list is matched against the display name, not the directory name two.
  EXPECT_EQ(location.lists.defaultPath, home() / "tasks/two");
}

TEST_F(StoreLocationTest, AConfigurationWithoutExistingCollectionsIsPassedOver) {
  writeText(home() / ".config/khal/config", "[calendars]\n[[gone]]\npath = ~/gone\n");
  writeText(home() / ".config/todoman/config.py", "path = \"~/gone/*\"\n");
  // Just the calendar half of the default vdir exists, so calendars are found there while the
  // lists stay empty.
  directory(".local/share/corvena/vdir/calendar");
  const auto location = locate();
  EXPECT_EQ(names(location.calendars), std::vector<std::string>{"calendar"});
  EXPECT_TRUE(location.lists.collections.empty());
}

// Items as other programs write them.
class VdirEvents : public ::testing::Test {
 protected:
  VdirEvents() { fs::create_directories(scratch.path() / "calendar"); }
  // Each call builds a new store. root is copied into both lambdas, so they do not refer back to
  // the fixture.
  VdirStore store() {
    const fs::path root = scratch.path();
    return VdirStore([root] {
      return locateStore([root](const char* name) -> std::optional<std::string> {
        if (std::string(name) == kStoreSetting) return root.string();
        return std::nullopt;
      });
    });
  }
  void add(const std::string& file, const std::string& body) {
    writeText(
        scratch.path() / "calendar" / file,
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n");
  }
  // Gives the file names in the order the store returns them. start and end are seconds since the
  // epoch, not the milliseconds of the command payloads.
  std::vector<std::string> found(double start, double end) {
    std::vector<std::string> files;
    for (const auto& event : store().eventsMatching(start, end))
      files.push_back(fs::path(event.identifier).filename());
    return files;
  }

  ::corvena::testing::ScratchDirectory scratch;
};

constexpr double kDay = 86400;
constexpr double k20251009 = 1759968000;  // 2025-10-09T00:00:00Z

TEST_F(VdirEvents, ReadsTimeZonesDurationsAllDayAndRepeatingEvents) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone name is the file's own, so the offset has to come from its VTIMEZONE: 12:00 at +0200
  // is 10:00 UTC. Read as UTC, the event would miss the 10:30 to 10:36 window below.
  add("zoned.ics",
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Plus2\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:zoned\r\nDTSTART;TZID=Custom/Plus2:20251009T120000\r\n"
      "DTEND;TZID=Custom/Plus2:20251009T130000\r\nEND:VEVENT\r\n");  // 10:00-11:00 UTC
  add("duration.ics",
      "BEGIN:VEVENT\r\nUID:duration\r\nDTSTART:20251009T140000Z\r\nDURATION:PT2H\r\nEND:"
      "VEVENT\r\n");
  // With no end and no duration, a date alone lasts that whole day.
  add("allday.ics", "BEGIN:VEVENT\r\nUID:allday\r\nDTSTART;VALUE=DATE:20251011\r\nEND:VEVENT\r\n");
  // The first occurrence is 40 weeks before 9 October, so the rule has to be expanded to reach the
  // windows asked for.
  add("weekly.ics",
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTART:20250102T090000Z\r\nDTEND:20250102T093000Z\r\n"
      "RRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n");  // Thursdays 09:00-09:30 UTC, 2025-10-09 among them

  EXPECT_EQ(found(k20251009 + 10.5 * 3600, k20251009 + 10.6 * 3600),
            std::vector<std::string>{"zoned.ics"});
  // 14:00 plus two hours ends at 16:00: the window from 15:54 to 16:30 still overlaps it, and the
  // next one, from 16:06, does not.
  EXPECT_EQ(found(k20251009 + 15.9 * 3600, k20251009 + 16.5 * 3600),
            std::vector<std::string>{"duration.ics"});
  EXPECT_EQ(found(k20251009 + 16.1 * 3600, k20251009 + 17 * 3600), std::vector<std::string>{});
  EXPECT_EQ(found(k20251009 + 2 * kDay + 3600, k20251009 + 2 * kDay + 7200),
            std::vector<std::string>{"allday.ics"});
  EXPECT_EQ(found(k20251009 + 9.25 * 3600, k20251009 + 9.3 * 3600),
            std::vector<std::string>{"weekly.ics"});
  // The same minutes one day later, a Friday, fall between two occurrences.
  EXPECT_EQ(found(k20251009 + kDay + 9.25 * 3600, k20251009 + kDay + 9.3 * 3600),
            std::vector<std::string>{});
  // In the order of their start.
  EXPECT_EQ(found(k20251009, k20251009 + 3 * kDay),
            (std::vector<std::string>{"weekly.ics", "zoned.ics", "duration.ics", "allday.ics"}));
}

TEST_F(VdirEvents, AnItemSavedAgainKeepsItsFileAndEverythingItDoesNotOwn) {
  add("theirs.ics",
      "BEGIN:VEVENT\r\nUID:theirs\r\nDTSTART:20251009T100000Z\r\nDTEND:20251009T110000Z\r\n"
      "CATEGORIES:work\r\nX-OTHER-APP:keep me\r\nDESCRIPTION:old\r\nEND:VEVENT\r\n");
  auto vdir = store();
  auto event = vdir.eventWithIdentifier((scratch.path() / "calendar" / "theirs.ics").string());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->externalIdentifier, "theirs");
  event->notes = "new";
  // An empty optional means the save succeeded.
  ASSERT_EQ(vdir.saveEvent(*event), std::nullopt);
  EXPECT_EQ(event->identifier, (scratch.path() / "calendar" / "theirs.ics").string());
  const std::string text = ::corvena::testing::readText(event->identifier);
  EXPECT_NE(text.find("X-OTHER-APP:keep me"), std::string::npos) << text;
  EXPECT_NE(text.find("CATEGORIES:work"), std::string::npos) << text;
  EXPECT_NE(text.find("DESCRIPTION:new"), std::string::npos) << text;
  // The old text must be gone: a second DESCRIPTION added beside it would still pass the check
  // above.
  EXPECT_EQ(text.find("DESCRIPTION:old"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvena::reminders::vdir
