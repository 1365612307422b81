// corvena-protocol-registration as the host runs it: a table of argument and bundle cases with
// the exact output line, exit status and silence on standard error, and runs on a scratch home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "protocol-registration/atomic_file.h"
#include "tests/protocol-registration/registration_process_fixture.h"

namespace corvena::registration {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Argument rules, on the shipped bundle; "{bundle}" stands for its path.
struct ArgumentCase {
  // Becomes the test's suffix through the lambda at the end of the suite, so it must be unique and
  // hold only letters, digits or underscores.
  const char* name;
  // Only an element that is exactly "{bundle}" is replaced; an empty string is passed on as an
  // empty argument.
  std::vector<std::string> arguments;
  // When set it must hold at least one scheme, because the test reads both front() and back().
  std::optional<std::vector<std::string>> registered;  // else the error code below
  std::string errorCode;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ArgumentCase& argumentCase, std::ostream* out) {
  *out << argumentCase.name;
}

// Takes head by value and extends that copy. With the 32 "sN" schemes, a head of {"register",
// "{bundle}"} yields exactly 32 schemes, and one that already ends in "corvena" yields 33.
std::vector<std::string> withSchemes(std::vector<std::string> head,
                                     const std::vector<std::string>& schemes) {
  head.insert(head.end(), schemes.begin(), schemes.end());
  return head;
}

class ArgumentRules : public RegistrationProcessTest,
                      public ::testing::WithParamInterface<ArgumentCase> {};

// Runs the program once per case. A case with a registered list must succeed with that list in
// that order; one without must fail with its error code and leave no trace.
TEST_P(ArgumentRules, AnswerAsTheHostExpects) {
  const fs::path bundlePath = bundle();
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    // The bundle's path is known only once the scratch directory exists, so the table holds a
    // placeholder that is filled in here.
    if (argument == "{bundle}") argument = bundlePath.string();
  }
  // run() creates the home directory itself but neither .config nor .local/share, which is why the
  // failure branch can take their absence as proof that nothing was written.
  const ProgramOutcome outcome = run(arguments);
  if (GetParam().registered) {
    expectOutcome(outcome, success(bundlePath, *GetParam().registered));
    // The desktop agrees (first and last scheme: each query costs a shell script's start).
    for (const std::string& scheme :
         {GetParam().registered->front(), GetParam().registered->back()}) {
      // Holds nothing when xdg-mime is not installed; the comparison is then left out and the case
      // still counts on the program's own output.
      if (const auto answer = xdgMimeDefault("x-scheme-handler/" + scheme)) {
        EXPECT_EQ(*answer, kEntryId + "\n") << scheme;
      }
    }
  } else {
    expectOutcome(outcome, failure(GetParam().errorCode));
    // A run refused before registering anything leaves the home untouched.
    EXPECT_FALSE(fs::exists(configHome()));
    EXPECT_FALSE(fs::exists(dataHome()));
  }
}

// The two long lists pin the limit from both sides: 32 schemes pass, and "corvena" plus the same
// 32 makes 33 and is refused. The shipped bundle declares each of those 33, so the count alone is
// at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentRules,
    ::testing::Values(
        ArgumentCase{"NoArguments", {}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"NoScheme", {"register", "{bundle}"}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"ThirtyThreeSchemes",
                     withSchemes({"register", "{bundle}", "corvena"}, thirtyTwoSchemes()),
                     std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{
            "OtherVerb", {"unregister", "{bundle}", "corvena"}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"VerbInUpperCase",
                     {"REGISTER", "{bundle}", "corvena"},
                     std::nullopt,
                     "INVALID_ARGUMENT"},
        ArgumentCase{"UpperCaseSchemeEvenIfDeclared",
                     {"register", "{bundle}", "Corvena"},
                     std::nullopt,
                     "UNDECLARED_SCHEME"},
        ArgumentCase{"UndeclaredScheme",
                     {"register", "{bundle}", "zoommtg"},
                     std::nullopt,
                     "UNDECLARED_SCHEME"},
        ArgumentCase{
            "EmptyScheme", {"register", "{bundle}", ""}, std::nullopt, "UNDECLARED_SCHEME"},
        ArgumentCase{"OneBadSchemeStopsAllBeforeAnyRegistration",
                     {"register", "{bundle}", "corvena", "corvena-dev", "nope"},
                     std::nullopt,
                     "UNDECLARED_SCHEME"},
        ArgumentCase{"EmptyBundlePath", {"register", "", "corvena"}, std::nullopt, "INVALID_APP"},
        ArgumentCase{"OneScheme",
                     {"register", "{bundle}", "corvena"},
                     std::vector<std::string>{"corvena"},
                     ""},
        ArgumentCase{"RepeatedSchemesOnceInFirstOrder",
                     {"register", "{bundle}", "corvena-beta", "corvena", "corvena-beta", "corvena"},
                     std::vector<std::string>{"corvena-beta", "corvena"},
                     ""},
        ArgumentCase{"ThirtyTwoSchemes", withSchemes({"register", "{bundle}"}, thirtyTwoSchemes()),
                     thirtyTwoSchemes(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bundles that are not the genuine application, each with a scheme it declares.
struct BundleCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*change)(BundleLayout&);
};

void PrintTo(const BundleCase& bundleCase, std::ostream* out) {
  *out << bundleCase.name;
}

class BundleChecks : public RegistrationProcessTest,
                     public ::testing::WithParamInterface<BundleCase> {};

// Each case starts from a fresh shipped layout and applies its one change, so the refusal can be
// traced to that change.
TEST_P(BundleChecks, AreInvalidApp) {
  BundleLayout layout = shippedBundle();
  GetParam().change(layout);
  // The bundle is judged before the schemes: an upper-case scheme does not change the code.
  expectOutcome(registerSchemes(bundle(layout), {"corvena"}), failure("INVALID_APP"));
  // On a sound bundle this scheme gives UNDECLARED_SCHEME, as the argument cases show; getting
  // INVALID_APP here proves the order of the two checks.
  expectOutcome(registerSchemes(bundle(layout), {"Corvena"}), failure("INVALID_APP"));
  EXPECT_FALSE(fs::exists(configHome()));
}

// "OtherExecutable" sets the key and the file name together, so the two still agree and the
// refusal comes from the name itself. Mode 0644 keeps the file in place but without an execute
// bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleChecks,
    ::testing::Values(
        BundleCase{"NotAnAppDirectory", [](BundleLayout& s) { s.name = "Corvena.bundle"; }},
        BundleCase{"NoInfoPlist", [](BundleLayout& s) { s.writeInfoPlist = false; }},
        BundleCase{"GarbledInfoPlist",
                   [](BundleLayout& s) { s.infoPlistBytes = "<plist><dict><key>"; }},
        BundleCase{"NoIdentifier", [](BundleLayout& s) { s.identifier.reset(); }},
        BundleCase{"EmptyIdentifier", [](BundleLayout& s) { s.identifier = ""; }},
        BundleCase{"NoExecutableKey", [](BundleLayout& s) { s.executableKey.reset(); }},
        BundleCase{"OtherExecutable",
                   [](BundleLayout& s) { s.executableKey = s.executableName = "Other"; }},
        BundleCase{"ExecutableMissing", [](BundleLayout& s) { s.writeExecutable = false; }},
        BundleCase{"ExecutableNotExecutable", [](BundleLayout& s) { s.executableMode = 0644; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers paths the layout cannot express: nothing there, a regular file whose name ends in ".app",
// and a directory in the executable's place.
TEST_F(RegistrationProcessTest, MissingBundleOrAFileIsInvalidApp) {
  expectOutcome(registerSchemes(scratch_.path() / "Nowhere.app", {"corvena"}),
                failure("INVALID_APP"));
  testing::writeFile(scratch_.path() / "File.app", "not a directory");
  expectOutcome(registerSchemes(scratch_.path() / "File.app", {"corvena"}), failure("INVALID_APP"));
  // A directory normally carries execute bits too, so a check of permissions alone would take it
  // for a program.
  const fs::path executableDirectory = bundle() / "Contents/MacOS/Corvena";
  // The file has to go first, since create_directory cannot make a directory under a name a file
  // already holds.
  fs::remove(executableDirectory);
  fs::create_directory(executableDirectory);
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("INVALID_APP"));
}

TEST_F(RegistrationProcessTest, BinaryInfoPlistIsReadLikeXml) {
  BundleLayout layout = shippedBundle();
  layout.format = testing::PlistFormat::binary;
  const fs::path bundlePath = bundle(layout);
  // The schemes come back in the order of the arguments, not in the order the bundle declares
  // them, where "corvena" is first.
  expectOutcome(registerSchemes(bundlePath, {"corvena-dev", "corvena"}),
                success(bundlePath, {"corvena-dev", "corvena"}));
}

TEST_F(RegistrationProcessTest, BundleThroughALinkReportsThePathAsGiven) {
  BundleLayout layout = shippedBundle();
  layout.name = "Corvena 2.0.app";
  const fs::path real = bundle(layout);
  const fs::path link = scratch_.path() / "Corvena.app";
  fs::create_directory_symlink(real, link);
  // Given with a trailing separator and a "." component: reported in the standard form.
  expectOutcome(registerSchemes(scratch_.path().string() + "/./Corvena.app/", {"corvena"}),
                success(link, {"corvena"}));
  // The path has a space: the entry runs a link of a plain name to the executable.
  const std::optional<std::string> entry = readTextFile(entryFile());
  ASSERT_TRUE(entry);
  const fs::path execLink = dataHome() / "applications/com.corvena.desktop.exec";
  // The leading line feed ties the match to the start of a line, so a key such as TryExec cannot
  // satisfy it, and the trailing one rules out further arguments after %u.
  EXPECT_NE(entry->find("\nExec=" + execLink.string() + " %u\n"), std::string::npos) << *entry;
  // Both sides are resolved because the link may lead through Corvena.app or straight to the real
  // bundle. canonical() throws if the target does not exist, so a dangling link fails as well.
  EXPECT_EQ(fs::canonical(execLink), fs::canonical(real / "Contents/MacOS/Corvena"));
}

// The second run names the same schemes in reverse, so a mere change of order must not cause a
// write either, while the reported list follows the new order.
TEST_F(RegistrationProcessTest, SecondRunFindsEverythingInPlaceAndWritesNothing) {
  const fs::path bundlePath = bundle();
  expectOutcome(registerSchemes(bundlePath, {"corvena", "corvena-dev"}),
                success(bundlePath, {"corvena", "corvena-dev"}));
  struct stat listBefore {
  }, entryBefore{};
  // Asserted rather than expected: after a failed stat the inode numbers compared below would mean
  // nothing.
  ASSERT_EQ(::stat(userList().c_str(), &listBefore), 0);
  ASSERT_EQ(::stat(entryFile().c_str(), &entryBefore), 0);
  expectOutcome(registerSchemes(bundlePath, {"corvena-dev", "corvena"}),
                success(bundlePath, {"corvena-dev", "corvena"}));
  struct stat listAfter {
  }, entryAfter{};
  ASSERT_EQ(::stat(userList().c_str(), &listAfter), 0);
  ASSERT_EQ(::stat(entryFile().c_str(), &entryAfter), 0);
  // Every write replaces the file, so the same inode means no write.
  EXPECT_EQ(listAfter.st_ino, listBefore.st_ino);
  EXPECT_EQ(entryAfter.st_ino, entryBefore.st_ino);
}

// The entry belongs inside "applications", so a regular file of that name blocks it. Unlike a
// read-only directory, this also stops a run by root.
TEST_F(RegistrationProcessTest, RegistryThatCannotBeWrittenIsRegistrationFailed) {
  testing::writeFile(dataHome() / "applications", "a file where the directory belongs");
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("REGISTRATION_FAILED"));
}

}  // namespace
}  // namespace corvena::registration
