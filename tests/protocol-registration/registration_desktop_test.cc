// The desktop's own answer after a run, for bundle paths and user files that its readers take
// in different ways: the tool says ok only when xdg-mime and gio name our entry, and links
// opened through gio and xdg-open reach the bundle as one argument. Other programs' entries and
// associations stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocol-registration/atomic_file.h"
#include "protocol-registration/desktop_exec.h"
#include "protocol-registration/key_file.h"
#include "tests/protocol-registration/registration_process_fixture.h"

namespace corvena::registration {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

class DesktopAgreement : public RegistrationProcessTest {
 protected:
  // The ID the desktop's readers name as the default, when both tools are installed.
  void expectDesktopDefault(const std::string& type, const std::string& id) {
    ASSERT_TRUE(findTool("xdg-mime") && findTool("gio")) << "xdg-mime and gio are set up";
    EXPECT_EQ(xdgMimeDefault(type), id + "\n") << type;
    const std::optional<ProgramOutcome> gio = peer("gio", {"mime", type});
    EXPECT_EQ(firstLine(gio->out),
              "Default application for \xE2\x80\x9C" + type + "\xE2\x80\x9D: " + id)
        << type;
  }

  // Opens the link through `tool` and answers what the bundle's executable received.
  std::string launchThrough(const std::vector<std::string>& command, const fs::path& bundlePath) {
    const fs::path launched = bundlePath / "Contents/MacOS/launched";
    fs::remove(launched);
    // xdg-open hands links to a handler only on a display; none is ever contacted.
    extraEnvironment_ = {"DISPLAY=:99"};
    const std::optional<ProgramOutcome> outcome =
        peer(command.front(), {command.begin() + 1, command.end()});
    extraEnvironment_.clear();
    if (!outcome || outcome->status != 0) return "launch failed: " + (outcome ? outcome->err : "");
    return launchedLine(bundlePath);
  }

  std::string entryExec(const fs::path& file) {
    return KeyFile::parse(readTextFile(file).value_or(""))
        .string("Desktop Entry", "Exec")
        .value_or("");
  }
};

// Bundle paths with characters that launchers read differently, and the plain one.
struct BundlePathCase {
  const char* name;
  std::string bundleName;
  bool throughLink;  // the entry runs a link of a plain name beside it
};

void PrintTo(const BundlePathCase& c, std::ostream* out) {
  *out << c.name;
}

class BundlePaths : public DesktopAgreement,
                    public ::testing::WithParamInterface<BundlePathCase> {};

TEST_P(BundlePaths, LaunchTheBundleWithTheLinkAsOneArgument) {
  BundleLayout layout = shippedBundle();
  layout.name = GetParam().bundleName;
  const fs::path bundlePath = bundle(layout);
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));
  expectDesktopDefault("x-scheme-handler/corvena", kEntryId);

  const std::string exec = entryExec(entryFile());
  const std::optional<std::string> program = plainProgram(exec);
  ASSERT_TRUE(program) << exec;
  EXPECT_EQ(exec, *program + " %u");
  EXPECT_EQ(fs::canonical(*program), fs::canonical(bundlePath / "Contents/MacOS/Corvena"));
  EXPECT_EQ(fs::is_symlink(*program), GetParam().throughLink) << *program;

  const std::string link = "corvena://meeting/42?join=1&who=$USER;x='y'";
  EXPECT_EQ(launchThrough({"gio", "open", link}, bundlePath), link + "\n");
  EXPECT_EQ(launchThrough({"xdg-open", link}, bundlePath), link + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, BundlePaths,
                         ::testing::Values(BundlePathCase{"Plain", "Corvena.app", false},
                                           BundlePathCase{"Percent", "Corvena 100%u.app", true},
                                           BundlePathCase{"Space", "Corvena Beta.app", true},
                                           BundlePathCase{"Quotes", "Bob's \"Corvena\".app", true},
                                           BundlePathCase{"Dollar", "Corvena$HOME.app", true},
                                           BundlePathCase{"Newline", "Corvena\nBeta.app", true},
                                           BundlePathCase{"NotUtf8", "Corvena\xff.app", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bundle that moves to a plain path runs from there; the link it needed before goes.
TEST_F(DesktopAgreement, ALinkNoLongerNeededIsRemoved) {
  BundleLayout spaced = shippedBundle();
  spaced.name = "Corvena Beta.app";
  const fs::path first = bundle(spaced);
  expectOutcome(registerSchemes(first, {"corvena"}), success(first, {"corvena"}));
  const std::optional<std::string> link = plainProgram(entryExec(entryFile()));
  ASSERT_TRUE(link && fs::is_symlink(*link));
  const fs::path second = bundle();
  expectOutcome(registerSchemes(second, {"corvena"}), success(second, {"corvena"}));
  EXPECT_EQ(entryExec(entryFile()), (second / "Contents/MacOS/Corvena").string() + " %u");
  EXPECT_FALSE(fs::exists(fs::symlink_status(*link)));
}

// A list written with CR LF line ends is read as every reader reads it: its group is ours to
// edit, not a second one to append, and its lines keep their ends.
TEST_F(DesktopAgreement, CrlfListIsEditedInPlace) {
  installSystemEntry("other.desktop", "x-scheme-handler/corvena;");
  installSystemEntry("editor.desktop", "text/plain;");
  writeFile(userList(),
            "[Default Applications]\r\nx-scheme-handler/corvena=other.desktop;\r\n"
            "text/plain=editor.desktop;\r\n");
  const fs::path bundlePath = bundle();
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));
  expectDesktopDefault("x-scheme-handler/corvena", kEntryId);
  expectDesktopDefault("text/plain", "editor.desktop");
  const std::string after = readTextFile(userList()).value_or("");
  EXPECT_EQ(after.find("[Default Applications]"), after.rfind("[Default Applications]")) << after;
  EXPECT_NE(after.find("\r\ntext/plain=editor.desktop;\r\n"), std::string::npos) << after;
  for (std::size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
    EXPECT_EQ(after[at - 1], '\r') << after;
}

// A bundle identifier that is another program's desktop file ID, or too long for a file name:
// the entry gets an ID of its own, and the other program's entry is neither edited nor hidden.
struct IdentifierCase {
  const char* name;
  std::string identifier;
  std::string otherEntryDir;  // "system" or "user": where the other program's entry lies
};

void PrintTo(const IdentifierCase& c, std::ostream* out) {
  *out << c.name;
}

class Identifiers : public DesktopAgreement,
                    public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(Identifiers, GetAnIdOfTheirOwn) {
  const std::string editor =
      "[Desktop Entry]\nType=Application\nName=vim\nExec=/bin/true %F\nMimeType=text/plain;\n";
  const fs::path editorFile =
      (GetParam().otherEntryDir == "user" ? dataHome() : systemData()) / "applications/vim.desktop";
  writeFile(editorFile, editor);
  writeFile(userList(), "[Default Applications]\ntext/plain=vim.desktop;\n");
  BundleLayout layout = shippedBundle();
  layout.identifier = GetParam().identifier;
  const fs::path bundlePath = bundle(layout);
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));

  const std::optional<std::string> id = xdgMimeDefault("x-scheme-handler/corvena");
  ASSERT_TRUE(id && id->size() > 1);
  const std::string entryId = id->substr(0, id->size() - 1);
  EXPECT_NE(entryId, "vim.desktop");
  EXPECT_LE(entryId.size(), 255u);
  expectDesktopDefault("x-scheme-handler/corvena", entryId);
  expectDesktopDefault("text/plain", "vim.desktop");
  EXPECT_EQ(readTextFile(editorFile), editor);
  if (GetParam().otherEntryDir == "system") {
    EXPECT_FALSE(fs::exists(dataHome() / "applications/vim.desktop"));
  }
  // The same ID on the next run: it changes nothing.
  struct stat before {};
  ASSERT_EQ(::stat((dataHome() / "applications" / entryId).c_str(), &before), 0);
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));
  struct stat after {};
  ASSERT_EQ(::stat((dataHome() / "applications" / entryId).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Cases, Identifiers,
                         ::testing::Values(IdentifierCase{"SystemEntrysId", "vim", "system"},
                                           IdentifierCase{"UsersOwnEntrysId", "vim", "user"},
                                           IdentifierCase{"TooLongForAFileName",
                                                          "com." + std::string(300, 'x'),
                                                          "system"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO where a file is read never holds the run: the bundle is no application, a list that
// cannot be read is not overwritten, and an entry that is no file is not an entry.
TEST_F(DesktopAgreement, FifosAreNotFiles) {
  BundleLayout layout = shippedBundle();
  layout.name = "Fifo.app";
  layout.writeInfoPlist = false;
  const fs::path fifoBundle = bundle(layout);
  ASSERT_EQ(::mkfifo((fifoBundle / "Contents/Info.plist").c_str(), 0600), 0);
  expectOutcome(registerSchemes(fifoBundle, {"corvena"}), failure("INVALID_APP"));

  fs::create_directories(configHome());
  ASSERT_EQ(::mkfifo(userList().c_str(), 0600), 0);
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("REGISTRATION_FAILED"));
  EXPECT_TRUE(fs::is_fifo(userList()));
  fs::remove(userList());

  // The desktop's own tools would wait on it too; they are asked once it is gone.
  const fs::path fifoEntry = dataHome() / "applications/pipe.desktop";
  fs::create_directories(fifoEntry.parent_path());
  ASSERT_EQ(::mkfifo(fifoEntry.c_str(), 0600), 0);
  const fs::path bundlePath = bundle();
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));
  fs::remove(fifoEntry);
  expectDesktopDefault("x-scheme-handler/corvena", kEntryId);
}

}  // namespace
}  // namespace corvena::registration
