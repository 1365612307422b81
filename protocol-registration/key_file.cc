/*
 * Parses and edits text made of "[group]" headers and "key=value" lines, leaving the text of
 * untouched lines as it was. parse builds a list of lines, each holding its own text and the
 * group, key and raw value found in it; lookups and edits work on that list, and text() joins it
 * again. Raw values are still escaped: string and list decode them, while setString and setList
 * encode before calling setRawValue.
 */
#include "protocol-registration/key_file.h"

namespace corvena::registration {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits on unescaped ";" and undoes "\;"; other escapes are left for unescapeString.
std::vector<std::string> splitList(std::string_view raw) {
  std::vector<std::string> elements;
  std::string current;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash is consumed with the character after it, so in `a\;b;c\\;` the first ";" is
    // literal and the last one separates. The elements are `a;b` and `c\\`, which unescapeString
    // later turns into `c\`.
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      if (raw[i + 1] == ';') {
        current += ';';
      } else {
        current += raw.substr(i, 2);
      }
      ++i;
    } else if (raw[i] == ';') {
      // Empty elements are dropped: "a;;b;" gives just "a" and "b".
      if (!current.empty()) elements.push_back(current);
      current.clear();
    } else {
      current += raw[i];
    }
  }
  if (!current.empty()) elements.push_back(current);
  return elements;
}

}  // namespace

std::string escapeString(std::string_view value) {
  std::string raw;
  for (const char c : value) {
    switch (c) {
      case '\\': raw += "\\\\"; break;
      case '\n': raw += "\\n"; break;
      case '\t': raw += "\\t"; break;
      case '\r': raw += "\\r"; break;
      default: raw += c;
    }
  }
  // Spaces at either end would be taken for padding around "=" or at the line's end.
  if (!raw.empty() && raw.back() == ' ') {
    raw.pop_back();
    raw.append("\\s");
  }
  // A value of one space is already "\s" here and begins with a backslash, so it is not escaped
  // twice.
  if (!raw.empty() && raw.front() == ' ') {
    std::string escaped = "\\s";
    raw = escaped.append(raw, 1, std::string::npos);
  }
  return raw;
}

std::string unescapeString(std::string_view raw) {
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      // An unknown escape keeps both characters, so "\x" stays "\x".
      default: value += '\\'; value += raw[i];
    }
  }
  return value;
}

KeyFile KeyFile::parse(std::string_view text) {
  KeyFile file;
  std::string group;
  bool inGroup = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view lineText = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const bool crlf = end != std::string_view::npos && !lineText.empty() && lineText.back() == '\r';
    if (crlf) lineText.remove_suffix(1);
    // The first line decides the ending that newLine gives to added lines.
    if (file.lines_.empty()) file.crlf_ = crlf;
    Line line{std::string(lineText), {}, {}, {}, crlf};
    const std::string_view content = trimmed(lineText);
    if (content.size() >= 2 && content.front() == '[' && content.back() == ']') {
      group = std::string(content.substr(1, content.size() - 2));
      inGroup = true;
    } else if (!content.empty() && content.front() != '#') {
      const std::size_t equals = content.find('=');
      if (equals != std::string_view::npos) {
        line.key = std::string(trimmed(content.substr(0, equals)));
        line.value = std::string(trimmed(content.substr(equals + 1)));
      }
      // A line without "=", with no key before it, or ahead of the first header only clears this
      // flag; it stays in the list and is written back.
      if (line.key.empty() || !inGroup) file.wellFormed_ = false;
    }
    line.group = group;
    file.lines_.push_back(std::move(line));
  }
  return file;
}

// Each line gets an ending, so a last line that had none gains "\n".
std::string KeyFile::text() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.text;
    out += line.crlf ? "\r\n" : "\n";
  }
  return out;
}

KeyFile::Line KeyFile::newLine(std::string text, std::string group, std::string key,
                               std::string value) const {
  return {std::move(text), std::move(group), std::move(key), std::move(value), crlf_};
}

// The first match wins when a key is repeated, also across groups of the same name; setRawValue
// replaces that same line.
std::optional<std::string> KeyFile::rawValue(std::string_view group, std::string_view key) const {
  for (const Line& line : lines_) {
    if (line.group == group && line.key == key) return line.value;
  }
  return std::nullopt;
}

// `raw` must already be escaped: it goes into the line as it is, and a newline in it would split
// the line at the next parse.
void KeyFile::setRawValue(std::string_view group, std::string_view key, std::string_view raw) {
  Line line = newLine(std::string(key) + "=" + std::string(raw), std::string(group),
                      std::string(key), std::string(raw));
  std::optional<std::size_t> lastOfGroup;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].group != group) continue;
    if (lines_[i].key == key) {
      // The replaced line's own ending is kept, which matters in a file that mixes both kinds.
      line.crlf = lines_[i].crlf;
      lines_[i] = std::move(line);
      return;
    }
    // Keys go after the group's last key or header, before trailing blank lines and comments.
    if (!lines_[i].key.empty() || trimmed(lines_[i].text).substr(0, 1) == "[") lastOfGroup = i;
  }
  if (lastOfGroup) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*lastOfGroup + 1), std::move(line));
    return;
  }
  // A new group is set off by a blank line, unless the file is empty or already ends with one.
  if (!lines_.empty() && !trimmed(lines_.back().text).empty())
    lines_.push_back(newLine("", lines_.back().group, {}, {}));
  std::string header = "[";
  header.append(group).append("]");
  lines_.push_back(newLine(header, std::string(group), {}, {}));
  lines_.push_back(std::move(line));
}

// Repeated keys all go; otherwise rawValue would then find the next one.
void KeyFile::remove(std::string_view group, std::string_view key) {
  std::erase_if(lines_, [&](const Line& line) { return line.group == group && line.key == key; });
}

std::optional<std::string> KeyFile::string(std::string_view group, std::string_view key) const {
  const std::optional<std::string> raw = rawValue(group, key);
  if (!raw) return std::nullopt;
  return unescapeString(*raw);
}

void KeyFile::setString(std::string_view group, std::string_view key, std::string_view value) {
  setRawValue(group, key, escapeString(value));
}

std::vector<std::string> KeyFile::list(std::string_view group, std::string_view key) const {
  std::vector<std::string> values;
  const std::optional<std::string> raw = rawValue(group, key);
  if (!raw) return values;
  for (const std::string& element : splitList(*raw)) values.push_back(unescapeString(element));
  return values;
}

void KeyFile::setList(std::string_view group, std::string_view key,
                      const std::vector<std::string>& values) {
  std::string raw;
  for (const std::string& value : values) {
    // ";" is escaped after escapeString, which would double a backslash added earlier. "a;b" and
    // "c" become `a\;b;c;`.
    for (const char c : escapeString(value)) {
      if (c == ';') raw += '\\';
      raw += c;
    }
    raw += ';';
  }
  setRawValue(group, key, raw);
}

}  // namespace corvena::registration
