#pragma once
// A file in the desktop-entry format (".desktop" entries, mimeapps.list): "[Group]" headers and
// "Key=Value" lines. Edits change only the lines they touch; comments, blank lines, other groups,
// other keys and their order are kept as they were.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvena::registration {

class KeyFile {
 public:
  static KeyFile parse(std::string_view text);
  std::string text() const;

  // The raw value (escapes not undone) of the first `key` in `group`.
  std::optional<std::string> rawValue(std::string_view group, std::string_view key) const;
  // Replaces the value of `key` in `group`, adding the key (at the end of the group) and the
  // group (at the end of the file) when missing. `raw` is written as it is.
  void setRawValue(std::string_view group, std::string_view key, std::string_view raw);
  void remove(std::string_view group, std::string_view key);

  // Values with the string escapes (\s \n \t \r \\) undone / applied.
  std::optional<std::string> string(std::string_view group, std::string_view key) const;
  void setString(std::string_view group, std::string_view key, std::string_view value);
  // ";"-separated lists ("\;" inside an element); empty elements are dropped.
  std::vector<std::string> list(std::string_view group, std::string_view key) const;
  void setList(std::string_view group, std::string_view key,
               const std::vector<std::string>& values);

 private:
  struct Line {
    std::string text;
    std::string group;  // the group the line belongs to ("" before the first header)
    std::string key;    // empty unless the line is "Key=Value"
    std::string value;  // raw value when key is set
  };

  std::vector<Line> lines_;
};

std::string escapeString(std::string_view value);
std::string unescapeString(std::string_view raw);

}  // namespace corvena::registration
