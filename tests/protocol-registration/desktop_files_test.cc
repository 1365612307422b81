// The desktop-entry file format as the registry edits it: values, lists, escapes, the lines an
// edit must leave alone, and the Exec value built from a path.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol-registration/desktop_exec.h"
#include "protocol-registration/key_file.h"

namespace corvena::registration {
namespace {

// Comments, blank lines, a missing space here and spaces around "=" there: details that a parser
// which rebuilt the file from its values would lose.
const char* const kUserList =
    "# my associations\n"
    "[Default Applications]\n"
    "text/html=firefox.desktop;\n"
    "x-scheme-handler/corvena=other.desktop;\n"
    "\n"
    "[Added Associations]\n"
    "image/png = gimp.desktop;eog.desktop;\n"
    "\n"
    "# trailing comment\n";

TEST(KeyFile, UntouchedFileIsWrittenBackAsItWas) {
  EXPECT_EQ(KeyFile::parse(kUserList).text(), kUserList);
}

TEST(KeyFile, EditChangesOnlyItsOwnLine) {
  // Three kinds of edit: replacing a value, adding a key to an existing group, and adding a key
  // whose group does not exist yet.
  KeyFile file = KeyFile::parse(kUserList);
  file.setList("Default Applications", "x-scheme-handler/corvena", {"mine.desktop"});
  file.setList("Added Associations", "x-scheme-handler/corvena", {"mine.desktop"});
  file.setList("Removed Associations", "x-scheme-handler/corvena", {"old.desktop"});
  // The added key follows the last entry of its group, before the blank line and the trailing
  // comment. The new group goes to the end after a blank line.
  EXPECT_EQ(file.text(),
            "# my associations\n"
            "[Default Applications]\n"
            "text/html=firefox.desktop;\n"
            "x-scheme-handler/corvena=mine.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "image/png = gimp.desktop;eog.desktop;\n"
            "x-scheme-handler/corvena=mine.desktop;\n"
            "\n"
            "# trailing comment\n"
            "\n"
            "[Removed Associations]\n"
            "x-scheme-handler/corvena=old.desktop;\n");
  // The spaces around "=" are not part of the value, and the closing ";" does not produce an empty
  // last element.
  EXPECT_EQ(file.list("Added Associations", "image/png"),
            (std::vector<std::string>{"gimp.desktop", "eog.desktop"}));
  file.remove("Removed Associations", "x-scheme-handler/corvena");
  EXPECT_FALSE(file.rawValue("Removed Associations", "x-scheme-handler/corvena"));
}

TEST(KeyFile, SameKeyInAnotherGroupIsAnotherValue) {
  // Both groups hold the key Exec, so an edit that searched by key alone would hit the first one.
  KeyFile file = KeyFile::parse("[Desktop Entry]\nExec=a\n[Desktop Action new]\nExec=b\n");
  file.setString("Desktop Action new", "Exec", "c");
  EXPECT_EQ(file.string("Desktop Entry", "Exec"), "a");
  EXPECT_EQ(file.text(), "[Desktop Entry]\nExec=a\n[Desktop Action new]\nExec=c\n");
}

TEST(KeyFile, StringsAndListsRoundTripTheirEscapes) {
  KeyFile file;
  // Has what the format treats specially: spaces at the ends, a backslash, a line break, a tab,
  // and the ";" that separates list items.
  const std::string awkward = " lead\\back\nline\ttab;semi ";
  file.setString("G", "s", awkward);
  file.setList("G", "l", {awkward, "plain"});
  const KeyFile reread = KeyFile::parse(file.text());
  EXPECT_EQ(reread.string("G", "s"), awkward);
  EXPECT_EQ(reread.list("G", "l"), (std::vector<std::string>{awkward, "plain"}));
  const std::string text = file.text();
  // One group header and two keys. A line break written unescaped would raise the count and split
  // a value.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // one physical line per key
}

// The name becomes part of the test's name, so it may hold letters, digits and underscores but no
// spaces.
struct ExecCase {
  const char* name;
  std::string program;
};

void PrintTo(const ExecCase& execCase, std::ostream* out) {
  *out << execCase.name;
}

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, ProgramComesBackWholeAndAlone) {
  // Two layers are undone in reverse order: Exec quoting is applied first and the key file's
  // escaping over it, so parsing removes the escaping before execArguments removes the quotes. A
  // "%u" inside the path must come back as text, apart from the one that stands for the URL.
  const std::string exec = execForProgram(GetParam().program);
  // Through the file's own escaping as well, as it is stored.
  KeyFile file;
  file.setString("Desktop Entry", "Exec", exec);
  const std::string stored = *KeyFile::parse(file.text()).string("Desktop Entry", "Exec");
  EXPECT_EQ(execArguments(stored), (std::vector<std::string>{GetParam().program, "%u"}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExecQuoting,
    ::testing::Values(ExecCase{"Plain", "/opt/Corvena.app/Contents/MacOS/Corvena"},
                      ExecCase{"Spaces", "/home/u/My Apps/Corvena.app/Contents/MacOS/Corvena"},
                      ExecCase{"ShellCharacters",
                               "/tmp/a\"b`c$d\\e'f;g&h|i*j?k(l)m<n>o~p#q/Corvena"},
                      ExecCase{"FieldCodes", "/tmp/%u %f %%/Corvena"},
                      ExecCase{"ControlCharacters", "/tmp/new\nline\ttab/Corvena"},
                      ExecCase{"NotAscii", "/tmp/Corvéna 会議.app/Contents/MacOS/Corvena"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecForProgram, QuotesOnlyWhatNeedsQuotes) {
  EXPECT_EQ(execForProgram("/opt/Corvena.app/Contents/MacOS/Corvena"),
            "/opt/Corvena.app/Contents/MacOS/Corvena %u");
  EXPECT_EQ(execForProgram("/opt/My Corvena.app/Corvena"), "\"/opt/My Corvena.app/Corvena\" %u");
  // "$" gets a backslash inside the quotes, while "%" is doubled because it would otherwise start
  // a field code.
  EXPECT_EQ(execForProgram("/opt/a$b%c/Corvena"), "\"/opt/a\\$b%%c/Corvena\" %u");
}

// Only a program path every launcher reads as it stands may head an Exec value unquoted.
TEST(PlainProgram, IsTheFirstWordOnlyWhenNoReaderTreatsItSpecially) {
  EXPECT_EQ(plainProgram("/opt/Corvena.app/Contents/MacOS/Corvena %u"),
            "/opt/Corvena.app/Contents/MacOS/Corvena");
  EXPECT_EQ(plainProgram("firefox %u"), "firefox");
  // Quotes, "%", "$" and a backslash each rule the program out, and so does a value without any
  // word.
  for (const char* exec : {"\"/opt/My Corvena.app/Corvena\" %u", "/opt/100%/Corvena %u",
                           "/opt/a$b/Corvena %u", "/opt/a\\ b/Corvena", "", "  "}) {
    EXPECT_EQ(plainProgram(exec), std::nullopt) << exec;
  }
  // Stricter than the check above: a bare name such as "firefox" passes there, but here the path
  // must be absolute.
  EXPECT_TRUE(isPlainProgramPath("/home/u/.local/share/applications/com.corvena.desktop.exec"));
  EXPECT_FALSE(isPlainProgramPath("relative/Corvena"));
  EXPECT_FALSE(isPlainProgramPath("/home/u/My Apps/Corvena"));
}

// CR LF line ends are line ends, kept where they were and used for added lines.
TEST(KeyFileLineEnds, CrlfIsReadAsALineEndAndKept) {
  KeyFile file = KeyFile::parse("[Default Applications]\r\ntext/plain=a.desktop;\r\n");
  EXPECT_EQ(file.list("Default Applications", "text/plain"),
            (std::vector<std::string>{"a.desktop"}));
  file.setList("Default Applications", "x-scheme-handler/corvena", {"b.desktop"});
  file.setList("Added Associations", "x-scheme-handler/corvena", {"b.desktop"});
  EXPECT_EQ(file.text(),
            "[Default Applications]\r\ntext/plain=a.desktop;\r\n"
            "x-scheme-handler/corvena=b.desktop;\r\n\r\n"
            "[Added Associations]\r\nx-scheme-handler/corvena=b.desktop;\r\n");
  // Each line keeps its own ending, so a file that mixes both kinds is not made uniform.
  const std::string mixed = "[A]\nk=v\r\nj=w\n";
  EXPECT_EQ(KeyFile::parse(mixed).text(), mixed);
}

TEST(KeyFileLineEnds, WellFormedAsGlibReadsIt) {
  // An empty file, comments before the first group, and spaces after a header or around a key are
  // accepted.
  for (const char* text : {"", "# c\n\n[A]\nk=v\n", "[A]  \r\n k = v \r\n"})
    EXPECT_TRUE(KeyFile::parse(text).wellFormed()) << text;
  // A key before any group, a line without "=", an empty key, and text after a header's bracket.
  for (const char* text : {"k=v\n[A]\n", "[A]\nno equals sign\n", "[A]\n=v\n", "[A] x\nk=v\n"})
    EXPECT_FALSE(KeyFile::parse(text).wellFormed()) << text;
}

TEST(ExecArguments, SplitsUnquotedWordsAndRejectsBrokenQuotes) {
  EXPECT_EQ(execArguments("firefox %u"), (std::vector<std::string>{"firefox", "%u"}));
  // Runs of spaces separate words without making empty ones, and "%%" becomes a single "%".
  EXPECT_EQ(execArguments("  env  \"A B\" x%%y "), (std::vector<std::string>{"env", "A B", "x%y"}));
  // An open quote yields no arguments at all, not the part read so far.
  EXPECT_TRUE(execArguments("\"/unterminated %u").empty());
  EXPECT_TRUE(execArguments("").empty());
}

}  // namespace
}  // namespace corvena::registration
