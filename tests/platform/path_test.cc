/*
 * Tests ResolvePath and the comparison it relies on, EqualsIgnoreAsciiCase. ResolvePath maps a
 * game path using backslashes or slashes onto a base folder. For each existing component that
 * matches ignoring ASCII case, it reuses that component's spelling. Components that do not exist
 * keep the given spelling. Cases run against both the real disk and MemFileSystem.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include "support/mem_file_system.h"
#include "support/test_util.h"

namespace tessaril::platform {
namespace {

TEST(ResolvePath, MatchesExistingComponentsWithoutRegardToCase) {
  testing::TempDir dir;
  auto& fs = DefaultFileSystem();
  ASSERT_FALSE(fs.CreateDirectories(dir / "savedata"));
  ASSERT_FALSE(fs.CreateDirectories(dir / "Corvane/LuaFiles514/Local"));
  testing::WriteFile(dir / "Corvane/LuaFiles514/Local/local.lua", testing::Bytes("x"));

  struct Case {
    const char* game_path;
    const char* expected;
  } cases[] = {
      {"SaveData\\OptionInfo", "savedata/OptionInfo"},  // new component keeps its case
      {"savedata", "savedata"},
      {"CORVANE\\luafiles514\\LOCAL\\Local.lua", "Corvane/LuaFiles514/Local/local.lua"},
      {"corvane/LuaFiles514\\\\Local/", "Corvane/LuaFiles514/Local"},
      {"New\\Folder\\File.TXT", "New/Folder/File.TXT"},
      {"Corvane\\Missing\\Local", "Corvane/Missing/Local"},  // nothing matches below a new component
  };
  for (const auto& c : cases) {
    // Relative game paths resolve below dir.path(). Repeated or trailing separators collapse, as
    // the fourth case shows.
    EXPECT_EQ(ResolvePath(fs, dir.path(), c.game_path), dir / c.expected) << c.game_path;
  }
}

TEST(ResolvePath, AbsolutePathsStayAbsolute) {
  testing::TempDir dir;
  ASSERT_FALSE(DefaultFileSystem().CreateDirectories(dir / "Abs/Folder"));
  // The base "somewhere" is ignored because the game path is absolute. "abs\\FOLDER" takes the
  // existing spelling "Abs/Folder", and "new" is appended as given.
  EXPECT_EQ(ResolvePath(DefaultFileSystem(), "somewhere", dir.path() + "/abs\\FOLDER/new"), dir / "Abs/Folder/new");
}

TEST(ResolvePath, ExactSpellingWinsThenByteOrder) {
  testing::MemFileSystem fs;
  // Only "Data" holds a.txt. The other two spellings are empty folders.
  fs.SetContent("Data/a.txt", {});
  fs.CreateDirectories("Data");
  fs.CreateDirectories("DATA");
  fs.CreateDirectories("data");
  // "data" exists exactly, so it wins even though a.txt is under "Data". The file is then new
  // below it and keeps its spelling.
  EXPECT_EQ(ResolvePath(fs, ".", "data\\a.txt"), "data/a.txt");
  // None of the three is an exact match for "dAtA", so the lowest in byte order is taken.
  EXPECT_EQ(ResolvePath(fs, ".", "dAtA"), "DATA");  // "DATA" < "Data" < "data"
}

TEST(ResolvePath, NonAsciiBytesCompareExactly) {
  testing::MemFileSystem fs;
  fs.CreateDirectories("\xc7\xd1\xb1\xdb");
  EXPECT_EQ(ResolvePath(fs, ".", "\xc7\xd1\xb1\xdb\\x"), "\xc7\xd1\xb1\xdb/x");
  // The first byte differs from the existing folder's by 0x20, as an ASCII case difference would.
  // Because the byte is not ASCII, no match is made and the given bytes are kept.
  EXPECT_EQ(ResolvePath(fs, ".", "\xe7\xd1\xb1\xdb\\x"), "\xe7\xd1\xb1\xdb/x");
}

TEST(EqualsIgnoreAsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("AbC.txt", "aBc.TXT"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("[", "{"));  // 0x5B vs 0x7B: not letters
  // Strings of different lengths never compare equal.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a", "ab"));
}

}  // namespace
}  // namespace tessaril::platform
