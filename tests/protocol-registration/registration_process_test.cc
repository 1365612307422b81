// corvena-protocol-registration as the host runs it: a table of argument and bundle cases with
// the exact output line, exit status and silence on standard error, and runs on a scratch home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "protocol-registration/atomic_file.h"
#include "tests/protocol-registration/bundle_builder.h"
#include "tests/protocol-registration/program_runner.h"
#include "tests/support/scratch_directory.h"

namespace corvena::registration {
namespace {

namespace fs = std::filesystem;
using testing::BundleSpec;
using testing::ProgramOutcome;

const fs::path kProgram = CORVENA_REGISTRATION_BINARY;
const std::string kEntryId = "com.corvena.desktop.desktop";

std::vector<std::string> thirtyTwoSchemes() {
  std::vector<std::string> schemes;
  for (int i = 0; i < 32; ++i) schemes.push_back("s" + std::to_string(i));
  return schemes;
}

// The bundle the host ships: it declares its schemes over several URL types, the 32 "sN"
// schemes, and one upper-case scheme that the syntax never accepts.
BundleSpec shippedBundle() {
  BundleSpec spec;
  spec.urlTypes = {{"corvena"}, {"corvena-dev", "corvena-beta", "Corvena"}, thirtyTwoSchemes()};
  return spec;
}

std::string failure(const std::string& code) { return "{\"ok\":false,\"errorCode\":\"" + code + "\"}\n"; }

std::string success(const fs::path& path, const std::vector<std::string>& schemes) {
  std::string line = "{\"ok\":true,\"applicationPath\":\"" + path.string() + "\",\"registeredSchemes\":[";
  for (std::size_t i = 0; i < schemes.size(); ++i) line += (i ? ",\"" : "\"") + schemes[i] + "\"";
  return line + "]}\n";
}

class RegistrationProcessTest : public ::testing::Test {
 protected:
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path configHome() const { return home() / ".config"; }
  fs::path dataHome() const { return home() / ".local/share"; }
  fs::path systemData() const { return scratch_.path() / "usr/share"; }
  fs::path userList() const { return configHome() / "mimeapps.list"; }
  fs::path entryFile() const { return dataHome() / "applications" / kEntryId; }

  std::vector<std::string> environment() const {
    std::vector<std::string> environment = {
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_DATA_HOME=" + dataHome().string(),
        "XDG_CONFIG_DIRS=" + (scratch_.path() / "etc/xdg").string(),
        "XDG_DATA_DIRS=" + systemData().string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LC_ALL=C.UTF-8"};
    if (!desktop_.empty()) environment.push_back("XDG_CURRENT_DESKTOP=" + desktop_);
    return environment;
  }

  fs::path bundle(const BundleSpec& spec = shippedBundle()) { return testing::buildBundle(scratch_.path() / "apps", spec); }

  ProgramOutcome run(const std::vector<std::string>& arguments) {
    fs::create_directories(home());
    return testing::runProgram(kProgram, arguments, environment(), scratch_.path());
  }

  ProgramOutcome registerSchemes(const fs::path& bundlePath, const std::vector<std::string>& schemes) {
    std::vector<std::string> arguments = {"register", bundlePath.string()};
    arguments.insert(arguments.end(), schemes.begin(), schemes.end());
    return run(arguments);
  }

  void expectOutcome(const ProgramOutcome& outcome, const std::string& line) {
    EXPECT_EQ(outcome.out, line);
    EXPECT_EQ(outcome.status, line.find("\"ok\":true") != std::string::npos ? 0 : 1);
    EXPECT_EQ(outcome.err, "");
  }

  // The desktop's own answer, or nothing when the tool is not installed.
  std::optional<std::string> peer(const std::string& tool, const std::vector<std::string>& arguments) {
    const std::optional<fs::path> program = testing::findTool(tool);
    if (!program) return std::nullopt;
    return testing::runProgram(*program, arguments, environment(), scratch_.path()).out;
  }

  std::optional<std::string> xdgMimeDefault(const std::string& scheme) {
    return peer("xdg-mime", {"query", "default", "x-scheme-handler/" + scheme});
  }

  corvena::testing::ScratchDirectory scratch_;
  std::string desktop_;
};

// Argument rules, on the shipped bundle; "{bundle}" stands for its path.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::vector<std::string>> registered;  // else the error code below
  std::string errorCode;
};

void PrintTo(const ArgumentCase& argumentCase, std::ostream* out) { *out << argumentCase.name; }

std::vector<std::string> withSchemes(std::vector<std::string> head, const std::vector<std::string>& schemes) {
  head.insert(head.end(), schemes.begin(), schemes.end());
  return head;
}

class ArgumentRules : public RegistrationProcessTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentRules, AnswerAsTheHostExpects) {
  const fs::path bundlePath = bundle();
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    if (argument == "{bundle}") argument = bundlePath.string();
  }
  const ProgramOutcome outcome = run(arguments);
  if (GetParam().registered) {
    expectOutcome(outcome, success(bundlePath, *GetParam().registered));
    for (const std::string& scheme : *GetParam().registered) {
      if (const auto answer = xdgMimeDefault(scheme)) {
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

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentRules,
    ::testing::Values(
        ArgumentCase{"NoArguments", {}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"NoScheme", {"register", "{bundle}"}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"ThirtyThreeSchemes", withSchemes({"register", "{bundle}", "corvena"}, thirtyTwoSchemes()),
                     std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"OtherVerb", {"unregister", "{bundle}", "corvena"}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"VerbInUpperCase", {"REGISTER", "{bundle}", "corvena"}, std::nullopt, "INVALID_ARGUMENT"},
        ArgumentCase{"UpperCaseSchemeEvenIfDeclared", {"register", "{bundle}", "Corvena"}, std::nullopt,
                     "UNDECLARED_SCHEME"},
        ArgumentCase{"UndeclaredScheme", {"register", "{bundle}", "zoommtg"}, std::nullopt, "UNDECLARED_SCHEME"},
        ArgumentCase{"EmptyScheme", {"register", "{bundle}", ""}, std::nullopt, "UNDECLARED_SCHEME"},
        ArgumentCase{"OneBadSchemeStopsAllBeforeAnyRegistration",
                     {"register", "{bundle}", "corvena", "corvena-dev", "nope"}, std::nullopt, "UNDECLARED_SCHEME"},
        ArgumentCase{"EmptyBundlePath", {"register", "", "corvena"}, std::nullopt, "INVALID_APP"},
        ArgumentCase{"OneScheme", {"register", "{bundle}", "corvena"}, std::vector<std::string>{"corvena"}, ""},
        ArgumentCase{"RepeatedSchemesOnceInFirstOrder",
                     {"register", "{bundle}", "corvena-beta", "corvena", "corvena-beta", "corvena"},
                     std::vector<std::string>{"corvena-beta", "corvena"}, ""},
        ArgumentCase{"ThirtyTwoSchemes", withSchemes({"register", "{bundle}"}, thirtyTwoSchemes()),
                     thirtyTwoSchemes(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bundles that are not the genuine application, each with a scheme it declares.
struct BundleCase {
  const char* name;
  void (*change)(BundleSpec&);
};

void PrintTo(const BundleCase& bundleCase, std::ostream* out) { *out << bundleCase.name; }

class BundleChecks : public RegistrationProcessTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(BundleChecks, AreInvalidApp) {
  BundleSpec spec = shippedBundle();
  GetParam().change(spec);
  // The bundle is judged before the schemes: an upper-case scheme does not change the code.
  expectOutcome(registerSchemes(bundle(spec), {"corvena"}), failure("INVALID_APP"));
  expectOutcome(registerSchemes(bundle(spec), {"Corvena"}), failure("INVALID_APP"));
  EXPECT_FALSE(fs::exists(configHome()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleChecks,
    ::testing::Values(
        BundleCase{"NotAnAppDirectory", [](BundleSpec& s) { s.name = "Corvena.bundle"; }},
        BundleCase{"NoInfoPlist", [](BundleSpec& s) { s.writeInfoPlist = false; }},
        BundleCase{"GarbledInfoPlist", [](BundleSpec& s) { s.infoPlistBytes = "<plist><dict><key>"; }},
        BundleCase{"NoIdentifier", [](BundleSpec& s) { s.identifier.reset(); }},
        BundleCase{"EmptyIdentifier", [](BundleSpec& s) { s.identifier = ""; }},
        BundleCase{"NoExecutableKey", [](BundleSpec& s) { s.executableKey.reset(); }},
        BundleCase{"OtherExecutable", [](BundleSpec& s) { s.executableKey = s.executableName = "Other"; }},
        BundleCase{"ExecutableMissing", [](BundleSpec& s) { s.writeExecutable = false; }},
        BundleCase{"ExecutableNotExecutable", [](BundleSpec& s) { s.executableMode = 0644; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistrationProcessTest, MissingBundleOrAFileIsInvalidApp) {
  expectOutcome(registerSchemes(scratch_.path() / "Nowhere.app", {"corvena"}), failure("INVALID_APP"));
  testing::writeFile(scratch_.path() / "File.app", "not a directory");
  expectOutcome(registerSchemes(scratch_.path() / "File.app", {"corvena"}), failure("INVALID_APP"));
  const fs::path executableDirectory = bundle() / "Contents/MacOS/Corvena";
  fs::remove(executableDirectory);
  fs::create_directory(executableDirectory);
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("INVALID_APP"));
}

TEST_F(RegistrationProcessTest, BinaryInfoPlistIsReadLikeXml) {
  BundleSpec spec = shippedBundle();
  spec.format = testing::PlistFormat::binary;
  const fs::path bundlePath = bundle(spec);
  expectOutcome(registerSchemes(bundlePath, {"corvena-dev", "corvena"}), success(bundlePath, {"corvena-dev", "corvena"}));
}

TEST_F(RegistrationProcessTest, BundleThroughALinkReportsThePathAsGiven) {
  BundleSpec spec = shippedBundle();
  spec.name = "Corvena 2.0.app";
  const fs::path real = bundle(spec);
  const fs::path link = scratch_.path() / "Corvena.app";
  fs::create_directory_symlink(real, link);
  // Given with a trailing separator and a "." component: reported in the standard form.
  expectOutcome(registerSchemes(scratch_.path().string() + "/./Corvena.app/", {"corvena"}), success(link, {"corvena"}));
  const std::optional<std::string> entry = readTextFile(entryFile());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"" + (real / "Contents/MacOS/Corvena").string() + "\" %u\n"), std::string::npos);
}

TEST_F(RegistrationProcessTest, SecondRunFindsEverythingInPlaceAndWritesNothing) {
  const fs::path bundlePath = bundle();
  expectOutcome(registerSchemes(bundlePath, {"corvena", "corvena-dev"}), success(bundlePath, {"corvena", "corvena-dev"}));
  struct stat listBefore {}, entryBefore {};
  ASSERT_EQ(::stat(userList().c_str(), &listBefore), 0);
  ASSERT_EQ(::stat(entryFile().c_str(), &entryBefore), 0);
  expectOutcome(registerSchemes(bundlePath, {"corvena-dev", "corvena"}), success(bundlePath, {"corvena-dev", "corvena"}));
  struct stat listAfter {}, entryAfter {};
  ASSERT_EQ(::stat(userList().c_str(), &listAfter), 0);
  ASSERT_EQ(::stat(entryFile().c_str(), &entryAfter), 0);
  // Every write replaces the file, so the same inode means no write.
  EXPECT_EQ(listAfter.st_ino, listBefore.st_ino);
  EXPECT_EQ(entryAfter.st_ino, entryBefore.st_ino);
}

TEST_F(RegistrationProcessTest, RegistryThatCannotBeWrittenIsRegistrationFailed) {
  testing::writeFile(dataHome() / "applications", "a file where the directory belongs");
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("REGISTRATION_FAILED"));
}

}  // namespace
}  // namespace corvena::registration
