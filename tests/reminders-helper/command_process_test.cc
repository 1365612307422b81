// The program through its command line: dispatch, authorization and the exit status.
#include "reminders-helper/helper.h"
#include "tests/reminders-helper/helper_process.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>

namespace corvena::testing {
namespace {

using nlohmann::json;

// One command line with the complete JSON answer expected from it. The name becomes the suffix of
// the generated test, so it may hold only letters, digits and underscores and must be unique in
// the suite.
struct DispatchCase {
  const char* name;
  std::vector<std::string> args;
  json expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DispatchCase. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.name;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// The exit status is zero for refused and unknown commands too: the outcome is carried by "ok" in
// the JSON. The comparison takes the whole object, so an extra or missing key fails the case.
TEST_P(Dispatch, AnswersOneLineAndExitsWithZero) {
  HelperHome home;
  const auto answer = home.run(GetParam().args);
  EXPECT_EQ(answer.result, GetParam().expected) << answer.line;
  EXPECT_TRUE(answer.onlyOneLine);
  EXPECT_EQ(answer.exitStatus, 0);
}

const json kCommandRequired = {
    {"ok", false}, {"errorCode", "INVALID_COMMAND"}, {"error", "command is required"}};
const json kUnsupported = {
    {"ok", false}, {"errorCode", "INVALID_COMMAND"}, {"error", "unsupported command"}};
// Calendar refusals carry "errorCode" where reminder refusals carry "reason", so the two constants
// cannot be merged.
const json kNoCalendarAccess = {
    {"ok", false}, {"authorization", "not_determined"}, {"errorCode", "PERMISSION_DENIED"}};
const json kNoReminderAccess = {
    {"ok", false}, {"authorization", "not_determined"}, {"reason", "not_determined"}};

// Each case runs in a new HelperHome where no access has been requested, which is why the known
// commands all answer "not_determined". An empty argument list and an unknown word give different
// error texts. The comparison of words is exact: "Status" is rejected where "status" is answered.
INSTANTIATE_TEST_SUITE_P(
    Commands, Dispatch,
    ::testing::Values(
        DispatchCase{"NoCommand", {}, kCommandRequired},
        DispatchCase{"UnknownWord", {"list"}, kUnsupported},
        DispatchCase{"WordsAreCaseSensitive", {"Status"}, kUnsupported},
        DispatchCase{"EmptyWord", {""}, kUnsupported},
        DispatchCase{"CalendarStatusWithoutStore", {"calendar-status"}, kNoCalendarAccess},
        DispatchCase{"ReminderStatusWithoutStore", {"status"}, kNoReminderAccess},
        DispatchCase{"AuthorizationIgnoresPayload", {"status", "not base64"}, kNoReminderAccess},
        DispatchCase{"CalendarFindWithoutStore", {"calendar-find"}, kNoCalendarAccess},
        DispatchCase{"SaveWithoutStore", {"save"}, kNoReminderAccess},
        DispatchCase{"DeleteWithoutStore", {"delete"}, kNoReminderAccess},
        DispatchCase{"ExistsWithoutStore", {"exists"}, kNoReminderAccess}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters: the calendar is requested first and the reminder status checked before the
// second request, which shows that the two grants are independent. Each run is a separate process,
// so a grant is remembered only through the directories it leaves in the home.
TEST(ReminderHelperAccess, RequestsCreateTheDefaultCalendarAndList) {
  HelperHome home;
  EXPECT_EQ(home.run({"calendar-request-access"}).result,
            json({{"ok", true}, {"authorization", "authorized"}, {"errorCode", ""}}));
  EXPECT_TRUE(std::filesystem::is_directory(home.storeRoot() / "calendar"));
  // Calendar access alone does not give a reminder list.
  EXPECT_EQ(home.run({"status"}).result, kNoReminderAccess);

  EXPECT_EQ(home.run({"request-access"}).result,
            json({{"ok", true}, {"authorization", "authorized"}}));
  EXPECT_TRUE(std::filesystem::is_directory(home.storeRoot() / "reminders"));
  EXPECT_EQ(home.run({"calendar-status"}).result,
            json({{"ok", true}, {"authorization", "authorized"}, {"errorCode", ""}}));
  EXPECT_EQ(home.run({"status"}).result, json({{"ok", true}, {"authorization", "authorized"}}));
  // Asking again changes nothing.
  EXPECT_EQ(home.run({"request-access"}).result,
            json({{"ok", true}, {"authorization", "authorized"}}));
}

// grantAccess drops the answers of its two requests, so the directory checks are what prove that
// both collections were created, here below XDG_DATA_HOME.
TEST(ReminderHelperAccess, WithoutStoreSettingTheDefaultVdirLivesInTheDataDirectory) {
  HelperHome home(/*useStoreSetting=*/false);
  home.grantAccess();
  EXPECT_TRUE(std::filesystem::is_directory(home.dataHome() / "corvena" / "vdir" / "calendar"));
  EXPECT_TRUE(std::filesystem::is_directory(home.dataHome() / "corvena" / "vdir" / "reminders"));
  EXPECT_EQ(home.run({"status"}).result, json({{"ok", true}, {"authorization", "authorized"}}));
}

// A collection that exists but cannot be written reads as "denied", while one that was never
// created reads as "not_determined". The collections are therefore created first and locked
// afterwards.
TEST(ReminderHelperAccess, AStoreThatCannotBeWrittenIsDenied) {
  // Permission bits do not stop root from writing, so the refusal could not be provoked under that
  // user.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every directory";
  HelperHome home;
  home.grantAccess();
  for (const char* name : {"calendar", "reminders"}) {
    std::filesystem::permissions(home.storeRoot() / name, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
  }
  EXPECT_EQ(home.run({"calendar-status"}).result,
            json({{"ok", false}, {"authorization", "denied"}, {"errorCode", "PERMISSION_DENIED"}}));
  // Requesting access again does not repair the permissions; the answer stays the same as for the
  // status.
  EXPECT_EQ(home.run({"calendar-request-access"}).result,
            json({{"ok", false}, {"authorization", "denied"}, {"errorCode", "PERMISSION_DENIED"}}));
  EXPECT_EQ(home.run({"request-access"}).result,
            json({{"ok", false}, {"authorization", "denied"}, {"reason", "denied"}}));
  // Gives the write permission back, because an ordinary user cannot delete entries inside a
  // directory that lacks it. The EXPECT checks above do not leave the test when they fail, so this
  // loop still runs.
  for (const char* name : {"calendar", "reminders"}) {
    std::filesystem::permissions(home.storeRoot() / name, std::filesystem::perms::owner_all);
  }
}

// Nothing can be created below a regular file, not even by root, so this test needs no skip like
// the one above. The fields are compared one at a time because the native code and the error text
// depend on the system.
TEST(ReminderHelperAccess, ACollectionThatCannotBeCreatedFailsTheRequest) {
  HelperHome home;
  // A file where the store's root should be.
  writeText(home.storeRoot(), "not a directory");
  const auto answer = home.run({"calendar-request-access"});
  EXPECT_EQ(answer.result["ok"], false);
  EXPECT_EQ(answer.result["authorization"], "not_determined");
  EXPECT_EQ(answer.result["errorCode"], "PERMISSION_REQUEST_FAILED");
  EXPECT_EQ(answer.result["nativeErrorDomain"], "corvena.vdir");
  EXPECT_NE(answer.result["nativeErrorCode"], 0);

  // The same failure through the reminder command: the cause is in "reason" and a text in "error",
  // with no fixed wording expected.
  const auto reminders = home.run({"request-access"});
  EXPECT_EQ(reminders.result["authorization"], "not_determined");
  EXPECT_EQ(reminders.result["reason"], "permission_error");
  EXPECT_TRUE(reminders.result["error"].is_string());
  EXPECT_NE(reminders.result["error"], "");
}

// Rebuilds the expected key on its own: label, container identifier and identity joined by "|" and
// hashed. A change to the order or the separator in the helper would change every development key
// and fail the tests that use this.
std::string developmentKey(const std::string& identity) {
  return reminders::SHA256Hex(std::string(reminders::kDevelopmentLabel) + "|" +
                              std::string(reminders::kContainerIdentifier) + "|" + identity);
}

TEST(ReminderHelperAccountKey, WithoutTheFallbackThereIsNoKeyOnLinux) {
  HelperHome home;
  const json missing = {
      {"ok", false}, {"status", "unavailable"}, {"reason", "missing_cloudkit_entitlement"}};
  EXPECT_EQ(home.run({"account-key"}).result, missing);
  EXPECT_EQ(home.runWithPayload("account-key", {{"allowLocalAccountFallback", false}}).result,
            missing);
  // A literal argument that did not go through runWithPayload: the answer is the same as with no
  // payload at all.
  EXPECT_EQ(home.run({"account-key", "bm90IGpzb24="}).result, missing);
}

// Access has to be granted first, since the key is drawn from the default list, here "vdir:"
// followed by the store's root. The second run is a new process and must give the same key.
TEST(ReminderHelperAccountKey, TheFallbackKeyNamesTheStoreOfTheDefaultList) {
  HelperHome home;
  home.grantAccess();
  const json allow = {{"allowLocalAccountFallback", true}};
  const auto first = home.runWithPayload("account-key", allow);
  EXPECT_EQ(first.result, json({{"ok", true},
                                {"status", "available"},
                                {"accountKey", developmentKey("vdir:" + home.storeRoot().string())},
                                {"identitySource", "local_development"}}))
      << first.line;
  EXPECT_EQ(home.runWithPayload("account-key", allow).result, first.result);
}

// No access is granted here, so there is no list to take an identity from and the key falls back
// to "user|host".
TEST(ReminderHelperAccountKey, WithoutAListTheFallbackKeyNamesUserAndHost) {
  HelperHome home;
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  // The buffer is zeroed and one byte is held back from gethostname, so the name stays terminated
  // even if it fills the space offered.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const auto answer = home.runWithPayload("account-key", {{"allowLocalAccountFallback", true}});
  EXPECT_EQ(answer.result["accountKey"], developmentKey(std::string(user->pw_name) + "|" + host))
      << answer.line;
}

}  // namespace
}  // namespace corvena::testing
