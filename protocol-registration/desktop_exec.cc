/*
 * Builds and parses Exec values. Writing applies two layers, backslashes inside quotes and doubled
 * percent signs; parsing undoes the quoting while it splits, then the percent signs of each
 * finished argument. The plain-word test is stricter than the writer's choice to quote: a path
 * with a colon is written unquoted yet is not plain.
 */
#include "protocol-registration/desktop_exec.h"

namespace corvena::registration {

namespace {

// Characters that make an argument need quotes, "%" included so that field codes stay literal.
constexpr std::string_view kReservedCharacters = " \t\n\r\"'\\><~|&;$*?#()`%";

bool needsBackslashInQuotes(char c) {
  return c == '"' || c == '`' || c == '$' || c == '\\';
}

// "%%u" becomes "%u", while a single "%u" stays as it is.
std::string withLiteralPercents(std::string_view argument) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    out += argument[i];
    if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
  }
  return out;
}

bool isPlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

bool isPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!isPlainCharacter(c)) return false;
  }
  return true;
}

}  // namespace

bool isPlainProgramPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && isPlainWord(path);
}

std::optional<std::string> plainProgram(std::string_view exec) {
  const std::size_t begin = exec.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = exec.find_first_of(" \t", begin);
  const std::string_view word =
      exec.substr(begin, end == std::string_view::npos ? end : end - begin);
  // A quoted program fails here, since a quote is not a plain character.
  if (!isPlainWord(word)) return std::nullopt;
  return std::string(word);
}

std::string execForProgram(std::string_view program) {
  // Quoted only when needed: some readers of desktop entries (xdg-mime among them) take the
  // first word of Exec literally and cannot see a quoted program.
  const bool plain = program.find_first_of(kReservedCharacters) == std::string_view::npos;
  // "/opt/My App/100%" becomes "/opt/My App/100%%" in quotes. An unquoted program passes through
  // the loop unchanged, as each character escaped there also forces quotes.
  std::string exec = plain ? "" : "\"";
  for (const char c : program) {
    if (needsBackslashInQuotes(c)) exec += '\\';
    exec += c;
    if (c == '%') exec += '%';
  }
  // The field code stays outside the quotes, apart from the program's argument.
  exec += plain ? " %u" : "\" %u";
  return exec;
}

std::vector<std::string> execArguments(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from `current` so that an empty pair of quotes still counts as an argument, while
  // repeated spaces add none.
  bool inArgument = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument) arguments.push_back(withLiteralPercents(current));
      current.clear();
      inArgument = false;
    } else if (c == '"') {
      // Quotes may open inside a word: a"b c"d is the one argument "ab cd".
      inArgument = true;
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        if (exec[i] == '"') {
          closed = true;
          break;
        }
        // Skipping the backslash takes the next character literally, so an escaped quote does not
        // close the argument. Before other characters the backslash is kept.
        if (exec[i] == '\\' && i + 1 < exec.size() && needsBackslashInQuotes(exec[i + 1])) ++i;
        current += exec[i];
      }
      // Arguments already collected are discarded too, so broken quoting gives the same empty
      // result as a blank value.
      if (!closed) return {};
    } else {
      inArgument = true;
      current += c;
    }
  }
  if (inArgument) arguments.push_back(withLiteralPercents(current));
  return arguments;
}

}  // namespace corvena::registration
