/*
 * Checks the patch list reader. ParsePatchListText turns text into PatchListItem entries sorted by
 * number compared as unsigned, then by flag, then by name as unsigned bytes, and reports the
 * largest number as maximum. ParsePatchList reads the list file from below the client folder,
 * matching the name without regard to case, and writes a trace line when it fails. The table cases
 * pin down which lines count, how numbers and flags are read and wrap, and how a line longer than
 * 255 characters is read as separate pieces. The name tests check which suffixes mark archives and
 * bundles and which paths IsSafeRelativePath accepts.
 */
#include "patch/patch_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_folder.h"
#include "support/test_util.h"

namespace tessaril::patch {

// Found by argument-dependent lookup when a check fails.
void PrintTo(const PatchListItem& item, std::ostream* os) {
  *os << "{" << item.number << ", \"" << item.name << "\", " << item.flag << "}";
}

namespace {

using Items = std::vector<PatchListItem>;

// Brace order is number, flag, name, while the helper takes name before flag so that flag can
// default to 0.
PatchListItem Item(int32_t number, std::string name, int32_t flag = 0) { return {number, flag, std::move(name)}; }

// --- Parsing ----------------------------------------------------------------

struct ListCase {
  const char* what;
  std::string text;
  Items items;  // in the sorted order
  // The largest number seen, as an unsigned 32-bit value; 0 when no line counts.
  uint32_t maximum;
};

std::ostream& operator<<(std::ostream& os, const ListCase& c) { return os << c.what; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A function-local static, so the table is built before INSTANTIATE_TEST_SUITE_P reads it during
// static initialization.
const std::vector<ListCase>& ListCases() {
  // Worked cases: -1 as 32 unsigned bits is 0xFFFFFFFF, so it sorts after 5 and 2147483647 and
  // becomes the maximum. In "1 " followed by 300 n's, the first 255-character piece holds "1 " and
  // 253 n's, so the name has 253 characters. The remaining 47 n's and " 2" form a piece that does
  // not start with a number, so they do not count.
  static const std::vector<ListCase> cases = {
      {"empty text", "", {}, 0},
      {"blank lines and white space only", "\n\n   \t\n\r\n", {}, 0},
      {"number, name and flag", "1 a.dpf 0\n", {Item(1, "a.dpf")}, 1},
      {"only number and name counts with flag 0", "5 b.vgz\n", {Item(5, "b.vgz")}, 5},
      {"the last line needs no newline", "1 a\n2 b 2", {Item(1, "a"), Item(2, "b", 2)}, 2},
      {"number 0 does not count", "0 x.dpf 1\n3 y.dpf 0\n", {Item(3, "y.dpf")}, 3},
      {"only a number does not count", "7\n7 \n", {}, 0},
      {"a line not starting with a number does not count", "abc 1 2\nx.dpf\n", {}, 0},
      {"equal numbers are both kept, by flag then name",
       "3 b 1\n3 a 1\n3 c 0\n",
       {Item(3, "c", 0), Item(3, "a", 1), Item(3, "b", 1)},
       3},
      {"a negative flag orders before 0", "4 a 0\n4 b -1\n", {Item(4, "b", -1), Item(4, "a", 0)}, 4},
      {"a negative number sorts after all positive ones",
       "-1 neg 0\n5 pos 0\n2147483647 big\n",
       {Item(5, "pos"), Item(2147483647, "big"), Item(-1, "neg")},
       0xFFFFFFFFu},
      {"sorted by number, not by line order", "10 b\n2 a\n7 c\n", {Item(2, "a"), Item(7, "c"), Item(10, "b")}, 10},
      {"names compare as unsigned bytes", "1 \xc3\xa9 0\n1 a 0\n1 A 0\n", {Item(1, "A"), Item(1, "a"), Item(1, "\xc3\xa9")}, 1},
      {"CRLF lines", "1 a.dpf 2\r\n2 b.vgz\r\n0 c\r\n", {Item(1, "a.dpf", 2), Item(2, "b.vgz")}, 2},
      {"tabs and other white space separate", "\t7\vname\f3 \r\n", {Item(7, "name", 3)}, 7},
      {"extra words are ignored", "1 a 2 more words\n", {Item(1, "a", 2)}, 1},
      {"a flag that is not a number is 0", "1 a x\n", {Item(1, "a")}, 1},
      {"digits end the number, letters start the name", "12abc\n1 a 3junk\n", {Item(1, "a", 3), Item(12, "abc")}, 12},
      {"signs", "+5 p\n- 5 q\n-0 r\n", {Item(5, "p")}, 5},
      {"an overflowing number keeps its low 32 bits",
       "4294967297 wrap 0\n-4294967295 wrapneg\n2147483648 min\n",
       {Item(1, "wrap"), Item(1, "wrapneg"), Item(INT32_MIN, "min")},
       0x80000000u},
      {"an overflowing flag keeps its low 32 bits", "1 a 4294967298\n", {Item(1, "a", 2)}, 1},
      {"a NUL byte ends what the line read sees", std::string("1 a\0b 2\n3 c\n", 12), {Item(1, "a"), Item(3, "c")}, 3},
      // Pieces of 255 characters, each read as a line of its own.
      {"a long name is cut at the piece; its rest is no line",
       "1 " + Repeat('n', 300) + " 2\n",
       {Item(1, Repeat('n', 253))},
       1},
      {"the second piece of a long line is a line of its own",
       "1 a 0" + Repeat(' ', 250) + "2 b 2\n",
       {Item(1, "a"), Item(2, "b", 2)},
       2},
      {"a flag beyond the first piece belongs to the next piece",
       "1 " + Repeat('n', 252) + " 2\n",
       {Item(1, Repeat('n', 252))},
       1},
      {"a line of exactly 255 characters and its newline",
       "9 " + Repeat('m', 253) + "\n8 x\n",
       {Item(8, "x"), Item(9, Repeat('m', 253))},
       9},
      {"CRLF at a piece boundary",
       "9 " + Repeat('m', 252) + "\r\n8 x\r\n",
       {Item(8, "x"), Item(9, Repeat('m', 252))},
       9},
      {"a name right after its number fills the rest of the piece",
       "5" + Repeat('n', 300) + "\n",
       {Item(5, Repeat('n', 254))},
       5},
      {"three pieces", Repeat(' ', 255) + "4 d" + Repeat(' ', 252) + "5 e\n", {Item(4, "d"), Item(5, "e")}, 5},
  };
  return cases;
}

class ParsePatchListTextTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParsePatchListTextTest, KeepsCountingLinesSorted) {
  const ListCase& c = GetParam();
  const PatchList list = ParsePatchListText(c.text);
  EXPECT_EQ(list.items, c.items);
  EXPECT_EQ(list.maximum, c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParsePatchListTextTest, ::testing::ValuesIn(ListCases()));

TEST(ParsePatchListText, ManyLinesComeOutSortedWhateverTheirOrder) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    // 503 is prime and 7919 is not a multiple of it, so n takes 500 distinct values in 1..503 in
    // scrambled order.
    const int n = (i * 7919) % 503 + 1;
    text += std::to_string(n) + " p" + std::to_string(n) + ".dpf " + std::to_string(i % 3) + "\n";
  }
  const PatchList list = ParsePatchListText(text);
  ASSERT_EQ(list.items.size(), 500u);
  for (size_t i = 1; i < list.items.size(); ++i) {
    const auto& a = list.items[i - 1];
    const auto& b = list.items[i];
    // Numbers are compared as unsigned, the same order the parser uses, so the check holds even
    // for negative numbers.
    EXPECT_TRUE(static_cast<uint32_t>(a.number) < static_cast<uint32_t>(b.number) ||
                (a.number == b.number && (a.flag < b.flag || (a.flag == b.flag && a.name <= b.name))))
        << ::testing::PrintToString(a) << " before " << ::testing::PrintToString(b);
  }
  // With every number positive and sorted, the maximum is the last item's number.
  EXPECT_EQ(list.maximum, static_cast<uint32_t>(list.items.back().number));
}

// --- Reading the file -------------------------------------------------------

class ParsePatchListTest : public testing::ClientFolderTest {};

TEST_F(ParsePatchListTest, ReadsTheFileBelowTheClientFolderWithoutRegardToCase) {
  tessaril::testing::WriteFile(client_ + "/patch.lst", tessaril::testing::Bytes("2 b.vgz\r\n1 a.dpf 2\r\n"));
  PatchList list;
  testing::TraceCapture trace;
  // The upper-case name still finds patch.lst, and the empty trace shows that a successful read
  // logs nothing.
  ASSERT_TRUE(ParsePatchList("PATCH.LST", &list));
  EXPECT_EQ(list.items, (Items{Item(1, "a.dpf", 2), Item(2, "b.vgz")}));
  EXPECT_EQ(list.maximum, 2u);
  EXPECT_TRUE(trace.Lines().empty());

  // An absolute path is taken as it is.
  PatchList again;
  // The same file given as an absolute path gives the same items.
  ASSERT_TRUE(ParsePatchList(client_ + "/patch.lst", &again));
  EXPECT_EQ(again.items, list.items);
}

TEST_F(ParsePatchListTest, AnEmptyListIsValid) {
  tessaril::testing::WriteFile(client_ + "/patch.lst", {});
  PatchList list;
  // A stale maximum must be overwritten with 0, so the call resets its output rather than adding
  // to it.
  list.maximum = 99;
  ASSERT_TRUE(ParsePatchList("patch.lst", &list));
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(list.maximum, 0u);
}

TEST_F(ParsePatchListTest, AMissingListFailsWithItsTraceLine) {
  // A folder carrying the list's name must fail the same way as a missing file.
  std::filesystem::create_directory(client_ + "/folder.lst");
  for (const char* name : {"missing.lst", "folder.lst", ""}) {
    SCOPED_TRACE(name);
    testing::TraceCapture trace;
    PatchList list;
    EXPECT_FALSE(ParsePatchList(name, &list));
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"no patch list"});
  }
  // Failures only trace; no message box is shown.
  EXPECT_TRUE(boxes_.Shown().empty());
}

// --- Names --------------------------------------------------------------------

TEST(PatchNames, TheTextAfterTheFirstDotDecidesTheKind) {
  struct Case {
    const char* name;
    const char* kind;
    bool archive;
    bool bundle;
  };
  // The kind is everything after the first dot, with case kept. Only lower-case dpf, def and dsf
  // mark archives, and only lower-case vgz marks a bundle, so "a.b.dpf", whose kind is "b.dpf", is
  // neither.
  const Case cases[] = {
      {"p1.dpf", "dpf", true, false},   {"p1.def", "def", true, false},    {"p1.dsf", "dsf", true, false},
      {"p1.DPF", "DPF", false, false},  {"p1.dpf.bak", "dpf.bak", false, false},
      {"a.b.dpf", "b.dpf", false, false}, {"s.vgz", "vgz", false, true},   {"X.VGZ", "VGZ", false, false},
      {"a.b.vgz", "b.vgz", false, false}, {".vgz", "vgz", false, true},    {"vgz", "", false, false},
      {"noext", "", false, false},      {"trail.", "", false, false},      {"x.vgzz", "vgzz", false, false},
      {"dir\\s.vgz", "vgz", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.name), c.kind);
    EXPECT_EQ(IsPatchArchiveName(c.name), c.archive);
    EXPECT_EQ(IsBundleName(c.name), c.bundle);
  }
}

TEST(PatchNames, SafeRelativePathsStayInsideTheClientFolder) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A path is refused if it is empty, starts with a slash or backslash, starts with a single
  // letter and a colon, holds a NUL byte, or has a ".." component under either slash. Dots inside
  // a longer component, as in "..a" or "...", are accepted.
  const Case cases[] = {
      {"a.txt", true},
      {"Corvane\\LuaFiles514\\Local\\Local.lua", true},
      {"a/b/c", true},
      {"..a\\b..\\...", true},
      {".\\a", true},
      {"ab:c", true},  // no drive: a stream name on one system, a plain name here
      {"a:b", false},  // drive a:, relative to its current folder
      {"1:\\x", true},
      {"", false},
      {"..", false},
      {"..\\escape", false},
      {"../escape", false},
      {"a\\..\\..\\x", false},
      {"a/../b", false},
      {"a\\..", false},
      {"\\abs", false},
      {"/abs", false},
      {"\\\\server\\share", false},
      {"C:\\x", false},
      {"c:x", false},
      {"z:", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeRelativePath(c.name), c.safe);
  }
}

}  // namespace
}  // namespace tessaril::patch
