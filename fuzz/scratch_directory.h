#pragma once
// A directory of the fuzz target's own for the files its inputs make, on a memory file system
// where there is one (files are written and synced for every input), removed when the process
// ends normally.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvena::fuzzing {

inline const std::filesystem::path& scratchDirectory(const std::string& name) {
  namespace fs = std::filesystem;
  struct Owned {
    fs::path path;
    explicit Owned(const std::string& name) {
      const fs::path base =
          fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      path = base / ("corvena-" + name + "-" + std::to_string(::getpid()));
      fs::create_directories(path);
    }
    ~Owned() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Owned directory(name);
  return directory.path;
}

}  // namespace corvena::fuzzing
