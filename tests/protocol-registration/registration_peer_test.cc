// After a run, the desktop's own tools (xdg-mime, gio, desktop-file-validate) see what the
// registration claims: our entry is the default, other associations are intact, and the entry
// launches the bundle's executable with the link. A check skips only when its tool is absent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "protocol-registration/atomic_file.h"
#include "tests/protocol-registration/registration_process_fixture.h"

namespace corvena::registration {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string gioDefaultLine(const std::string& type, const std::string& id) {
  return "Default application for \xE2\x80\x9C" + type + "\xE2\x80\x9D: " + id + "\n";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

class RegistrationPeerTest : public RegistrationProcessTest {
 protected:
  void registerShipped(const std::vector<std::string>& schemes) {
    const fs::path bundlePath = bundle();
    expectOutcome(registerSchemes(bundlePath, schemes), success(bundlePath, schemes));
  }
};

TEST_F(RegistrationPeerTest, XdgMimeNamesOurEntry) {
  if (!findTool("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
  registerShipped({"corvena", "corvena-dev"});
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/corvena"), kEntryId + "\n");
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/corvena-dev"), kEntryId + "\n");
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/corvena-beta"), "");
}

TEST_F(RegistrationPeerTest, GioNamesOurEntry) {
  if (!findTool("gio")) GTEST_SKIP() << "gio is not installed";
  registerShipped({"corvena", "corvena-dev"});
  for (const std::string type : {"x-scheme-handler/corvena", "x-scheme-handler/corvena-dev"}) {
    const std::optional<ProgramOutcome> answer = peer("gio", {"mime", type});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(lines(answer->out).at(0) + "\n", gioDefaultLine(type, kEntryId));
  }
}

TEST_F(RegistrationPeerTest, OtherAssociationsKeepTheirDefaults) {
  if (!findTool("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
  installSystemEntry("firefox.desktop", "text/html;x-scheme-handler/https;");
  installSystemEntry("mail.desktop", "x-scheme-handler/mailto;");
  const std::string before =
      "# chosen by hand\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop;\n"
      "x-scheme-handler/mailto=mail.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/https=firefox.desktop;\n";
  writeFile(userList(), before);
  registerShipped({"corvena"});
  EXPECT_EQ(xdgMimeDefault("text/html"), "firefox.desktop\n");
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/mailto"), "mail.desktop\n");
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/corvena"), kEntryId + "\n");
  const std::string after = readTextFile(userList()).value_or("");
  for (const std::string& line : lines(before)) {
    EXPECT_NE(after.find(line + "\n"), std::string::npos) << line;
  }
}

TEST_F(RegistrationPeerTest, AnotherApplicationIsReplacedAndTheFinalCheckPasses) {
  if (!findTool("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
  installSystemEntry("other.desktop", "x-scheme-handler/corvena;");
  writeFile(scratch_.path() / "etc/xdg/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/corvena=other.desktop;\n");
  writeFile(userList(), "[Default Applications]\nx-scheme-handler/corvena=other.desktop;\n");
  ASSERT_EQ(xdgMimeDefault("x-scheme-handler/corvena"), "other.desktop\n");
  registerShipped({"corvena"});
  EXPECT_EQ(xdgMimeDefault("x-scheme-handler/corvena"), kEntryId + "\n");
}

TEST_F(RegistrationPeerTest, DesktopSpecificChoiceThatWinsIsWrongApplication) {
  if (!findTool("gio")) GTEST_SKIP() << "gio is not installed";
  // The user's choice for this desktop comes before the list the registration writes.
  desktop_ = "GNOME";
  installSystemEntry("other.desktop", "x-scheme-handler/corvena;");
  writeFile(configHome() / "gnome-mimeapps.list",
            "[Default Applications]\nx-scheme-handler/corvena=other.desktop;\n");
  expectOutcome(registerSchemes(bundle(), {"corvena"}), failure("WRONG_APPLICATION"));
  // The desktop agrees that the other application still opens the links.
  const std::optional<ProgramOutcome> answer = peer("gio", {"mime", "x-scheme-handler/corvena"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(lines(answer->out).at(0) + "\n",
            gioDefaultLine("x-scheme-handler/corvena", "other.desktop"));
}

TEST_F(RegistrationPeerTest, EntryIsValid) {
  if (!findTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  registerShipped({"corvena", "corvena-dev"});
  const std::optional<ProgramOutcome> answer =
      peer("desktop-file-validate", {entryFile().string()});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 0) << answer->out << answer->err;
}

// A path full of characters that mean something to a shell or in Exec still runs exactly the
// bundle's executable, with the link as its one argument. ("%" is left out: the entry holds it as
// "%%", as it should, but GLib looks for the program before undoing that and refuses the entry.)
TEST_F(RegistrationPeerTest, EntryLaunchesTheBundleWithTheLink) {
  if (!findTool("gio")) GTEST_SKIP() << "gio is not installed";
  BundleLayout layout = shippedBundle();
  layout.name = "Corvena \"$HOME\" `id` 'q' (x) #*?~<> ;&|\\.app";
  const fs::path bundlePath = bundle(layout);
  expectOutcome(registerSchemes(bundlePath, {"corvena"}), success(bundlePath, {"corvena"}));
  if (findTool("desktop-file-validate")) {
    EXPECT_EQ(peer("desktop-file-validate", {entryFile().string()})->status, 0);
  }
  const std::string link = "corvena://meeting/42?join=1";
  const std::optional<ProgramOutcome> launch = peer("gio", {"launch", entryFile().string(), link});
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->status, 0) << launch->err;
  EXPECT_EQ(launchedLine(bundlePath), link + "\n");
}

}  // namespace
}  // namespace corvena::registration
