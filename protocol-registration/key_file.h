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
  // Lines end at a line feed; a carriage return before it belongs to the line ending, as every
  // reader of these files takes it, and is written back where it was. Lines added to a file
  // whose first line ends in CR LF end in CR LF too.
  static KeyFile parse(std::string_view text);
  std::string text() const;

  // Whether every line is blank, a comment, a group header or a "Key=Value" line, and no key
  // comes before the first group: a file that GLib's reader accepts rather than ignores whole.
  bool wellFormed() const { return wellFormed_; }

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
    bool crlf = false;  // the line ended in CR LF
  };

  Line newLine(std::string text, std::string group, std::string key, std::string value) const;

  std::vector<Line> lines_;
  bool crlf_ = false;  // the file's first line ended in CR LF
  bool wellFormed_ = true;
};

std::string escapeString(std::string_view value);
std::string unescapeString(std::string_view raw);

}  // namespace corvena::registration
