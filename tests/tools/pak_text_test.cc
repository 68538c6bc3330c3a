#include "pak/pak_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaril::tools {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonStringTest, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
  const EscapeCase cases[] = {
      {"data\\a.txt", R"("data\\a.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"tab\tline\nret\r", R"("tab\tline\nret\r")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                  // two-byte UTF-8 kept
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},                // euro sign kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // four bytes kept
      {"\xB0\xA1.bmp", R"("\u00b0\u00a1.bmp")"},           // CP949 bytes
      {"\xC3", R"("\u00c3")"},                             // cut sequence
      {"\xC3(", R"("\u00c3(")"},                           // bad continuation
      {"\xC0\xAF", R"("\u00c0\u00af")"},                   // overlong '/'
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},         // surrogate
      {"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\xFF\xFE", R"("\u00ff\u00fe")"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(JsonString(c.input), c.expected) << c.expected;
}

TEST(LuaStringTest, EscapesBackslashQuotesAndControlBytes) {
  const EscapeCase cases[] = {
      {"data\\old.txt", R"("data\\old.txt")"},
      {"a\"b'c", R"("a\"b'c")"},
      {"line\nfeed", R"("line\010feed")"},
      {std::string("\0" "1", 2), R"("\0001")"},  // three digits: the '1' stays a '1'
      {"\x7f", R"("\127")"},
      {"\xB0\xA1", "\"\xB0\xA1\""},  // Lua strings are bytes
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(LuaString(c.input), c.expected) << c.expected;
}

TEST(PrintableNameTest, KeepsOneLinePerName) {
  EXPECT_EQ(PrintableName("data\\a.txt"), "data\\a.txt");
  // Newline and 0x7f become \x0a and \x7f with two lowercase hex digits, so no name can break its
  // line. Bytes from 0x80 stay raw.
  EXPECT_EQ(PrintableName("a\nb\x7f.txt"), "a\\x0ab\\x7f.txt");
  EXPECT_EQ(PrintableName("\xB0\xA1"), "\xB0\xA1");
}

TEST(DeleteScriptTest, EveryByteSurvivesFormatAndParse) {
  std::vector<std::string> names;
  std::string all;
  // Every byte value from 1 to 255 in one name, a NUL inside another, an empty name and a digit
  // right after an escaped byte must all come back unchanged.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  names.push_back(all);
  names.push_back(std::string("with\0zero", 9));
  names.push_back("data\\old.txt");
  names.push_back("");
  names.push_back("9\x01" "99");  // a digit after an escaped byte

  std::vector<std::string> parsed;
  std::string error;
  ASSERT_TRUE(ParseDeleteScript(FormatDeleteScript(names), &parsed, &error)) << error;
  EXPECT_EQ(parsed, names);
}

TEST(DeleteScriptTest, ReadsHandWrittenScripts) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"DELETE_FILE = {}", {}},
      {"-- nothing\nDELETE_FILE={ 'a.txt' ; \"b.txt\" }\n-- end", {"a.txt", "b.txt"}},
      {"DELETE_FILE = {\n  \"x\\\\y.txt\", -- old\n  'it\\'s.txt',\n}\n", {"x\\y.txt", "it's.txt"}},
      {"DELETE_FILE = { \"\\65\\066\\0671\" }", {"ABC1"}},
      {"DELETE_FILE = { \"a\\tb\\q\" }", {"a\tbq"}},  // unknown escape keeps its character
  };
  for (const Case& c : cases) {
    std::vector<std::string> parsed;
    std::string error;
    EXPECT_TRUE(ParseDeleteScript(c.text, &parsed, &error)) << c.text << ": " << error;
    EXPECT_EQ(parsed, c.names) << c.text;
  }
}

TEST(DeleteScriptTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "line 1: expected DELETE_FILE"},
      {"DELETE_FILES = {}", "line 1: expected DELETE_FILE"},
      {"DELETE_FILE {}", "line 1: expected '='"},
      {"DELETE_FILE = \"a\"", "line 1: expected '{'"},
      {"DELETE_FILE = {\n\"a.txt\"\n\"b.txt\"}", "line 3: expected ',' or '}'"},
      {"DELETE_FILE = {\n\"a.txt\n\"}", "line 2: unfinished string"},
      {"DELETE_FILE = { \"\\256\" }", "line 1: escape sequence too large"},
      {"DELETE_FILE = { C_Name() }", "line 1: expected a string"},
      {"DELETE_FILE = { \"a\" } x = 1", "line 1: unexpected text after the table"},
      {"DELETE_FILE = { \"a\"", "line 1: expected ',' or '}'"},
  };
  for (const Case& c : cases) {
    // parsed starts non-empty so that the check can tell a failure neither cleared nor appended to
    // it.
    std::vector<std::string> parsed{"kept"};
    std::string error;
    EXPECT_FALSE(ParseDeleteScript(c.text, &parsed, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(parsed, std::vector<std::string>{"kept"}) << "a failed parse adds nothing";
  }
}

}  // namespace
}  // namespace tessaril::tools
