// Fuzzes the readers of the desktop files the registration edits in place (mimeapps.list, a
// desktop entry that may already exist) and of Exec values: any bytes parse; an untouched file
// is written back byte for byte; the registration's edit reads back as written and keeps every
// other line; a program written into Exec reads back whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol-registration/desktop_exec.h"
#include "protocol-registration/key_file.h"

namespace {

// Aborts with the failed property's line, so that a smoke-run failure says which one broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "desktop_files_fuzz: property at line %d does not hold\n", line);
  std::abort();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvena::registration;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string asFile = input.empty() || input.back() == '\n' ? input : input + "\n";

  KeyFile file = KeyFile::parse(input);
  check(file.text() == asFile);

  const std::string group = "Default Applications";
  const std::string key = "x-scheme-handler/corvena";
  const std::vector<std::string> value = {"com.corvena.desktop.desktop", input.substr(0, 40)};
  std::vector<std::string> expected;
  for (const std::string& element : value) {
    if (!element.empty()) expected.push_back(element);
  }
  file.setList(group, key, value);
  const KeyFile reread = KeyFile::parse(file.text());
  check(reread.list(group, key) == expected);
  // Lines other than the edited one are all still there, in their order.
  const std::vector<std::string> before = linesOf(asFile);
  const std::vector<std::string> after = linesOf(reread.text());
  std::size_t at = 0;
  std::size_t missing = 0;  // at most the one line the edit replaced
  for (const std::string& line : before) {
    std::size_t search = at;
    while (search < after.size() && after[search] != line) ++search;
    if (search == after.size()) {
      ++missing;
    } else {
      at = search + 1;
    }
  }
  check(missing <= 1);

  execArguments(input);
  const std::string program = std::string("/").append(input, 0, 200);
  KeyFile entry;
  entry.setString("Desktop Entry", "Exec", execForProgram(program));
  const auto stored = KeyFile::parse(entry.text()).string("Desktop Entry", "Exec");
  check(stored && execArguments(*stored) == std::vector<std::string>{program, "%u"});
  return 0;
}
