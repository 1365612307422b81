#pragma once
// What a test finds on disk: a file's bytes and the names in a directory.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace corvena::testing {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the entries directly inside `directory`.
inline std::set<std::string> entryNames(const std::filesystem::path& directory) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace corvena::testing
