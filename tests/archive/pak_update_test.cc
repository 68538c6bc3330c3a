// Merging patch archives into the main archive in place, free-space reuse,
// the delete list, and repacking.
#include "archive/pak_update.h"

#include <gtest/gtest.h>

#include "archive/legacy_encoding.h"
#include "platform/bytes.h"
#include "support/mem_file_system.h"
#include "support/pak_test_util.h"
#include "support/test_util.h"

namespace tessaril::archive {
namespace {

using testing::BuildPak;
using testing::Bytes;
using testing::Contents;
using testing::LoadPak;
using testing::RandomBytes;
using tools::PakWriter;
using tools::PakWriterOptions;

// Each test works on an in-memory file system holding the main archive at kMain. Merge reproduces
// the normal call order: AddSource, then Open, then UpdatePakData.
class PakUpdateTest : public ::testing::Test {
 protected:
  // Puts an archive of `contents` at "main.dpk".
  void MakeMain(const Contents& contents, const PakWriterOptions& options = {}) {
    fs_.SetContent(kMain, BuildPak(contents, options));
  }
  void MakeMainImage(std::vector<uint8_t> image) { fs_.SetContent(kMain, std::move(image)); }

  Contents Main() {
    Contents out;
    EXPECT_TRUE(testing::ReadAllFrom(fs_, kMain, &out));
    return out;
  }

  // Merges patches (oldest first) with a delete list; returns success.
  bool Merge(const std::vector<Contents>& patches, const std::vector<std::string>& doomed = {}) {
    CDataPakUpdate up(fs_);
    // Patches are added in the order given, and later sources win where names collide, as
    // PatchAddedLastWins shows.
    for (const auto& p : patches) up.AddSource(LoadPak(BuildPak(p)));
    if (!up.Open(kMain)) return false;
    // No notifier is passed. doomed is the delete list.
    return up.UpdatePakData(nullptr, doomed);
  }

  // Returns the first kHeaderSize bytes of the main archive as it now stands.
  std::vector<uint8_t> Header() {
    auto c = fs_.Content(kMain);
    return {c.begin(), c.begin() + kHeaderSize};
  }

  static constexpr const char* kMain = "main.dpk";
  testing::MemFileSystem fs_;
};

const Contents kBase = {
    {"data\\a.txt", Bytes("alpha")},
    {"data\\b.txt", RandomBytes(5000, 1)},
    {"data\\c.txt", RandomBytes(300, 2, true)},
};

// The patch name "DATA\\A.TXT" folds to "data\\a.txt", so it replaces the existing entry instead
// of adding a second one.
TEST_F(PakUpdateTest, ReplacesAddsAndKeepsTheRest) {
  MakeMain(kBase);
  ASSERT_TRUE(Merge({{{"DATA\\A.TXT", Bytes("ALPHA two")}, {"data\\new.txt", Bytes("new")}}}));
  Contents want = kBase;
  want["data\\a.txt"] = Bytes("ALPHA two");
  want["data\\new.txt"] = Bytes("new");
  EXPECT_EQ(Main(), want);
}

// x.txt from the first patch is replaced by "Data\\X.txt" from the third, once its name is folded.
TEST_F(PakUpdateTest, PatchAddedLastWins) {
  MakeMain(kBase);
  ASSERT_TRUE(Merge({{{"data\\a.txt", Bytes("older")}, {"data\\x.txt", Bytes("x1")}},
                     {{"data\\a.txt", Bytes("newer")}},
                     {{"Data\\X.txt", Bytes("x3")}}}));
  EXPECT_EQ(Main()["data\\a.txt"], Bytes("newer"));
  EXPECT_EQ(Main()["data\\x.txt"], Bytes("x3"));
}

// The rewritten header uses the current magic and kWrittenVersion. Names added in mixed case
// appear in the table folded.
TEST_F(PakUpdateTest, WrittenTableIsCurrentFormWithFoldedNames) {
  MakeMain({{"Data\\A.BMP", Bytes("bmp")}});
  ASSERT_TRUE(Merge({{{"Data\\Z.BMP", Bytes("z")}}}));
  auto header = Header();
  EXPECT_EQ(0, std::memcmp(header.data(), kCurrentMagic, sizeof kCurrentMagic));
  EXPECT_EQ(platform::LoadLE32(header.data() + kVersionPos), kWrittenVersion);
  EXPECT_EQ(platform::LoadLE32(header.data() + kEntryCountPos), 2u);
  auto pak = LoadPak(fs_.Content(kMain));
  ASSERT_TRUE(pak);
  ASSERT_EQ(pak->Entries().size(), 2u);
  for (const PakEntry& e : pak->Entries()) {
    EXPECT_TRUE(e.name == "data\\a.bmp" || e.name == "data\\z.bmp") << e.name;
  }
}

// The merge converts a layout-1 legacy archive to the current form. Bytes 16..29 get distinct
// values 0xD0 to 0xDD, and bytes 14..29 must carry over unchanged.
TEST_F(PakUpdateTest, LegacyArchiveBecomesCurrentAndKeepsReservedBytes) {
  PakWriterOptions legacy;
  legacy.layout = 1;
  legacy.legacy_header = true;
  auto image = BuildPak(kBase, legacy);
  // Bytes 14..29 of the legacy header: end of the magic and reserved bytes.
  for (size_t i = 16; i < 30; ++i) image[i] = static_cast<uint8_t>(0xC0 + i);
  const std::vector<uint8_t> before(image.begin() + 14, image.begin() + 30);
  MakeMainImage(image);
  ASSERT_TRUE(Merge({{{"data\\d.txt", Bytes("d")}}}));
  auto header = Header();
  EXPECT_EQ(0, std::memcmp(header.data(), kCurrentMagic, sizeof kCurrentMagic));
  EXPECT_EQ(std::vector<uint8_t>(header.begin() + 14, header.begin() + 30), before);
  Contents want = kBase;
  want["data\\d.txt"] = Bytes("d");
  EXPECT_EQ(Main(), want);
}

// A mixed-ciphered source entry is stored deciphered, keeping only the compressed flag with
// stored_size equal to compressed_size. The opaque entry keeps its opaque flag and its bytes.
TEST_F(PakUpdateTest, EncipheredPatchEntriesArriveDeciphered) {
  MakeMain(kBase);
  PakWriterOptions o;
  o.cipher = tools::EntryCipher::kMixed;
  PakWriter w(o);
  w.Add("data\\secret.txt", RandomBytes(4000, 7, true));
  w.Add("data\\blob.bin", RandomBytes(100, 8), /*opaque=*/true);
  CDataPakUpdate up(fs_);
  up.AddSource(LoadPak(w.Build()));
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  // Close comes before the file system's copy is read back as a new archive.
  up.Close();
  auto pak = LoadPak(fs_.Content(kMain));
  ASSERT_TRUE(pak);
  PakEntry e;
  ASSERT_TRUE(pak->Find("data\\secret.txt", &e));
  EXPECT_EQ(e.flags, kFlagCompressed);
  EXPECT_EQ(e.stored_size, e.compressed_size);
  ASSERT_TRUE(pak->Find("data\\blob.bin", &e));
  EXPECT_EQ(e.flags, kFlagOpaque);
  EXPECT_EQ(Main()["data\\secret.txt"], RandomBytes(4000, 7, true));
  EXPECT_EQ(Main()["data\\blob.bin"], RandomBytes(100, 8));
}

// The main archive's marker survives a merge, but a patch's marker is not carried over. Repack
// then drops all markers, leaving the two files.
TEST_F(PakUpdateTest, FolderMarkers) {
  PakWriter main;
  main.Add("data\\a.txt", Bytes("a"));
  main.AddFolder("data\\texture");
  MakeMainImage(main.Build());
  PakWriter patch;
  patch.AddFolder("data\\sound");
  patch.Add("data\\b.txt", Bytes("b"));
  CDataPakUpdate up(fs_);
  up.AddSource(LoadPak(patch.Build()));
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  PakEntry e;
  EXPECT_TRUE(up.Find("data\\texture", &e)) << "the main archive's marker survives";
  EXPECT_FALSE(up.Find("data\\sound", &e)) << "a patch's marker is not merged";
  ASSERT_TRUE(up.Repack("repacked.dpk"));
  auto repacked = LoadPak(fs_.Content("repacked.dpk"));
  ASSERT_TRUE(repacked);
  EXPECT_FALSE(repacked->Find("data\\texture", &e)) << "repacking drops markers";
  EXPECT_EQ(repacked->EntryCount(), 2u);
}

// Delete-list names are compared with the folded names as given, without folding them first.
// Deletion applies after the patches, so a name delivered and deleted in one update is gone.
TEST_F(PakUpdateTest, DeleteList) {
  struct Case {
    const char* what;
    std::vector<Contents> patches;
    std::vector<std::string> doomed;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"exact folded name", {}, {"data\\a.txt"}, {"data\\a.txt"}, {"data\\b.txt", "data\\c.txt"}},
      {"upper case removes nothing", {}, {"DATA\\A.TXT", "data\\A.txt"}, {}, {"data\\a.txt", "data\\b.txt"}},
      {"delivered and deleted",
       {{{"data\\new.txt", Bytes("n")}}},
       {"data\\new.txt", "data\\b.txt"},
       {"data\\new.txt", "data\\b.txt"},
       {"data\\a.txt"}},
      {"unknown names are fine",
       {},
       {"nothing\\here.txt"},
       {},
       {"data\\a.txt", "data\\b.txt", "data\\c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeMain(kBase);
    ASSERT_TRUE(Merge(c.patches, c.doomed));
    Contents now = Main();
    for (const auto& n : c.gone) EXPECT_EQ(now.count(n), 0u) << n;
    for (const auto& n : c.kept) EXPECT_EQ(now.count(n), 1u) << n;
  }
}

// The delete scripts live under the folder set by SetClientFolder. They are removed only after a
// non-empty delete list has been applied successfully.
TEST_F(PakUpdateTest, DeleteScriptsGoOnlyAfterANonEmptyListIsApplied) {
  const std::string lub = "game/Corvane/LuaFiles514/Local/DeleteFiles.lub";
  const std::string lua = "game/corvane/luafiles514/local/deletefiles.lua";
  auto put_scripts = [&] {
    fs_.CreateDirectories("game/Corvane/LuaFiles514/Local");
    fs_.SetContent(lub, Bytes("chunk"));
    fs_.SetContent("game/Corvane/LuaFiles514/Local/DeleteFiles.lua", Bytes("DELETE_FILE = {}"));
  };
  fs_.SetContent("game/main.dpk", BuildPak(kBase));
  put_scripts();
  {
    CDataPakUpdate up(fs_);
    up.SetClientFolder("game");
    ASSERT_TRUE(up.Open("game/main.dpk"));
    ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  }
  EXPECT_TRUE(fs_.Exists(lub)) << "an empty list leaves the scripts";
  {
    CDataPakUpdate up(fs_);
    up.SetClientFolder("game");
    ASSERT_TRUE(up.Open("game/main.dpk"));
    ASSERT_TRUE(up.UpdatePakData(nullptr, {"data\\a.txt"}));
  }
  EXPECT_FALSE(fs_.Exists(lub));
  EXPECT_FALSE(fs_.Exists("game/Corvane/LuaFiles514/Local/DeleteFiles.lua"));
  (void)lua;

  // A failed update keeps the scripts, so the list is applied next time.
  put_scripts();
  testing::FaultInjectingFileSystem faulty(fs_);
  CDataPakUpdate up(faulty);
  up.SetClientFolder("game");
  ASSERT_TRUE(up.Open("game/main.dpk"));
  // The first sync fails, so UpdatePakData fails and the scripts stay in place for the next
  // attempt.
  faulty.FailNthSync(1);
  EXPECT_FALSE(up.UpdatePakData(nullptr, {"data\\b.txt"}));
  EXPECT_TRUE(fs_.Exists(lub));
}

// With no sources, a delete list still rewrites the table: one entry goes, and the file is never
// cut shorter.
TEST_F(PakUpdateTest, DeleteListWithoutSourcesRewritesTheTable) {
  MakeMain(kBase);
  const auto before = fs_.Content(kMain);
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {"data\\c.txt"}));
  EXPECT_EQ(up.EntryCount(), 2u);
  up.Close();
  auto now = Main();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(now.count("data\\c.txt"), 0u);
  EXPECT_GE(fs_.Content(kMain).size(), before.size()) << "the file never shrinks";
}

// The newest source, y.txt, has no extra block, so the older x.txt patch supplies it. A later
// merge whose patch has none keeps the archive's current block.
TEST_F(PakUpdateTest, ExtraBlockComesFromTheNewestPatchThatHasOne) {
  PakWriterOptions main_opts;
  main_opts.extra = Bytes("main extra");
  MakeMain(kBase, main_opts);
  auto extra_of_main = [&] {
    auto pak = LoadPak(fs_.Content(kMain));
    std::vector<uint8_t> e;
    pak->ReadExtra(&e);
    return testing::Text(e);
  };
  PakWriterOptions with, without;
  with.extra = Bytes("patch extra");
  CDataPakUpdate up(fs_);
  up.AddSource(LoadPak(BuildPak({{"x.txt", Bytes("1")}}, with)));
  up.AddSource(LoadPak(BuildPak({{"y.txt", Bytes("2")}}, without)));  // newest, empty
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  up.Close();
  EXPECT_EQ(extra_of_main(), "patch extra");

  ASSERT_TRUE(Merge({{{"z.txt", Bytes("3")}}}));
  EXPECT_EQ(extra_of_main(), "patch extra") << "the archive's own block is kept";
}

// The sources hold a, b and b, c: three distinct names. Progress is reported once per distinct
// name, so the calls are 1/3, 2/3 and 3/3.
TEST_F(PakUpdateTest, ProgressCountsNames) {
  MakeMain(kBase);
  struct Recorder : CNotifier {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    void OnProgress(uint64_t done, uint64_t total) override { calls.emplace_back(done, total); }
  } rec;
  CDataPakUpdate up(fs_);
  up.AddSource(LoadPak(BuildPak({{"a.txt", Bytes("1")}, {"b.txt", Bytes("2")}})));
  up.AddSource(LoadPak(BuildPak({{"b.txt", Bytes("3")}, {"c.txt", Bytes("4")}})));
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(&rec, {}));
  EXPECT_EQ(rec.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// Open on a missing path creates an empty file and then fails to parse it. UpdatePakData without
// an open archive fails, and a non-archive file leaves LastError set.
TEST_F(PakUpdateTest, OpenFailures) {
  CDataPakUpdate up(fs_);
  EXPECT_FALSE(up.Open("absent.dpk"));
  EXPECT_TRUE(fs_.Exists("absent.dpk")) << "opened for writing, so created";
  EXPECT_FALSE(up.UpdatePakData(nullptr, {}));
  fs_.SetContent("junk.dpk", Bytes("this is not an archive at all, not even close to one"));
  EXPECT_FALSE(up.Open("junk.dpk"));
  EXPECT_FALSE(up.LastError().empty());
}

// The merge runs against the default file system on a real directory. Repack to a separate path
// succeeds, while repacking onto the archive's own path is refused.
TEST_F(PakUpdateTest, MergeIntoARealFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "main.dpk", BuildPak(kBase));
  CDataPakUpdate up;
  up.AddSource(LoadPak(BuildPak({{"data\\a.txt", Bytes("on disk")}})));
  ASSERT_TRUE(up.Open(dir / "main.dpk"));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  ASSERT_TRUE(up.Repack(dir / "copy.dpk"));
  EXPECT_FALSE(up.Repack(dir / "main.dpk")) << "the archive cannot be its own copy";
  up.Close();
  Contents merged, copy;
  ASSERT_TRUE(testing::ReadAllFrom(platform::DefaultFileSystem(), dir / "main.dpk", &merged));
  ASSERT_TRUE(testing::ReadAllFrom(platform::DefaultFileSystem(), dir / "copy.dpk", &copy));
  EXPECT_EQ(merged["data\\a.txt"], Bytes("on disk"));
  EXPECT_EQ(merged, copy);
}

// ---- Free space ----

// A main archive with entries at chosen places: data of `sizes[i]` bytes at
// absolute position `positions[i]`, the table at the end.
std::vector<uint8_t> PlacedArchive(const std::vector<std::pair<uint64_t, uint32_t>>& placed,
                                   uint64_t table_at) {
  // The image is filled with 0xAB up to the table, so any gap between entries holds filler. Each
  // entry's offset is stored relative to the header end; all three sizes are equal, and version
  // 0x300 goes in the header.
  std::vector<uint8_t> image(table_at, 0xAB);
  std::memcpy(image.data(), kCurrentMagic, sizeof kCurrentMagic);
  std::vector<uint8_t> records;
  int i = 0;
  for (auto [pos, size] : placed) {
    PakEntry e;
    std::string name = "e" + std::to_string(i++) + ".bin";
    e.name = name;
    e.stored_size = e.compressed_size = e.real_size = size;
    e.data_offset = pos - kHeaderSize;
    AppendRecord(e, &records);
  }
  std::vector<uint8_t> area;
  EXPECT_TRUE(BuildTableArea(records, {}, &area));
  image.insert(image.end(), area.begin(), area.end());
  platform::StoreLE64(image.data() + kTableOffsetPos, table_at - kHeaderSize);
  platform::StoreLE32(image.data() + kEntryCountPos, static_cast<uint32_t>(placed.size()));
  platform::StoreLE32(image.data() + kVersionPos, 0x300);
  return image;
}

// FreeBlock values are {length, position}. e1 and e2 overlap, so 160..210 counts as used once, and
// the gaps total 54 + 10 + 90 = 154.
TEST_F(PakUpdateTest, BuildFreeMapFindsTheGaps) {
  // header 0..46, gap 46..100, e0 100..150, gap 150..160, e1 160..200
  // overlapping e2 170..210, gap 210..300, table 300..
  MakeMainImage(PlacedArchive({{100, 50}, {160, 40}, {170, 40}}, 300));
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  std::set<FreeBlock> want = {{54, 46}, {10, 150}, {90, 210}};
  EXPECT_EQ(up.FreeMap(), want);
  EXPECT_EQ(up.FreeTotal(), 154u);
}

TEST_F(PakUpdateTest, BuildFreeMapCountsBytesAfterTheTable) {
  // One 10-byte entry directly after the 46-byte header puts the table at 56. The only free space
  // is therefore the 1000 zero bytes appended after the table.
  auto image = PlacedArchive({{46, 10}}, 56);
  const uint64_t end_of_table = image.size();
  image.resize(image.size() + 1000, 0);
  MakeMainImage(image);
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  EXPECT_EQ(up.FreeMap(), (std::set<FreeBlock>{{1000, end_of_table}}));
}

// Allocate returns the smallest block that fits and keeps the rest of a split block. When nothing
// fits, or for zero bytes, it returns the file end and takes nothing.
TEST_F(PakUpdateTest, AllocateIsBestFit) {
  // Gaps: 54 at 46, 10 at 150, 90 at 210.
  MakeMainImage(PlacedArchive({{100, 50}, {160, 50}}, 300));
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  const uint64_t end = up.FileSize();
  EXPECT_EQ(up.Allocate(10), 150u) << "exact fit consumed";
  EXPECT_EQ(up.FreeMap(), (std::set<FreeBlock>{{54, 46}, {90, 210}}));
  // Allocating 50 from the 54 bytes at 46 leaves 4 bytes at 96.
  EXPECT_EQ(up.Allocate(50), 46u) << "smallest block that fits";
  EXPECT_EQ(up.FreeMap(), (std::set<FreeBlock>{{4, 96}, {90, 210}}));
  EXPECT_EQ(up.Allocate(91), end) << "nothing fits: the end of the file";
  EXPECT_EQ(up.Allocate(0), end);
  EXPECT_EQ(up.FreeMap(), (std::set<FreeBlock>{{4, 96}, {90, 210}})) << "nothing placed, nothing taken";
  EXPECT_EQ(up.Allocate(4), 96u);
  EXPECT_EQ(up.Allocate(90), 210u);
  EXPECT_TRUE(up.FreeMap().empty());
}

// The gaps are 46..66, 86..106 and 126..146. Equal lengths are handed out lowest position first.
TEST_F(PakUpdateTest, AllocatePrefersTheLowestPositionAmongEqualBlocks) {
  MakeMainImage(PlacedArchive({{66, 20}, {106, 20}}, 146));  // gaps of 20 at 46, 86, 126
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  EXPECT_EQ(up.Allocate(20), 46u);
  EXPECT_EQ(up.Allocate(20), 86u);
  EXPECT_EQ(up.Allocate(20), 126u);
}

// Storing without compression makes sizes exact. The first merge frees a.bin's 20000 bytes, so the
// 15000-byte c.bin then fits the gap without growing the file.
TEST_F(PakUpdateTest, MergeReusesFreedSpaceNextTime) {
  const auto big = RandomBytes(20000, 3);
  MakeMain({{"a.bin", big}, {"b.bin", Bytes("b")}}, [] {
    PakWriterOptions o;
    o.store = true;
    return o;
  }());
  ASSERT_TRUE(Merge({{{"a.bin", Bytes("small now")}}}));
  const uint64_t size_after_first = fs_.Content(kMain).size();
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  EXPECT_GE(up.FreeTotal(), 20000u) << "the replaced data is free once the new table is in force";
  up.AddSource(LoadPak(BuildPak({{"c.bin", RandomBytes(15000, 4)}}, [] {
    PakWriterOptions o;
    o.store = true;
    return o;
  }())));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  EXPECT_EQ(up.FileSize(), size_after_first) << "the new entry fits into the old gap";
  up.Close();
  EXPECT_EQ(Main()["c.bin"], RandomBytes(15000, 4));
}

// In layout 2 the extra block and its length sit with the old table, so they are not offered as
// free space.
TEST_F(PakUpdateTest, LayoutTwoExtraBlockIsNotFreeSpace) {
  PakWriterOptions o;
  o.layout = 2;
  o.version = 0x201;
  o.extra = RandomBytes(500, 5);
  PakWriter w(o);
  w.Add("a.txt", Bytes("a"));
  auto image = w.Build();
  MakeMainImage(image);
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  up.BuildFreeMap();
  EXPECT_TRUE(up.FreeMap().empty()) << "extra block and its length belong to the old table";
  up.AddSource(LoadPak(BuildPak({{"b.txt", RandomBytes(400, 6)}})));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  // The old table still reads, extra block included.
  auto old = LoadPak(image);
  auto now = fs_.Content(kMain);
  // Restoring the old header onto the updated file shows that the old table and its extra block
  // were not overwritten.
  std::copy(image.begin(), image.begin() + kHeaderSize, now.begin());
  auto reopened = LoadPak(now);
  ASSERT_TRUE(reopened);
  std::vector<uint8_t> extra;
  reopened->ReadExtra(&extra);
  EXPECT_EQ(extra, o.extra);
}

// ---- Repack ----

TEST_F(PakUpdateTest, RepackWritesEntriesBackToBackInNameOrder) {
  MakeMain(kBase);
  ASSERT_TRUE(Merge({{{"data\\a.txt", RandomBytes(3000, 9)}}}));  // leaves a gap
  // An older, longer file under the new name must not leave a tail behind.
  fs_.SetContent("new.dpk", std::vector<uint8_t>(200000, 0x77));
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  struct Recorder : CNotifier {
    uint64_t last_done = 0, last_total = 0;
    // Progress must rise strictly and end with done equal to total.
    void OnProgress(uint64_t done, uint64_t total) override {
      EXPECT_GT(done, last_done);
      last_done = done;
      last_total = total;
    }
  } rec;
  ASSERT_TRUE(up.Repack("new.dpk", &rec));
  EXPECT_EQ(rec.last_done, rec.last_total);
  const auto merged = testing::ReadAll(up);
  up.Close();

  auto image = fs_.Content("new.dpk");
  auto pak = LoadPak(image);
  ASSERT_TRUE(pak);
  EXPECT_EQ(testing::ReadAll(*pak), merged);
  // Entries in name order from the end of the header, then the table, then nothing.
  std::vector<PakEntry> by_name = pak->Entries();
  std::sort(by_name.begin(), by_name.end(), [](auto& a, auto& b) { return a.name < b.name; });
  // Offsets are relative to the header end. In name order, each entry starts where the previous
  // one ended, and the table follows the last entry directly.
  uint64_t p = 0;
  for (const PakEntry& e : by_name) {
    EXPECT_EQ(e.data_offset, p) << e.name;
    p += e.stored_size;
  }
  EXPECT_EQ(pak->TablePosition(), p + kHeaderSize);
  EXPECT_EQ(pak->TablePosition() + pak->TableAreaLength(), image.size());
  CDataPakUpdate check(fs_);
  ASSERT_TRUE(check.Open("new.dpk"));
  check.BuildFreeMap();
  EXPECT_EQ(check.FreeTotal(), 0u);
  // The repacked header has bytes 14..29 all zero; nothing is carried over from the source header.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 14, image.begin() + 30), std::vector<uint8_t>(16, 0));
}

// Repack deciphers the head-ciphered entry to the compressed flag alone. The opaque entry keeps
// its flag and its 77 stored bytes.
TEST_F(PakUpdateTest, RepackKeepsOpaqueEntriesAndDeciphersTheRest) {
  PakWriterOptions o;
  o.cipher = tools::EntryCipher::kHead;
  PakWriter w(o);
  w.Add("a.txt", RandomBytes(900, 1, true));
  w.Add("raw.bin", RandomBytes(77, 2), /*opaque=*/true);
  MakeMainImage(w.Build());
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.Repack("new.dpk"));
  auto pak = LoadPak(fs_.Content("new.dpk"));
  ASSERT_TRUE(pak);
  PakEntry e;
  ASSERT_TRUE(pak->Find("a.txt", &e));
  EXPECT_EQ(e.flags, kFlagCompressed);
  ASSERT_TRUE(pak->Find("raw.bin", &e));
  EXPECT_EQ(e.flags, kFlagOpaque);
  EXPECT_EQ(e.stored_size, 77u);
  EXPECT_EQ(testing::ReadAll(*pak), testing::ReadAll(up));
}

TEST_F(PakUpdateTest, RepackOfOnlyFolderMarkersWritesAnEmptyTable) {
  PakWriter w;
  w.AddFolder("data");
  w.AddFolder("data\\texture");
  MakeMainImage(w.Build());
  CDataPakUpdate up(fs_);
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.Repack("new.dpk"));
  auto pak = LoadPak(fs_.Content("new.dpk"));
  ASSERT_TRUE(pak);
  EXPECT_EQ(pak->EntryCount(), 0u);
  // With only markers, the table starts right at the header end.
  EXPECT_EQ(pak->TablePosition(), kHeaderSize);
}

// Close drops the sources, entries and open state. Reopening without sources leaves the contents
// alone, and the file is free for an exclusive writer.
TEST_F(PakUpdateTest, CloseDropsEverything) {
  MakeMain(kBase);
  CDataPakUpdate up(fs_);
  up.AddSource(LoadPak(BuildPak({{"q.txt", Bytes("q")}})));
  ASSERT_TRUE(up.Open(kMain));
  up.Close();
  EXPECT_EQ(up.SourceCount(), 0u);
  EXPECT_TRUE(up.Entries().empty());
  EXPECT_FALSE(up.IsOpen());
  // Reopened without sources: nothing new arrives.
  ASSERT_TRUE(up.Open(kMain));
  ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
  up.Close();
  EXPECT_EQ(Main(), kBase);
  CWritePakFile again(fs_);
  EXPECT_TRUE(again.Open(kMain)) << "the file is released";
}

}  // namespace
}  // namespace tessaril::archive
