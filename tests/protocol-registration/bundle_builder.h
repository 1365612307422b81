/*
 * Writes small application bundles to disk for the registration tests. A BundleLayout describes
 * the bundle, and its defaults give a complete one, so a test changes just the field it is about.
 * buildBundle creates the directories, takes the Info.plist bytes from infoPlist or from the
 * layout itself, and adds a shell script as the executable. infoPlist builds the property list in
 * memory and encodePlist turns it into XML or binary bytes.
 */
#pragma once
// Application bundles for tests, laid out as the host ships them, with an Info.plist written by
// libplist in either of its forms.

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvena::registration::testing {

enum class PlistFormat { xml, binary };

// Found by gtest through the enum's namespace, so a failing test shows the format's name instead
// of a number.
inline void PrintTo(PlistFormat format, std::ostream* out) {
  *out << (format == PlistFormat::xml ? "xml" : "binary");
}

struct BundleLayout {
  std::string name = "Corvena.app";
  // An empty optional leaves the key out of the plist, which differs from a key with an empty
  // value.
  std::optional<std::string> identifier = "com.corvena.desktop";
  std::optional<std::string> executableKey = "Corvena";
  // One "CFBundleURLTypes" entry per inner list.
  std::vector<std::vector<std::string>> urlTypes = {{"corvena"}, {"corvena-dev", "corvena-beta"}};
  PlistFormat format = PlistFormat::xml;
  bool writeInfoPlist = true;
  std::string infoPlistBytes;  // written as is instead of a generated plist when not empty
  // Separate from executableKey, so the plist can name a file that is not in the bundle.
  std::string executableName = "Corvena";
  bool writeExecutable = true;
  mode_t executableMode = 0755;
};

inline BundleLayout bundleNamed(std::string name) {
  BundleLayout layout;
  layout.name = std::move(name);
  return layout;
}

// libplist allocates the buffer; it is copied into the string and released with the free function
// that belongs to the same format.
inline std::string encodePlist(plist_t root, PlistFormat format) {
  char* bytes = nullptr;
  uint32_t length = 0;
  std::string encoded;
  if (format == PlistFormat::xml) {
    plist_to_xml(root, &bytes, &length);
    encoded.assign(bytes, length);
    plist_to_xml_free(bytes);
  } else {
    plist_to_bin(root, &bytes, &length);
    encoded.assign(bytes, length);
    plist_to_bin_free(bytes);
  }
  return encoded;
}

inline std::string infoPlist(const BundleLayout& layout) {
  plist_t root = plist_new_dict();
  if (layout.identifier)
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(layout.identifier->c_str()));
  if (layout.executableKey)
    plist_dict_set_item(root, "CFBundleExecutable",
                        plist_new_string(layout.executableKey->c_str()));
  // Items set or appended pass to their container, so freeing the root at the end releases the
  // whole tree.
  plist_t types = plist_new_array();
  for (const auto& schemes : layout.urlTypes) {
    plist_t type = plist_new_dict();
    plist_dict_set_item(type, "CFBundleURLName", plist_new_string("com.corvena.link"));
    plist_t list = plist_new_array();
    for (const auto& scheme : schemes)
      plist_array_append_item(list, plist_new_string(scheme.c_str()));
    plist_dict_set_item(type, "CFBundleURLSchemes", list);
    plist_array_append_item(types, type);
  }
  plist_dict_set_item(root, "CFBundleURLTypes", types);
  std::string encoded = encodePlist(root, layout.format);
  plist_free(root);
  return encoded;
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The executable records the arguments it was started with in "launched" beside it (beside the
// executable itself when it was started through a link).
inline constexpr const char* kRecordingExecutable =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$(readlink -f \"$0\")\")/launched\"\n";

inline std::filesystem::path buildBundle(const std::filesystem::path& dir,
                                         const BundleLayout& layout = {}) {
  const std::filesystem::path bundle = dir / layout.name;
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  if (layout.writeInfoPlist) {
    writeFile(bundle / "Contents" / "Info.plist",
              layout.infoPlistBytes.empty() ? infoPlist(layout) : layout.infoPlistBytes);
  }
  if (layout.writeExecutable) {
    // The mode is set after the file is written, because a stream creates files without execute
    // permission.
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / layout.executableName;
    writeFile(executable, kRecordingExecutable);
    ::chmod(executable.c_str(), layout.executableMode);
  }
  return bundle;
}

}  // namespace corvena::registration::testing
