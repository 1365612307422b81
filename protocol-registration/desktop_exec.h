#pragma once
// The "Exec" value of a desktop entry: building one that runs a program with the opened URL,
// and reading the program back. Values here are unescaped strings (KeyFile::string).

#include <string>
#include <string_view>
#include <vector>

namespace corvena::registration {

// `program` as one argument followed by the URL field code. A program with characters that mean
// something in Exec is quoted, so every character of the path stays literal: no space splits it,
// and no "%" or "$" in it acts as a code.
std::string execForProgram(std::string_view program);

// The arguments of an Exec value with quoting undone and "%%" turned into "%"; field codes are
// left in place. Nothing when the quoting is broken.
std::vector<std::string> execArguments(std::string_view exec);

}  // namespace corvena::registration
