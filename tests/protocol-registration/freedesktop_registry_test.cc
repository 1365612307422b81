// The freedesktop registry on a scratch home: the default lookup along the XDG directories, the
// application behind an entry, and what a registration writes (and leaves alone).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/runtime/sim/sim_runtime.h"
#include "protocol-registration/atomic_file.h"
#include "protocol-registration/desktop_exec.h"
#include "protocol-registration/freedesktop_registry.h"
#include "protocol-registration/key_file.h"
#include "tests/protocol-registration/bundle_builder.h"
#include "tests/support/scratch_directory.h"

namespace corvena::registration {
namespace {

namespace fs = std::filesystem;
const std::string kType = "x-scheme-handler/corvena";

// The placeholder makes a missing file show up as a plain mismatch in the comparison that uses it.
std::string readAll(const fs::path& file) {
  return readTextFile(file).value_or("<unreadable>");
}

// The Exec value as a desktop file holds it.
std::string storedExec(const fs::path& program) {
  // Quoted for Exec first, then escaped for the key file: the same two layers a reader has to
  // remove.
  return escapeString(execForProgram(program.string()));
}

class FreedesktopRegistryTest : public ::testing::Test {
 protected:
  // Each directory lies under the scratch root, so the lookup does not depend on the associations
  // of the machine that runs the test. None is created here; writing a file creates its parents.
  FreedesktopRegistryTest() {
    dirs_.configHome = root() / "home/.config";
    dirs_.dataHome = root() / "home/.local/share";
    dirs_.configDirs = {root() / "etc/xdg"};
    dirs_.dataDirs = {root() / "usr/local/share", root() / "usr/share"};
  }

  const fs::path& root() const { return scratch_.path(); }

  // Builds a new registry from the directories as they stand at the call. A test can therefore
  // change dirs_ or the files between two lookups, and nothing remembered by an earlier registry
  // can affect the result.
  FreedesktopRegistry registry() {
    return FreedesktopRegistry(dirs_, {},
                               runtime_.makeSerialQueue("registry", runtime::Qos::userInitiated));
  }

  // A desktop entry in `dataDir`/applications that handles `types`.
  void entry(const fs::path& dataDir, const std::string& id, const std::string& types,
             const std::string& exec = "/usr/bin/other %u", const std::string& extra = "") {
    // The extra text follows MimeType directly, so its keys still belong to the Desktop Entry
    // group.
    testing::writeFile(dataDir / "applications" / id,
                       "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec +
                           "\nMimeType=" + types + "\n" + extra);
  }

  void list(const fs::path& file, const std::string& text) { testing::writeFile(file, text); }

  std::optional<std::string> defaultId() { return registry().defaultDesktopId(kType); }

  corvena::testing::ScratchDirectory scratch_;
  // Simulated: work put on a queue waits until the test runs it.
  runtime::SimRuntime runtime_;
  XdgDirs dirs_;
};

TEST_F(FreedesktopRegistryTest, UserListComesBeforeSystemLists) {
  entry(dirs_.dataHome, "a.desktop", kType);
  entry(dirs_.dataDirs[1], "b.desktop", kType);
  // The system list is checked alone first, which proves that it is read at all before the user's
  // list overrides it.
  list(dirs_.configDirs[0] / "mimeapps.list", "[Default Applications]\n" + kType + "=b.desktop;\n");
  EXPECT_EQ(defaultId(), "b.desktop");
  list(dirs_.configHome / "mimeapps.list", "[Default Applications]\n" + kType + "=a.desktop;\n");
  EXPECT_EQ(defaultId(), "a.desktop");
}

TEST_F(FreedesktopRegistryTest, DesktopSpecificListComesFirst) {
  entry(dirs_.dataHome, "a.desktop", kType);
  entry(dirs_.dataHome, "b.desktop", kType);
  list(dirs_.configHome / "mimeapps.list", "[Default Applications]\n" + kType + "=a.desktop;\n");
  list(dirs_.configHome / "gnome-mimeapps.list",
       "[Default Applications]\n" + kType + "=b.desktop;\n");
  EXPECT_EQ(defaultId(), "a.desktop");  // no current desktop
  // Desktops are tried in order. There is no list for "ubuntu", so the one for "gnome" decides,
  // ahead of the general list in the same directory.
  dirs_.desktops = {"ubuntu", "gnome"};
  EXPECT_EQ(defaultId(), "b.desktop");
}

TEST_F(FreedesktopRegistryTest, DefaultsThatCannotBeUsedAreSkipped) {
  // Four unusable defaults, each for its own reason: no file for missing, Hidden=true, an entry
  // that does not handle the type, and an association the user removed.
  entry(dirs_.dataHome, "hidden.desktop", kType, "/usr/bin/other %u", "Hidden=true\n");
  entry(dirs_.dataHome, "unrelated.desktop", "text/plain;");
  entry(dirs_.dataHome, "removed.desktop", kType);
  entry(dirs_.dataDirs[0], "good.desktop", kType);
  list(dirs_.configHome / "mimeapps.list",
       "[Default Applications]\n" + kType +
           "=missing.desktop;hidden.desktop;unrelated.desktop;removed.desktop;\n"
           "[Removed Associations]\n" +
           kType + "=removed.desktop;\n");
  // The user's list is used up without a result, so the search goes on to this later one instead
  // of giving up.
  list(dirs_.dataHome / "applications/mimeapps.list",
       "[Default Applications]\n" + kType + "=good.desktop;\n");
  EXPECT_EQ(defaultId(), "good.desktop");
}

TEST_F(FreedesktopRegistryTest, WithoutADefaultTheAssociatedApplicationIsUsed) {
  EXPECT_EQ(defaultId(), std::nullopt);
  // With no list at all, declaring the type in MimeType is enough.
  entry(dirs_.dataDirs[1], "declares.desktop", "text/plain;" + kType + ";");
  EXPECT_EQ(defaultId(), "declares.desktop");
  // An added association wins over a declared one, even though this entry does not name the type
  // itself.
  entry(dirs_.dataDirs[1], "added.desktop", "text/plain;");
  list(dirs_.configHome / "mimeapps.list", "[Added Associations]\n" + kType + "=added.desktop;\n");
  EXPECT_EQ(defaultId(), "added.desktop");
  // Writing the list again also drops the added association, so after the removal no candidate is
  // left.
  list(dirs_.configHome / "mimeapps.list",
       "[Removed Associations]\n" + kType + "=declares.desktop;\n");
  EXPECT_EQ(defaultId(), std::nullopt);
}

TEST_F(FreedesktopRegistryTest, ApplicationBehindTheDefaultEntry) {
  corvena::testing::ScratchDirectory apps;
  // The space in the bundle's name makes the Exec value need quotes, while the link beside it has
  // a plain path.
  const fs::path bundle = testing::buildBundle(apps.path(), testing::bundleNamed("Some Where.app"));
  const fs::path link = apps.path() / "corvena-link";
  fs::create_symlink(bundle / "Contents/MacOS/Corvena", link);
  list(dirs_.configHome / "mimeapps.list",
       "[Default Applications]\n" + kType + "=vendor-app.desktop;\n");
  // A user entry hides a system entry of the same ID; IDs of subdirectories join with "-".
  entry(dirs_.dataDirs[1], "vendor/app.desktop", kType, "/usr/bin/system-copy %u");
  // This program is not inside a bundle, so its own path is the answer. The ID vendor-app.desktop
  // was found as vendor/app.desktop.
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), fs::path("/usr/bin/system-copy"));
  // A quoted program is read one way by GLib and another by xdg-open: not surely the bundle.
  entry(dirs_.dataHome, "vendor-app.desktop", kType, storedExec(bundle / "Contents/MacOS/Corvena"));
  // The entry's own path is returned in place of an application, so comparing the answer with the
  // bundle fails.
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"),
            dirs_.dataHome / "applications/vendor-app.desktop");
  // A program of a plain name that every launcher reads alike, here a link to the executable.
  entry(dirs_.dataHome, "vendor-app.desktop", kType, link.string() + " %u");
  // The link is followed to the executable, and the answer is the bundle directory that holds it.
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), bundle);
  // The scheme is matched without regard to case, and nothing after the colon matters. Without a
  // colon there is no scheme to look up.
  EXPECT_EQ(registry().applicationToOpenUrl("CORVENA:other"), bundle);
  EXPECT_EQ(registry().applicationToOpenUrl("unknown://x"), std::nullopt);
  EXPECT_EQ(registry().applicationToOpenUrl("no-scheme"), std::nullopt);
}

class FreedesktopRegistrationTest : public FreedesktopRegistryTest {
 protected:
  // The base fixture, and with it the scratch directory, is constructed first, so root() can be
  // used in this initialiser.
  FreedesktopRegistrationTest()
      : bundle_(testing::buildBundle(root() / "apps", testing::bundleNamed("Corvena Beta.app"))) {}

  // The identifier itself ends in "desktop", hence the doubled ending once the file extension is
  // added.
  fs::path entryFile() const { return dirs_.dataHome / "applications/com.corvena.desktop.desktop"; }
  fs::path execLink() const { return dirs_.dataHome / "applications/com.corvena.desktop.exec"; }
  fs::path userList() const { return dirs_.configHome / "mimeapps.list"; }

  const fs::path bundle_;
};

TEST_F(FreedesktopRegistrationTest, WritesTheEntryAndTheDefault) {
  ASSERT_EQ(registry().makeDefault(bundle_, "corvena"), std::nullopt);
  // The second scheme goes into the same entry and lists, next to the first, and must not replace
  // it.
  ASSERT_EQ(registry().makeDefault(bundle_, "corvena-dev"), std::nullopt);
  EXPECT_EQ(readAll(entryFile()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvena\n"
            "Exec=" +
                execLink().string() +
                " %u\n"
                "X-Corvena-Bundle-Identifier=com.corvena.desktop\n"
                "MimeType=x-scheme-handler/corvena;x-scheme-handler/corvena-dev;\n"
                "NoDisplay=true\n");
  // The bundle's path has a space: the entry runs a link of a plain name beside it.
  EXPECT_EQ(fs::read_symlink(execLink()), bundle_ / "Contents/MacOS/Corvena");
  // Both groups are written: the default selects the entry, and the added association records that
  // it can open the scheme.
  EXPECT_EQ(readAll(userList()),
            "[Default Applications]\n"
            "x-scheme-handler/corvena=com.corvena.desktop.desktop;\n"
            "x-scheme-handler/corvena-dev=com.corvena.desktop.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "x-scheme-handler/corvena=com.corvena.desktop.desktop;\n"
            "x-scheme-handler/corvena-dev=com.corvena.desktop.desktop;\n");
  // The lookup reads back what was written and reaches the bundle through the link, in spite of
  // the space in its path.
  EXPECT_EQ(registry().applicationToOpenUrl("corvena-dev://protocol-registration-check"), bundle_);
}

TEST_F(FreedesktopRegistrationTest, KeepsEverythingElseInTheFilesItEdits) {
  // The entry's ID already stands second among the added associations and also among the removed
  // ones, so the registration has to move it and clear it, not just add it.
  list(userList(), "# kept\n[Default Applications]\ntext/html=firefox.desktop;\n" + kType +
                       "=other.desktop;\n\n"
                       "[Added Associations]\n" +
                       kType +
                       "=other.desktop;com.corvena.desktop.desktop;\n\n"
                       "[Removed Associations]\n" +
                       kType + "=com.corvena.desktop.desktop;\nimage/png=gimp.desktop;\n");
  testing::writeFile(entryFile(),
                     // Written before entries were marked: it runs a bundle's executable.
                     "[Desktop Entry]\nType=Application\nName=Corvena Beta\nIcon=corvena\n"
                     "Exec=/old/Corvena.app/Contents/MacOS/Corvena %u\n"
                     "MimeType=x-scheme-handler/corvena-old;\n\n"
                     "[Desktop Action quit]\nName=Quit\nExec=/old/place/Corvena --quit\n");
  ::chmod(userList().c_str(), 0600);
  ASSERT_EQ(registry().makeDefault(bundle_, "corvena"), std::nullopt);
  // The default is replaced, the ID moves to the front of the added associations without being
  // repeated, and the removed key disappears because nothing is left in it. The other application
  // stays associated.
  EXPECT_EQ(readAll(userList()), "# kept\n[Default Applications]\ntext/html=firefox.desktop;\n" +
                                     kType +
                                     "=com.corvena.desktop.desktop;\n\n"
                                     "[Added Associations]\n" +
                                     kType +
                                     "=com.corvena.desktop.desktop;other.desktop;\n\n"
                                     "[Removed Associations]\nimage/png=gimp.desktop;\n");
  // Exec changes in place, the new scheme joins the old one, and the marker is added at the end of
  // the group. The action has an Exec of its own, which must stay as it was.
  EXPECT_EQ(readAll(entryFile()),
            "[Desktop Entry]\nType=Application\nName=Corvena Beta\nIcon=corvena\n"
            "Exec=" +
                execLink().string() +
                " %u\n"
                "MimeType=x-scheme-handler/corvena-old;x-scheme-handler/corvena;\n"
                "X-Corvena-Bundle-Identifier=com.corvena.desktop\n\n"
                "[Desktop Action quit]\nName=Quit\nExec=/old/place/Corvena --quit\n");
  struct stat info {};
  // A list its owner made private must not become readable to others through an edit.
  ASSERT_EQ(::stat(userList().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the two files: no temporaries left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirs_.configHome), fs::directory_iterator()), 1);
}

TEST_F(FreedesktopRegistrationTest, ListReachedThroughALinkStaysALink) {
  const fs::path dotfiles = root() / "dotfiles/mimeapps.list";
  testing::writeFile(dotfiles, "[Default Applications]\ntext/html=firefox.desktop;\n");
  // The link needs an existing parent directory, and nothing has created this one yet.
  fs::create_directories(dirs_.configHome);
  fs::create_symlink(dotfiles, userList());
  ASSERT_EQ(registry().makeDefault(bundle_, "corvena"), std::nullopt);
  // Replacing the file at the link's own path would leave the target without the change and turn
  // the link into a plain file.
  EXPECT_TRUE(fs::is_symlink(userList()));
  EXPECT_NE(readAll(dotfiles).find(kType + "=com.corvena.desktop.desktop;"), std::string::npos);
}

TEST_F(FreedesktopRegistrationTest, IdentifierCannotLeaveTheApplicationsDirectory) {
  testing::BundleLayout layout = testing::bundleNamed("Odd.app");
  // The slashes and the space each become "_" while the dots stay: "../../x/y z" gives
  // ".._.._x_y_z", a single file name with no way up.
  layout.identifier = "../../x/y z";
  const fs::path odd = testing::buildBundle(root() / "apps", layout);
  ASSERT_EQ(registry().makeDefault(odd, "corvena"), std::nullopt);
  EXPECT_TRUE(fs::exists(dirs_.dataHome / "applications/.._.._x_y_z.desktop"));
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), odd);
}

TEST_F(FreedesktopRegistrationTest, FailureLeavesTheListAsItWas) {
  // The user's list must not end up naming an entry that could not be written, so a failure there
  // has to leave this text untouched.
  list(userList(), "[Default Applications]\ntext/html=firefox.desktop;\n");
  // The applications directory cannot be created: a file stands in its place.
  testing::writeFile(dirs_.dataHome / "applications", "not a directory");
  const std::optional<RegistryError> error = registry().makeDefault(bundle_, "corvena");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->message.empty());
  EXPECT_EQ(readAll(userList()), "[Default Applications]\ntext/html=firefox.desktop;\n");
}

TEST_F(FreedesktopRegistrationTest, RefusesWhatIsNotAnApplicationBundle) {
  // This directory contains a bundle but is not one itself.
  EXPECT_TRUE(registry().makeDefault(root() / "apps", "corvena"));
  // Without a configuration directory there is no place for the user's list, so even a valid
  // bundle is refused.
  dirs_.configHome.clear();
  EXPECT_TRUE(registry().makeDefault(bundle_, "corvena"));
}

TEST_F(FreedesktopRegistrationTest, RequestCompletesOnTheQueue) {
  // One named registry is kept for the whole test, because the request is still waiting on its
  // queue after the call returns.
  FreedesktopRegistry registry = this->registry();
  // The outer optional tells whether the completion ran, the inner one whether it brought an
  // error. A single optional could not tell success from no answer yet.
  std::optional<std::optional<RegistryError>> outcome;
  registry.setDefaultApplication(bundle_, "corvena",
                                 [&](std::optional<RegistryError> error) { outcome = error; });
  // The completion must not run inside the call; it comes when the queue is run.
  EXPECT_FALSE(outcome);
  runtime_.runUntilIdle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(registry.applicationToOpenUrl("corvena://x"), bundle_);
}

// Where xdg-mime's reading of the lists names another default than GLib's (here GLib ignores the
// user's list whole, for its stray header), xdg-open runs that one: not the bundle.
TEST_F(FreedesktopRegistryTest, TheDefaultMustBeTheSameForXdgMimeAsForGlib) {
  corvena::testing::ScratchDirectory apps;
  const fs::path bundle = testing::buildBundle(apps.path(), testing::bundleNamed("Corvena.app"));
  entry(dirs_.dataHome, "ours.desktop", kType,
        (bundle / "Contents/MacOS/Corvena").string() + " %u");
  entry(dirs_.dataDirs[1], "other.desktop", kType, "/bin/true %u");
  // Both readings agree on this list, so the bundle is the answer before the conflict is set up.
  list(dirs_.configDirs[0] / "mimeapps.list",
       "[Default Applications]\n" + kType + "=ours.desktop;\n");
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), bundle);
  // The words after the bracket make the header malformed. GLib then falls back to the system
  // list, while the other reading still takes the default below the header.
  list(dirs_.configHome / "mimeapps.list",
       "[Default Applications] by hand\n" + kType + "=other.desktop;\n");
  EXPECT_EQ(defaultId(), "ours.desktop");
  // The program's path is resolved before it is returned, and /bin is itself a link on many
  // systems, so the expected path is resolved too.
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), fs::canonical("/bin/true"));
  // xdg-mime passes over a default whose program does not exist.
  entry(dirs_.dataDirs[1], "other.desktop", kType, "/nowhere/other %u");
  EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), bundle);
}

// IDs of other programs' entries are never taken: an unmarked entry in the user's directory, or
// any entry of a system directory under the same ID, makes the bundle use its hashed ID.
TEST_F(FreedesktopRegistrationTest, NeverEditsOrShadowsAnotherProgramsEntry) {
  testing::BundleLayout layout = testing::bundleNamed("Vim.app");
  layout.identifier = "vim";
  const fs::path vim = testing::buildBundle(root() / "apps", layout);
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Vim\nExec=vim %F\n";
  // The system directory comes first, then the user's. The system entry is still there in the
  // second round, so both conflicts hold then.
  for (const fs::path& dir : {dirs_.dataDirs[1], dirs_.dataHome}) {
    testing::writeFile(dir / "applications/vim.desktop", theirs);
    ASSERT_EQ(registry().makeDefault(vim, "corvena"), std::nullopt);
    EXPECT_EQ(readAll(dir / "applications/vim.desktop"), theirs);
    // The hashed ID is the same in both rounds, so the second registration finds the entry of the
    // first and does not create another.
    EXPECT_EQ(registry().defaultDesktopId(kType), "vim-68e903194eba71d7.desktop");
    EXPECT_EQ(registry().applicationToOpenUrl("corvena://x"), vim);
  }
  // The bundle's path has nothing that needs quotes, so Exec names the executable directly and no
  // link is made.
  EXPECT_FALSE(fs::exists(dirs_.dataHome / "applications/vim-68e903194eba71d7.exec"));
}

TEST(DesktopIds, FitAFileNameAndKeepIdentifiersApart) {
  // The hash is taken from the result itself: substr(20) drops "com.corvena.desktop-", 19
  // characters and the hyphen. This checks the number and shape of the candidates; the line for
  // "vim" pins an actual hash.
  EXPECT_EQ(
      desktopIdCandidates("com.corvena.desktop"),
      (std::vector<std::string>{
          "com.corvena.desktop.desktop",
          "com.corvena.desktop-" + desktopIdCandidates("com.corvena.desktop")[1].substr(20)}));
  EXPECT_EQ(desktopIdCandidates("vim")[1], "vim-68e903194eba71d7.desktop");
  // Identifiers that read alike once "_" replaced a character differ in the hashed ID.
  EXPECT_EQ(desktopIdCandidates("a b")[0], desktopIdCandidates("a_b")[0]);
  EXPECT_NE(desktopIdCandidates("a b")[1], desktopIdCandidates("a_b")[1]);
  // An identifier of 304 characters cannot be a file name as it stands, so the plain candidate is
  // left out and one shortened ID remains.
  const std::vector<std::string> longIds = desktopIdCandidates("com." + std::string(300, 'x'));
  ASSERT_EQ(longIds.size(), 1u);
  // Leaves room for the 8 characters a temporary file's name adds: 255 - 8 allows an ID of at most
  // 247.
  EXPECT_LE(longIds[0].size() + std::string(".XXXXXX.").size(), 255u);
  EXPECT_EQ(longIds[0].substr(0, 8), "com.xxxx");
}

TEST(XdgDirs, EnvironmentAndItsDefaults) {
  // Relative paths do not count: XDG_DATA_HOME falls back to its default under HOME, and "rel" is
  // dropped from between its neighbours. XDG_DATA_DIRS is not set, which gives the two usual
  // system directories.
  std::map<std::string, std::string> environment = {{"HOME", "/home/u"},
                                                    {"XDG_DATA_HOME", "relative"},
                                                    {"XDG_CONFIG_DIRS", "/a:rel:/b"},
                                                    {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}};
  // Captures the map by reference, so emptying it later changes what the same function returns.
  const auto getenv = [&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
  XdgDirs dirs = XdgDirs::fromEnvironment(getenv);
  EXPECT_EQ(dirs.configHome, "/home/u/.config");
  EXPECT_EQ(dirs.dataHome, "/home/u/.local/share");
  EXPECT_EQ(dirs.configDirs, (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(dirs.dataDirs, (std::vector<fs::path>{"/usr/local/share", "/usr/share"}));
  std::vector<std::string> lists;
  for (const auto& list : dirs.mimeappsLists()) lists.push_back(list.file.string());
  EXPECT_EQ(lists.front(), "/home/u/.config/ubuntu-mimeapps.list");
  // The two desktops named in the environment each put a list of their own in front, which makes
  // the general one third.
  EXPECT_EQ(lists[2], "/home/u/.config/mimeapps.list");
  EXPECT_EQ(lists.back(), "/usr/share/applications/mimeapps.list");
  environment = {};
  dirs = XdgDirs::fromEnvironment(getenv);
  // Without HOME the paths stay empty; a bare ".config" would be taken relative to the working
  // directory.
  EXPECT_TRUE(dirs.configHome.empty());
  EXPECT_TRUE(dirs.dataHome.empty());
}

}  // namespace
}  // namespace corvena::registration
