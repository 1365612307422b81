/*
 * Reads a property list into memory, parses it with libplist and copies out the bundle identifier,
 * the executable name and the URL schemes. Bytes go from a bounded file read to the parser, and
 * one handle in readInfoPlist owns the resulting tree. The helpers borrow nodes from that tree and
 * return copied strings, so the result does not depend on the tree once it is freed.
 */
#include "protocol-registration/info_plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <memory>

namespace corvena::registration {

namespace {

// Freeing the root frees the nodes below it too, so only the root may be given to a handle.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Property lists are small; anything beyond this is not an Info.plist we could use.
constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;

// Only a regular file: opening a FIFO for reading would wait for a writer (O_NONBLOCK keeps the
// open from waiting), and a device could be read without end.
std::optional<std::string> readBytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat status {};
  // The type is tested on the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bytes.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Counting the bytes really read bounds a file that grows meanwhile. Past the limit the
      // whole result is dropped, not cut short.
      if (n < 0 ||
          bytes->size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kMaxPlistBytes) {
        bytes.reset();
        break;
      }
      if (n == 0) break;
      bytes->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> stringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> dictString(plist_t dict, const char* key) {
  return stringValue(plist_dict_get_item(dict, key));
}

// Calls `visit` for each element of `node` when it is an array.
template <typename Visit>
void forEachElement(plist_t node, Visit visit) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY) return;
  const uint32_t size = plist_array_get_size(node);
  for (uint32_t i = 0; i < size; ++i) visit(plist_array_get_item(node, i));
}

// Duplicates stay: two entries listing "a", "b" and "b" give "a", "b", "b".
std::vector<std::string> urlSchemes(plist_t root) {
  std::vector<std::string> schemes;
  forEachElement(plist_dict_get_item(root, "CFBundleURLTypes"), [&](plist_t type) {
    if (plist_get_node_type(type) != PLIST_DICT) return;
    forEachElement(plist_dict_get_item(type, "CFBundleURLSchemes"), [&](plist_t scheme) {
      if (std::optional<std::string> text = stringValue(scheme)) schemes.push_back(*text);
    });
  });
  return schemes;
}

}  // namespace

std::optional<InfoPlist> readInfoPlist(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = readBytes(file);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t parsed = nullptr;
  // The cast cannot truncate, since readBytes stops at 16 MiB. A failed parse shows as `parsed`
  // still being null.
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &parsed);
  const PlistHandle root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  InfoPlist info;
  info.bundleIdentifier = dictString(root.get(), "CFBundleIdentifier");
  info.bundleExecutable = dictString(root.get(), "CFBundleExecutable");
  info.urlSchemes = urlSchemes(root.get());
  return info;
}

}  // namespace corvena::registration
