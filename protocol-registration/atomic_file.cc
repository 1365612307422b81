/*
 * Reads and replaces whole files through POSIX descriptors. A replacement is fully written, given
 * its mode and flushed under a temporary name before the rename, so a failure at an earlier step
 * leaves the target untouched.
 */
#include "protocol-registration/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvena::registration {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// One write may take only part of the data, so the loop drops what was taken and goes on.
bool writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::string> readTextFile(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in a file's place must not hold the run until a writer comes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::optional<std::string> text;
  struct stat status {};
  // Checked on the open descriptor, so the file tested is the file read.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    text.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Drops what was read so far: callers get the whole text or nothing.
      if (n < 0) text.reset();
      if (n <= 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::string_view contents,
                                               std::filesystem::perms mode) {
  std::error_code error;
  std::filesystem::path target = file;
  // A rename onto the link would replace the link itself, so the path is resolved first.
  if (std::filesystem::is_symlink(file, error)) {
    target = std::filesystem::weakly_canonical(file, error);
    if (error) return describe("cannot follow", file, error.value());
  }
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return describe("cannot create", target.parent_path(), error.value());

  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = static_cast<std::filesystem::perms>(existing.st_mode & 07777);
  }
  // The template sits in the target's directory because a rename cannot cross file systems. For
  // "mimeapps.list" it is ".mimeapps.list.XXXXXX", whose last six characters mkostemp fills in
  // place.
  std::string name = ".";
  name.append(target.filename().string()).append(".XXXXXX");
  std::string temporary = (target.parent_path() / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return describe("cannot create a temporary file in", target.parent_path(), errno);

  // mkostemp creates the file for its owner only; fchmod then sets the exact mode, which the umask
  // does not alter.
  const bool written =
      writeAll(fd, contents) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  // Saved because close may change errno. The close stands first in the condition below so that it
  // also runs after a failed write.
  const int writeError = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    return describe("cannot write", temporary, written ? errno : writeError);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return describe("cannot replace", target, renameError);
  }
  return std::nullopt;
}

}  // namespace corvena::registration
