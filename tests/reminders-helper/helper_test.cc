// The commands over a fake store and a fake cloud service: the outcomes a real vdir store
// rarely or never produces (refused saves, lost read-backs, completions that never come, the
// cloud account path).
#include "reminders-helper/helper.h"
#include "reminders-helper/markers.h"
#include "tests/reminders-helper/fake_cloud_identity.h"
#include "tests/reminders-helper/fake_event_store.h"
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

namespace corvena::reminders {
namespace {

using nlohmann::json;
using testing::FakeCloudIdentity;
using testing::FakeEventStore;

constexpr const char* kSyncId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Milliseconds, as the payloads carry them. The fake store counts in seconds, so events placed
// there directly use kStart / 1000.
constexpr double kStart = 1760000000000;

// Builds a new RemindersHelper for each run, much like a new process, while the fakes live as long
// as the test. A test can therefore change the store or the cloud between two runs and look at
// what the last one left.
class HelperCommands : public ::testing::Test {
 protected:
  // The environment is filled from the fixture's members on every call, so changes to
  // fullAccessLevels, local or the fakes take effect with the next run. The input is handed over
  // as a function, which leaves it to the helper whether to read it.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    HelperEnvironment environment;
    environment.openStore = [this] {
      // Counts how often the helper asks for a store, although it gets the same fake each time.
      ++storesOpened;
      return store;
    };
    environment.cloud = cloud;
    environment.localIdentity = [this] { return local; };
    // Completions that never come end the wait at once; completions that come are not waited
    // for, so the test cannot depend on the machine's speed.
    environment.timeouts = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                            std::chrono::milliseconds(1)};
    environment.fullAccessLevels = fullAccessLevels;
    RemindersHelper helper(environment);
    return helper.run(args, [&] { return input; });
  }
  // Passes the payload as the Base64 second argument, the route of the reminder and account
  // commands here; calendar() uses standard input instead.
  Result withPayload(const std::string& command, const json& payload) {
    return run({command, ::corvena::testing::base64Of(payload.dump())});
  }
  // A complete, valid payload for a meeting of one hour (3600000 ms). Keys in changes replace the
  // defaults or are added to them, so a test names only what differs.
  Result calendar(const std::string& command, json changes = json::object()) {
    json payload = {{"syncId", kSyncId},
                    {"startedAtMs", kStart},
                    {"endedAtMs", kStart + 3600000},
                    {"title", "Sync"},
                    {"brief", "Brief"}};
    payload.update(changes);
    return run({command}, payload.dump());
  }

  // Shared with the helper, so the fake can still be inspected after the helper of a run has been
  // destroyed.
  std::shared_ptr<FakeEventStore> store = std::make_shared<FakeEventStore>();
  std::shared_ptr<FakeCloudIdentity> cloud = std::make_shared<FakeCloudIdentity>();
  LocalIdentity local{"alice", "desk.example"};
  bool fullAccessLevels = false;
  int storesOpened = 0;
};

// Authorization words.

struct WordCase {
  int status;
  bool fullAccessLevels;
  const char* word;
};

class AuthorizationWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(AuthorizationWords, MapEveryStatus) {
  EXPECT_EQ(authorizationWord(GetParam().status, GetParam().fullAccessLevels), GetParam().word);
}

// Only status 3 is listed with both settings, because its word depends on them: "authorized" or
// "full_access". The values 5 and -1 lie outside the known range on either side and must both give
// "unavailable" instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AuthorizationWords,
    ::testing::Values(WordCase{0, false, "not_determined"}, WordCase{1, false, "restricted"},
                      WordCase{2, false, "denied"}, WordCase{3, false, "authorized"},
                      WordCase{3, true, "full_access"}, WordCase{4, false, "write_only"},
                      WordCase{5, false, "unavailable"}, WordCase{-1, true, "unavailable"}));

// calendar-save checks access, saves and reads back, yet all of it has to go through one opened
// store. Without a command there is no need for a store, and none is opened.
TEST_F(HelperCommands, TheStoreIsOpenedOnceAndOnlyWhenNeeded) {
  run({});
  EXPECT_EQ(storesOpened, 0);
  calendar("calendar-save");
  EXPECT_EQ(storesOpened, 1);
}

TEST_F(HelperCommands, CalendarStatusWithFullAccess) {
  fullAccessLevels = true;
  EXPECT_EQ(run({"calendar-status"}),
            json({{"ok", true}, {"authorization", "full_access"}, {"errorCode", ""}}));
}

// A denied status cannot be changed by asking, so no request may reach the store. Write-only
// access is worth a new request only where full access exists as a level; the same status is
// therefore tried with the flag off and on.
TEST_F(HelperCommands, CalendarRequestOnlyWhenUndeterminedOrUpgradable) {
  store->status[EntityType::event] = authorization::kDenied;
  EXPECT_EQ(run({"calendar-request-access"}),
            json({{"ok", false}, {"authorization", "denied"}, {"errorCode", "PERMISSION_DENIED"}}));
  EXPECT_EQ(store->requests, 0);

  store->status[EntityType::event] = authorization::kWriteOnly;
  run({"calendar-request-access"});
  EXPECT_EQ(store->requests, 0);

  // The fake's grant stores the plain authorized status, which reads as "full_access" while the
  // flag is set. The counter shows that this was the first request to reach the store.
  fullAccessLevels = true;
  EXPECT_EQ(run({"calendar-request-access"}),
            json({{"ok", true}, {"authorization", "full_access"}, {"errorCode", ""}}));
  EXPECT_EQ(store->requests, 1);
}

// None of the three outcomes changes the fake's status, so each run starts undetermined again and
// does send its request. A time-out is answered without "authorization", unlike the two others.
TEST_F(HelperCommands, CalendarRequestOutcomes) {
  store->status[EntityType::event] = authorization::kNotDetermined;
  store->request = FakeEventStore::Request::neverComplete;
  EXPECT_EQ(run({"calendar-request-access"}),
            json({{"ok", false}, {"errorCode", "PERMISSION_TIMEOUT"}}));

  store->request = FakeEventStore::Request::fail;
  EXPECT_EQ(run({"calendar-request-access"}), json({{"ok", false},
                                                    {"authorization", "not_determined"},
                                                    {"errorCode", "PERMISSION_REQUEST_FAILED"},
                                                    {"nativeErrorDomain", "test.domain"},
                                                    {"nativeErrorCode", 17}}));

  // A refusal that brings no error has the same error code as a failure, with the native fields
  // filled by defaults so that both answers have the same keys.
  store->request = FakeEventStore::Request::refuse;
  EXPECT_EQ(run({"calendar-request-access"}), json({{"ok", false},
                                                    {"authorization", "not_determined"},
                                                    {"errorCode", "PERMISSION_REQUEST_FAILED"},
                                                    {"nativeErrorDomain", ""},
                                                    {"nativeErrorCode", 0}}));
}

// The reminder command reports the same three outcomes in its own form: "reason" instead of
// "errorCode", and "authorization" present even after a time-out.
TEST_F(HelperCommands, ReminderRequestOutcomes) {
  store->status[EntityType::reminder] = authorization::kNotDetermined;
  store->request = FakeEventStore::Request::neverComplete;
  EXPECT_EQ(
      run({"request-access"}),
      json({{"ok", false}, {"authorization", "not_determined"}, {"reason", "permission_timeout"}}));

  store->request = FakeEventStore::Request::fail;
  EXPECT_EQ(run({"request-access"}), json({{"ok", false},
                                           {"authorization", "not_determined"},
                                           {"reason", "permission_error"},
                                           {"error", "Permission request failed"}}));
  // The stock message of the previous answer gives way once the store's error has a description of
  // its own.
  store->requestError.localizedDescription = "The user said no";
  EXPECT_EQ(run({"request-access"})["error"], "The user said no");

  // A refusal without an error reads the status again.
  store->request = FakeEventStore::Request::refuse;
  EXPECT_EQ(
      run({"request-access"}),
      json({{"ok", false}, {"authorization", "not_determined"}, {"reason", "not_determined"}}));
}

// Authorization alone is not enough: "ok" also needs a list to write to. The default is taken away
// first to show that another list can stand in, and only then the rest.
TEST_F(HelperCommands, ReminderAccessNeedsAList) {
  store->defaultList.reset();
  EXPECT_EQ(run({"status"}),
            json({{"ok", true}, {"authorization", "authorized"}}));  // the first list serves
  store->lists.clear();
  EXPECT_EQ(run({"status"}),
            json({{"ok", false}, {"authorization", "authorized"}, {"reason", "no_list"}}));
  // Saving is stopped by the same check and gives the same kind of answer as the status, with
  // "authorization" still "authorized".
  EXPECT_EQ(withPayload("save", {{"title", "T"}, {"dueTimeMs", kStart}}),
            json({{"ok", false}, {"authorization", "authorized"}, {"reason", "no_list"}}));
}

// Calendar events.

TEST_F(HelperCommands, CalendarSaveFailures) {
  // The failures follow the order of the steps in a save: choosing a calendar, storing the event,
  // reading it back. Each cause is removed before the next is set, since the earlier one would
  // hide it.
  store->eventCalendar.reset();
  EXPECT_EQ(calendar("calendar-save"), json({{"ok", false}, {"errorCode", "NO_CALENDAR"}}));
  // A default calendar that cannot be written counts as no calendar.
  store->eventCalendar = Calendar{"cal", "Read only", false, ""};
  EXPECT_EQ(calendar("calendar-save"), json({{"ok", false}, {"errorCode", "NO_CALENDAR"}}));

  store->eventCalendar = Calendar{"cal", "Calendar", true, ""};
  store->eventSaveError = StoreError{"d", 1, "disk full"};
  EXPECT_EQ(calendar("calendar-save"), json({{"ok", false}, {"errorCode", "SAVE_FAILED"}}));

  store->eventSaveError.reset();
  // The fake stores the event and then hides it from the lookup by identifier, so the save itself
  // succeeds and only the read-back fails.
  store->loseSavedEvents = true;
  EXPECT_EQ(calendar("calendar-save"), json({{"ok", false}, {"errorCode", "READBACK_FAILED"}}));
  EXPECT_EQ(store->events.size(), 1u) << "an event that fails the read-back stays";
}

// Events "b" and "c" both carry the marker and "a" does not. Without an identifier the search
// gives "b", the first with the marker. Asking for "c" finds it directly. Asking for "a" finds an
// event without the marker, so the identifier is not accepted and the search gives "b" again.
TEST_F(HelperCommands, CalendarSearchTakesTheFirstMatchInStoreOrder) {
  const std::string marker = "Corvena sync: " + std::string(kSyncId);
  store->events = {
      CalendarEvent{"a", "", "cal", "", kStart / 1000, kStart / 1000 + 10, std::nullopt,
                    "no marker"},
      CalendarEvent{"b", "", "cal", "", kStart / 1000, kStart / 1000 + 10, std::nullopt, marker},
      CalendarEvent{"c", "", "cal", "", kStart / 1000, kStart / 1000 + 10, std::nullopt, marker}};
  EXPECT_EQ(calendar("calendar-find"), json({{"ok", true}, {"id", "b"}}));
  EXPECT_EQ(calendar("calendar-find", {{"eventId", "c"}}), json({{"ok", true}, {"id", "c"}}));
  EXPECT_EQ(calendar("calendar-find", {{"eventId", "a"}}), json({{"ok", true}, {"id", "b"}}));
}

// Finding and saving both answer with the access payload itself, including the word for the
// current status, so the host can handle the refusal as it would that of calendar-status.
TEST_F(HelperCommands, CalendarCommandsAnswerTheAccessPayloadWithoutAccess) {
  store->status[EntityType::event] = authorization::kRestricted;
  const json denied = {
      {"ok", false}, {"authorization", "restricted"}, {"errorCode", "PERMISSION_DENIED"}};
  EXPECT_EQ(calendar("calendar-find"), denied);
  EXPECT_EQ(calendar("calendar-save"), denied);
}

// Reminders.

TEST_F(HelperCommands, LookupTimeOutForEveryReminderCommand) {
  // Only the reminder key is given in the payloads below, and matching a key means fetching the
  // reminders. A lookup with a direct identifier could succeed without the fetch and would not
  // time out.
  store->fetchNeverCompletes = true;
  const json timedOut = {
      {"ok", false}, {"errorCode", "LOOKUP_TIMEOUT"}, {"error", "Reminder lookup timed out"}};
  EXPECT_EQ(withPayload("save", {{"title", "T"}, {"dueTimeMs", kStart}, {"reminderKey", "k"}}),
            timedOut);
  EXPECT_EQ(withPayload("delete", {{"reminderKey", "k"}}), timedOut);
  EXPECT_EQ(withPayload("exists", {{"reminderKey", "k"}}), timedOut);
  // A lookup that timed out does not prove that the reminder is missing. Creating one at that
  // point could leave a duplicate, so the save has to stop.
  EXPECT_TRUE(store->reminders.empty());
}

// Each reminder can be reached by a different route: "r1" by its identifier, "r2" by an external
// identifier it shares with an event, "r3" by the marker URL of its key. The identifier in the
// answer shows which route was taken.
TEST_F(HelperCommands, FindReminderTriesEachIdentifierInTurn) {
  const auto marker = ReminderMarkerURL("k");
  store->events = {
      CalendarEvent{"event-id", "shared", "cal", "", 0, 0, std::nullopt, std::nullopt}};
  const std::vector<Reminder> reminders = {
      Reminder{"r1", "ext-1", "list", "One", std::nullopt, std::nullopt, false, std::nullopt},
      Reminder{"r2", "shared", "list", "Two", std::nullopt, std::nullopt, false, std::nullopt},
      Reminder{"r3", "ext-3", "list", "Three", std::nullopt, std::nullopt, false, marker}};
  // The save of the found reminder: its identifier tells which one was found.
  const auto existsAs = [&](const json& payload) {
    // Every save rewrites the reminder it finds, so the list is restored before each lookup and
    // the fetch counter starts again at zero.
    store->reminders = reminders;
    store->fetches = 0;
    json request = payload;
    // Creation is switched off so that a lookup that finds nothing cannot answer with the
    // identifier of a new reminder.
    request.update({{"title", "T"}, {"allowCreate", false}});
    return withPayload("save", request)["id"];
  };
  // All three routes would lead to a different reminder here; the direct identifier comes first.
  EXPECT_EQ(
      existsAs({{"reminderId", "r1"}, {"externalIdentifier", "shared"}, {"reminderKey", "k"}}),
      "r1");
  // An event is skipped, by identifier and among the items sharing an external identifier.
  EXPECT_EQ(existsAs({{"reminderId", "event-id"}, {"externalIdentifier", "shared"}}), "r2");
  EXPECT_EQ(store->fetches, 0) << "found without fetching every reminder";
  // An external identifier that changed: the key still finds it.
  EXPECT_EQ(existsAs({{"externalIdentifier", "changed"}, {"reminderKey", "k"}}), "r3");
  EXPECT_EQ(existsAs({{"reminderId", "gone"}, {"reminderKey", "k"}}), "r3");
}

// The reminder belongs to no list and the payload has no due time, yet the save gets as far as the
// store: for an existing reminder neither one stops it.
TEST_F(HelperCommands, ReminderSaveFailure) {
  store->reminders = {Reminder{"r1", "e1", std::nullopt, "Orphan", std::nullopt, std::nullopt,
                               false, std::nullopt}};
  store->reminderSaveError = StoreError{"d", 5, ""};
  EXPECT_EQ(
      withPayload("save", {{"reminderId", "r1"}, {"title", "T"}}),
      json({{"ok", false}, {"errorCode", "SAVE_FAILED"}, {"error", "Could not save reminder"}}));
  store->reminderSaveError->localizedDescription = "Disk full";
  EXPECT_EQ(withPayload("save", {{"reminderId", "r1"}, {"title", "T"}})["error"], "Disk full");
}

// A created reminder that cannot be read back is taken out again, so a retry does not produce a
// second one. An existing reminder belongs to the user and must survive the same failure.
TEST_F(HelperCommands, AReadBackFailureRemovesOnlyACreatedReminder) {
  store->loseSavedReminders = true;
  const json failed = {{"ok", false},
                       {"errorCode", "READBACK_FAILED"},
                       {"error", "Reminder was saved but could not be read back"}};
  EXPECT_EQ(withPayload("save", {{"title", "T"}, {"dueTimeMs", kStart}}), failed);
  EXPECT_EQ(store->removals, 1);
  EXPECT_TRUE(store->reminders.empty());

  store->reminders = {
      Reminder{"r1", "e1", "list", "Mine", std::nullopt, std::nullopt, false, std::nullopt}};
  // Found by external identifier, because the fake hides reminders only from the lookup by
  // identifier. With "reminderId" the lookup itself would miss it and the read-back would never be
  // reached.
  EXPECT_EQ(withPayload("save", {{"externalIdentifier", "e1"}, {"title", "T"}}), failed);
  // Still 1, the count from the first half: no removal was attempted for the existing reminder.
  EXPECT_EQ(store->removals, 1);
  EXPECT_EQ(store->reminders.size(), 1u);
}

// The first save creates the reminder and the second finds it again by its key, so the two halves
// show how fields are set and how absent ones are treated.
TEST_F(HelperCommands, SaveSetsTheFieldsOfTheReminder) {
  ASSERT_EQ(withPayload("save", {{"title", " T "},
                                 {"notes", " N "},
                                 {"dueTimeMs", 1760000000000.0},
                                 {"reminderKey", "a b"},
                                 {"isCompleted", true}})["created"],
            1);
  ASSERT_EQ(store->reminders.size(), 1u);
  Reminder saved = store->reminders[0];
  EXPECT_EQ(saved.title, "T");
  EXPECT_EQ(saved.notes, "N");
  EXPECT_EQ(saved.calendarIdentifier, "list");
  // 1760000000000 ms are 1760000000 s, which is 2025-10-09 08:53:20 in the fake's UTC calendar.
  // The components stop at the minute.
  EXPECT_EQ(saved.dueDateComponents, (DateComponents{2025, 10, 9, 8, 53}));
  EXPECT_TRUE(saved.completed);
  // The key is percent-encoded in the marker, so the space in "a b" becomes %20. Later lookups by
  // key depend on this exact form.
  EXPECT_EQ(saved.url, "corvena://apple-reminder/a%20b");

  // Leaves out "notes" and "isCompleted" on purpose. Absent notes clear the stored ones, while an
  // absent completion state keeps the old value, so an update does not reopen a finished reminder.
  withPayload(
      "save",
      {{"reminderKey", "a b"}, {"title", "T"}, {"dueTimeMs", 1760000000000.0}, {"hasTime", false}});
  saved = store->reminders[0];
  EXPECT_EQ(saved.dueDateComponents, (DateComponents{2025, 10, 9, std::nullopt, std::nullopt}));
  EXPECT_TRUE(saved.completed) << "left alone when absent";
  EXPECT_EQ(saved.notes, std::nullopt);
}

// A store that refuses the removal gives its own description as the error text when it has one,
// and otherwise the stock message, the same rule as for a failed save.
TEST_F(HelperCommands, DeleteFailure) {
  store->reminders = {
      Reminder{"r1", "e1", "list", "Mine", std::nullopt, std::nullopt, false, std::nullopt}};
  store->removeError = StoreError{"d", 1, ""};
  EXPECT_EQ(
      withPayload("delete", {{"reminderId", "r1"}}),
      json(
          {{"ok", false}, {"errorCode", "DELETE_FAILED"}, {"error", "Could not delete reminder"}}));
  store->removeError->localizedDescription = "Read-only file system";
  EXPECT_EQ(withPayload("delete", {{"reminderId", "r1"}})["error"], "Read-only file system");
}

// Account key.

TEST(Sha256Hex, IsTheLowerCaseHexDigestOfTheUtf8Bytes) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A character of two UTF-8 bytes with their high bits set. The digest has 32 bytes, so there
  // must be 64 hex digits; bytes printed as negative numbers would change the length.
  EXPECT_EQ(SHA256Hex("\xc3\xbc").size(), 64u);
}

TEST_F(HelperCommands, WithoutTheEntitlementOnlyTheAllowedFallbackGivesAKey) {
  EXPECT_EQ(
      withPayload("account-key", json::object()),
      json({{"ok", false}, {"status", "unavailable"}, {"reason", "missing_cloudkit_entitlement"}}));
  EXPECT_EQ(run({"account-key"})["reason"], "missing_cloudkit_entitlement");
  EXPECT_EQ(withPayload("account-key", {{"allowLocalAccountFallback", false}})["reason"],
            "missing_cloudkit_entitlement");
  // An entitlement for another container counts the same as none at all.
  cloud->entitlement = std::vector<std::string>{"iCloud.some.other.app"};
  EXPECT_EQ(withPayload("account-key", json::object())["reason"], "missing_cloudkit_entitlement");
  // The entitlement is read locally before anything else, so without it the service is not
  // contacted.
  EXPECT_EQ(cloud->calls, 0);
}

// Takes the identity sources away one after the other: first the source of the default list, then
// that of any list, which leaves user and host.
TEST_F(HelperCommands, TheDevelopmentKeyComesFromTheListsSourceElseUserAndHost) {
  const json allow = {{"allowLocalAccountFallback", true}};
  const std::string prefix =
      std::string(kDevelopmentLabel) + "|" + std::string(kContainerIdentifier) + "|";
  EXPECT_EQ(withPayload("account-key", allow), json({{"ok", true},
                                                     {"status", "available"},
                                                     {"accountKey", SHA256Hex(prefix + "source-1")},
                                                     {"identitySource", "local_development"}}));
  // A source identifier of blanks counts as missing. Hashing it would give one common key to every
  // such list.
  store->defaultList->sourceIdentifier = "  ";
  EXPECT_EQ(withPayload("account-key", allow)["accountKey"],
            SHA256Hex(prefix + "alice|desk.example"));
  store->defaultList.reset();
  store->lists.clear();
  // User and host are trimmed before they are joined, so this gives the same key as the clean
  // values two checks earlier.
  local = {" alice\n", " desk.example "};
  EXPECT_EQ(withPayload("account-key", allow)["accountKey"],
            SHA256Hex(prefix + "alice|desk.example"));
  // Changing only the host changes the key, so one user has different development keys on two
  // machines.
  local.hostName = "laptop.example";
  EXPECT_EQ(withPayload("account-key", allow)["accountKey"],
            SHA256Hex(prefix + "alice|laptop.example"));
  EXPECT_EQ(cloud->calls, 0);
}

// The container is found although it is not the first entry. Permission to use the fallback makes
// no difference once the entitlement is there: the cloud key wins. Only the trimmed record name is
// hashed, without the label and container prefix of the development key.
TEST_F(HelperCommands, TheCloudKeyIsTheDigestOfTheTrimmedRecordName) {
  cloud->entitlement = std::vector<std::string>{"other", std::string(kContainerIdentifier)};
  cloud->recordName = "  _4f1e2d \n";
  const json cloudKey = {{"ok", true},
                         {"status", "available"},
                         {"accountKey", SHA256Hex("_4f1e2d")},
                         {"identitySource", "cloudkit"}};
  EXPECT_EQ(run({"account-key"}), cloudKey);
  EXPECT_EQ(withPayload("account-key", {{"allowLocalAccountFallback", true}}), cloudKey);
}

// One disturbance of an otherwise working cloud service and the answer it must lead to. The fake's
// defaults succeed at every step, so arrange changes only the step under test.
struct CloudCase {
  const char* name;
  std::function<void(FakeCloudIdentity&)> arrange;
  json expected;
};

// Prints the name alone, since the function in a case has no readable form. Like any PrintTo, it
// is found through the namespace of its argument.
void PrintTo(const CloudCase& c, std::ostream* os) {
  *os << c.name;
}

// HelperCommands already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base and make the class ambiguous.
class CloudAccount : public HelperCommands, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(CloudAccount, Outcomes) {
  // Set before arrange runs: without the entitlement each case would end at the missing
  // entitlement and never reach the service.
  cloud->entitlement = std::vector<std::string>{std::string(kContainerIdentifier)};
  GetParam().arrange(*cloud);
  EXPECT_EQ(run({"account-key"}), GetParam().expected);
}

// For failures along the way: "status" is fixed and "reason" tells which step failed or repeats
// the service's own text.
json unavailable(const char* reason) {
  return {{"ok", false}, {"status", "unavailable"}, {"reason", reason}};
}
// For an account status that was read but does not allow a key: the word itself is the "status"
// and there is no "reason".
json notAvailable(const char* word) {
  return {{"ok", false}, {"status", word}};
}

// The cases follow the path of a cloud key: opening the container, reading the account status,
// fetching the record name. An error with a text passes that text on, and one without gets a stock
// reason for its step. Both 0 and the unlisted 9 give "unknown". A time-out reads
// "account_timeout" for the status and the record alike. A record name of one blank is empty after
// trimming and must not be hashed into a key.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudAccount,
    ::testing::Values(
        CloudCase{"OpenFailsWithReason", [](auto& c) { c.openFailure = "bad container"; },
                  unavailable("bad container")},
        CloudCase{"OpenFailsWithoutReason", [](auto& c) { c.openFailure = ""; },
                  unavailable("cloudkit_unavailable")},
        CloudCase{"StatusTimesOut", [](auto& c) { c.statusNeverCompletes = true; },
                  unavailable("account_timeout")},
        CloudCase{"StatusError", [](auto& c) { c.statusError = CloudError{"Offline"}; },
                  unavailable("Offline")},
        CloudCase{"StatusErrorWithoutText", [](auto& c) { c.statusError = CloudError{}; },
                  unavailable("account_status_failed")},
        CloudCase{"Restricted", [](auto& c) { c.status = 2; }, notAvailable("restricted")},
        CloudCase{"NoAccount", [](auto& c) { c.status = 3; }, notAvailable("no_account")},
        CloudCase{"TemporarilyUnavailable", [](auto& c) { c.status = 4; },
                  notAvailable("temporarily_unavailable")},
        CloudCase{"CouldNotDetermine", [](auto& c) { c.status = 0; }, notAvailable("unknown")},
        CloudCase{"UnknownStatus", [](auto& c) { c.status = 9; }, notAvailable("unknown")},
        CloudCase{"RecordTimesOut", [](auto& c) { c.recordNeverCompletes = true; },
                  unavailable("account_timeout")},
        CloudCase{"RecordError", [](auto& c) { c.recordError = CloudError{"Not signed in"}; },
                  unavailable("Not signed in")},
        CloudCase{"EmptyRecordName", [](auto& c) { c.recordName = " "; },
                  unavailable("missing_record_id")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvena::reminders
