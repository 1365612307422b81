#pragma once
// The "Exec" value of a desktop entry: building one that runs a program with the opened URL,
// and reading the program back. Values here are unescaped strings (KeyFile::string).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvena::registration {

// `program` as one argument followed by the URL field code. A program with characters that mean
// something in Exec is quoted, so every character of the path stays literal: no space splits it,
// and no "%" or "$" in it acts as a code.
std::string execForProgram(std::string_view program);

// Whether every reader of Exec takes `path` as it is when it stands as a word: an absolute path
// of letters, digits and "/._+-" only. GLib looks a quoted program up before undoing "%%",
// xdg-mime and xdg-open take the first word literally, xdg-open splits the rest like a shell;
// only such a path means the same program to all of them.
bool isPlainProgramPath(std::string_view path);

// The program of an Exec value when every launcher reads the same one: its first word, when
// that is a plain path or a plain program name; nothing otherwise.
std::optional<std::string> plainProgram(std::string_view exec);

// The arguments of an Exec value with quoting undone and "%%" turned into "%"; field codes are
// left in place. Nothing when the quoting is broken.
std::vector<std::string> execArguments(std::string_view exec);

}  // namespace corvena::registration
