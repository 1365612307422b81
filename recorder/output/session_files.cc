/*
 * Derives the names of a session's side files from the path of its main recording and replaces
 * files atomically. writeFileAtomically fills a temporary file beside the target through writeAll
 * and renames it over the target only when every earlier step succeeded.
 */
#include "recorder/output/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace corvena::recorder {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write is not a failure: the loop goes on with the bytes that remain.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string activityDirectoryFor(const std::string& audioPath) {
  return (fs::path(audioPath).parent_path() / "activity").string();
}

bool createActivityDirectory(const std::string& audioPath) {
  const std::string directory = activityDirectoryFor(audioPath);
  std::error_code error;
  fs::create_directories(directory, error);
  return !error && fs::is_directory(directory, error);
}

std::string recordingName(const std::string& audioPath) {
  // Only the last extension goes: "/a/take.one.wav" gives "take.one".
  return fs::path(audioPath).filename().stem().string();
}

bool writeFileAtomically(const std::string& path, std::string_view bytes) {
  // A unique name of our own: the analyzer keeps its temporary document at path + ".tmp".
  std::string tempPath = path + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> pattern(tempPath.begin(), tempPath.end());
  pattern.push_back('\0');
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  tempPath = pattern.data();
  // mkostemp creates the file readable by its owner alone, hence the wider mode. The fsync comes
  // before the rename so that the final name does not point at data still unwritten.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // step.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tempPath.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tempPath.c_str());
  return ok;
}

void removeFileQuietly(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace corvena::recorder
