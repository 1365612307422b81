// Reading Info.plist through libplist: both forms give the same values; odd types are skipped.
#include <gtest/gtest.h>

#include "protocol-registration/app_bundle.h"
#include "protocol-registration/info_plist.h"
#include "tests/protocol-registration/bundle_builder.h"
#include "tests/support/scratch_directory.h"

namespace corvena::registration {
namespace {

using testing::PlistFormat;

// The parameter is the encoding of the property list, so each TEST_P body runs once on XML and
// once on binary and must hold for both.
class InfoPlistTest : public ::testing::TestWithParam<PlistFormat> {
 protected:
  // Takes over `root`: the tree is encoded in the parameter's form and then freed, so a caller
  // must not touch it or any of its children afterwards. The file lies in scratch_ and is gone
  // once the fixture is.
  std::filesystem::path write(plist_t root) {
    const std::filesystem::path file = scratch_.path() / "Info.plist";
    testing::writeFile(file, testing::encodePlist(root, GetParam()));
    plist_free(root);
    return file;
  }

  corvena::testing::ScratchDirectory scratch_;
};

TEST_P(InfoPlistTest, ReadsIdentifierExecutableAndEveryDeclaredScheme) {
  testing::BundleLayout layout;
  layout.format = GetParam();
  // The type without schemes adds nothing, and "one" appears twice on purpose: the reader joins
  // the lists in order of declaration and keeps repeats, giving one, two, three, one.
  layout.urlTypes = {{"one", "two"}, {}, {"three", "one"}};
  testing::writeFile(scratch_.path() / "Info.plist", testing::infoPlist(layout));
  const std::optional<InfoPlist> info = readInfoPlist(scratch_.path() / "Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bundleIdentifier, "com.corvena.desktop");
  EXPECT_EQ(info->bundleExecutable, "Corvena");
  EXPECT_EQ(info->urlSchemes, (std::vector<std::string>{"one", "two", "three", "one"}));
}

TEST_P(InfoPlistTest, ValuesOfOtherTypesAreNotStrings) {
  plist_t root = plist_new_dict();
  // A number and a boolean stand where strings belong. The file still reads as an Info.plist; just
  // these two fields stay empty.
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_uint(7));
  plist_dict_set_item(root, "CFBundleExecutable", plist_new_bool(1));
  plist_t types = plist_new_array();
  // Three shapes to skip: an array element that is no dictionary, a number among the schemes, and
  // a string where the scheme array belongs. None of them may hide "kept", which lies between
  // them.
  plist_array_append_item(types, plist_new_string("not a dictionary"));
  plist_t type = plist_new_dict();
  plist_t schemes = plist_new_array();
  plist_array_append_item(schemes, plist_new_uint(1));
  plist_array_append_item(schemes, plist_new_string("kept"));
  // Setting or appending an item hands it to its parent, so the single plist_free of the root in
  // write() releases the whole tree.
  plist_dict_set_item(type, "CFBundleURLSchemes", schemes);
  plist_array_append_item(types, type);
  plist_t notArray = plist_new_dict();
  plist_dict_set_item(notArray, "CFBundleURLSchemes", plist_new_string("loose"));
  plist_array_append_item(types, notArray);
  plist_dict_set_item(root, "CFBundleURLTypes", types);

  const std::optional<InfoPlist> info = readInfoPlist(write(root));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->bundleIdentifier);
  EXPECT_FALSE(info->bundleExecutable);
  EXPECT_EQ(info->urlSchemes, (std::vector<std::string>{"kept"}));
}

TEST_P(InfoPlistTest, RootThatIsNotADictionaryIsNoInfoPlist) {
  // An empty array is a well-formed property list, so this is refused for its root type and not
  // for a parse error.
  EXPECT_FALSE(readInfoPlist(write(plist_new_array())));
}

INSTANTIATE_TEST_SUITE_P(Forms, InfoPlistTest,
                         ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& info) {
                           return info.param == PlistFormat::xml ? "Xml" : "Binary";
                         });

TEST(InfoPlist, UnreadableOrGarbledFilesAreNoInfoPlist) {
  corvena::testing::ScratchDirectory scratch;
  EXPECT_FALSE(readInfoPlist(scratch.path() / "missing.plist"));
  // In turn: an empty file, plain text, a binary header followed by just two bytes, and XML that
  // ends inside its dictionary.
  for (const std::string& bytes :
       {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10),
        std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>")}) {
    testing::writeFile(scratch.path() / "Info.plist", bytes);
    EXPECT_FALSE(readInfoPlist(scratch.path() / "Info.plist")) << bytes;
  }
}

TEST(AppBundle, OpensOnlyDirectoriesWithAnInfoPlist) {
  corvena::testing::ScratchDirectory scratch;
  const std::filesystem::path bundle = testing::buildBundle(scratch.path());
  const std::optional<AppBundle> opened = openAppBundle(bundle);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->executablePath(), bundle / "Contents" / "MacOS" / "Corvena");
  EXPECT_TRUE(isExecutableFile(opened->executablePath()));
  // Directories normally carry execute permission, so a check of the permission bits alone would
  // accept this one.
  EXPECT_FALSE(isExecutableFile(bundle / "Contents"));
  // The path of the Info.plist itself is refused too: a bundle has to be a directory.
  EXPECT_FALSE(openAppBundle(bundle / "Contents" / "Info.plist"));
  testing::BundleLayout bare = testing::bundleNamed("Bare.app");
  bare.writeInfoPlist = false;
  EXPECT_FALSE(openAppBundle(testing::buildBundle(scratch.path(), bare)));
}

}  // namespace
}  // namespace corvena::registration
