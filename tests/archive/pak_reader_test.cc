// Reading archives of every form: header forms, table layouts, ciphers,
// names and keys, backing files, and damaged tables.
#include "archive/pak_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "archive/legacy_encoding.h"
#include "archive/pak_cipher.h"
#include "pak/pak_writer.h"
#include "platform/bytes.h"
#include "support/test_util.h"

namespace tessaril::archive {
namespace {

using testing::Bytes;
using testing::RandomBytes;
using tools::EntryCipher;
using tools::PakWriter;
using tools::PakWriterOptions;

// A small set of contents: text, binary, empty, one large enough to need
// many cipher blocks.
std::map<std::string, std::vector<uint8_t>> SampleContents() {
  // Keys are mixed-case names with backslash separators, so std::map iterates in byte order, where
  // "Data\\..." comes before "data\\...". The set includes an empty entry and a 70000-byte entry,
  // so both zero-length reads and long cipher runs get exercised.
  return {
      {"Data\\Readme.TXT", Bytes("Welcome to the island of Tessaril.\n")},
      {"data\\texture\\grass.bmp", RandomBytes(3000, 1, true)},
      {"data\\map\\town.gnd", RandomBytes(777, 2)},
      {"data\\map\\town.gat", RandomBytes(5000, 3, true)},
      {"sound\\empty.wav", {}},
      {"model\\big.act", RandomBytes(70000, 4)},
  };
}

// Writes every entry and, by default, one folder marker "data\\texture". If the writer fails, the
// failure is recorded with its error text and the empty image is still returned, so the caller's
// OpenImage then yields nullptr.
std::vector<uint8_t> BuildImage(const PakWriterOptions& options,
                                const std::map<std::string, std::vector<uint8_t>>& contents,
                                bool with_folder = true) {
  PakWriter w(options);
  for (const auto& [name, content] : contents) w.Add(name, content);
  // The marker is why EveryFormRoundTrips expects contents.size() + 1 entries. It is also why
  // CollectNames must leave one entry out.
  if (with_folder) w.AddFolder("data\\texture");
  std::string error;
  auto image = w.Build(&error);
  EXPECT_FALSE(image.empty()) << error;
  return image;
}

// Copies the whole image into the reader's in-memory backing and parses it. Returns nullptr when
// Open fails, so callers can assert on the pointer or expect it to be false.
std::unique_ptr<CDataPakReadToMemory> OpenImage(const std::vector<uint8_t>& image) {
  auto pak = std::make_unique<CDataPakReadToMemory>(image.size());
  pak->Image().Append(image.data(), image.size());
  if (!pak->Open()) return nullptr;
  return pak;
}

// The content of an entry: ReadStored, then inflate when flagged.
std::vector<uint8_t> Content(CDataPakRead& pak, std::string_view name) {
  // Besides returning the content, this checks what ReadStored leaves in the entry. Only the
  // compressed bit may survive, stored_size must equal compressed_size, and data_offset must be
  // reset to 0.
  PakEntry e;
  if (!pak.Find(name, &e)) {
    ADD_FAILURE() << "missing " << name;
    return {};
  }
  // The buffer is exactly CopySize bytes. ReadStored must fill no more than that, as the guard
  // byte in ReadStored.NormalisesEntries checks.
  std::vector<uint8_t> stored(e.CopySize());
  if (!pak.ReadStored(e, stored.data())) {
    ADD_FAILURE() << "ReadStored " << name;
    return {};
  }
  EXPECT_EQ(e.flags & ~kFlagCompressed, 0) << name;
  EXPECT_EQ(e.stored_size, e.compressed_size);
  EXPECT_EQ(e.data_offset, 0u);
  // For an uncompressed entry, the copied bytes are cut or padded to real_size. A compressed entry
  // is instead inflated to real_size.
  if (!(e.flags & kFlagCompressed)) {
    stored.resize(e.real_size);
    return stored;
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(tools::Inflate(stored, e.real_size, &out)) << name;
  return out;
}

// One archive shape to write and read back. layout and version go straight into PakWriterOptions,
// and has_extra is what ReadExtra must then deliver.
struct Form {
  const char* what;
  uint32_t layout;
  uint32_t version;
  bool legacy_header;
  bool store;
  EntryCipher cipher;
  bool has_extra;  // the form carries an extra block
};

// In every row the layout equals version >> 8. Only versions 0x201 and above carry the extra
// block; 0x200 and every layout-1 version read back an empty one.
const Form kForms[] = {
    {"current 0x300", 3, 0x300, false, false, EntryCipher::kNone, true},
    {"current 0x3FF stored", 3, 0x3FF, false, true, EntryCipher::kNone, true},
    {"current 0x300 mixed", 3, 0x300, false, false, EntryCipher::kMixed, true},
    {"current 0x300 head", 3, 0x300, false, false, EntryCipher::kHead, true},
    {"legacy header 0x300", 3, 0x300, true, false, EntryCipher::kMixed, true},
    {"current 0x200", 2, 0x200, false, false, EntryCipher::kNone, false},
    {"current 0x201", 2, 0x201, false, true, EntryCipher::kHead, true},
    {"legacy 0x201", 2, 0x201, true, false, EntryCipher::kMixed, true},
    {"legacy 0x100", 1, 0x100, true, false, EntryCipher::kNone, false},
    {"legacy 0x101", 1, 0x101, true, false, EntryCipher::kNone, false},
    {"legacy 0x103 stored", 1, 0x103, true, true, EntryCipher::kNone, false},
    {"current header 0x100", 1, 0x100, false, false, EntryCipher::kNone, false},
    {"current header 0x102", 1, 0x102, false, false, EntryCipher::kNone, false},
};

// Each form is built from the same contents and must reopen with the same version, count,
// contents, extra block and name list.
TEST(PakReader, EveryFormRoundTrips) {
  const auto contents = SampleContents();
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.what);
    PakWriterOptions o;
    o.layout = f.layout;
    o.version = f.version;
    o.legacy_header = f.legacy_header;
    o.store = f.store;
    o.cipher = f.cipher;
    // Every form is given an extra block, even forms that cannot hold one. For those, ReadExtra
    // must return nothing rather than the written bytes.
    o.extra = Bytes("publisher's extra block");
    auto pak = OpenImage(BuildImage(o, contents));
    ASSERT_TRUE(pak);
    EXPECT_EQ(pak->Version(), f.version);
    EXPECT_EQ(pak->EntryCount(), contents.size() + 1);
    ASSERT_EQ(pak->Entries().size(), contents.size() + 1);
    for (const auto& [name, content] : contents) EXPECT_EQ(Content(*pak, name), content) << name;

    std::vector<uint8_t> extra;
    pak->ReadExtra(&extra);
    EXPECT_EQ(extra, f.has_extra ? o.extra : std::vector<uint8_t>{});

    NameList names;
    pak->CollectNames(&names);
    ASSERT_EQ(names.size(), contents.size());  // the folder marker is left out
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Names come back lower-cased, for example "Data\\Readme.TXT" as "data\\readme.txt".
    // "data\\map\\town.gat" sorts first because "map" precedes "readme" and "texture", and "gat"
    // precedes "gnd".
    EXPECT_EQ(names.front(), "data\\map\\town.gat");  // folded
  }
}

// No cipher is requested, yet the layout-1 writer marks entries by name. .gnd, .gat and .act get
// the head cipher; everything else, including the extensionless folder marker, gets the mixed
// cipher. Find reports the table's flags before any ReadStored normalisation.
TEST(PakReader, LegacyLayoutEnciphersByExtension) {
  PakWriterOptions o;
  o.layout = 1;
  o.legacy_header = true;
  auto pak = OpenImage(BuildImage(o, SampleContents()));
  ASSERT_TRUE(pak);
  const std::pair<const char*, uint8_t> cases[] = {
      {"data\\map\\town.gnd", kFlagHeadCipher}, {"data\\map\\town.gat", kFlagHeadCipher},
      {"model\\big.act", kFlagHeadCipher},      {"data\\readme.txt", kFlagMixedCipher},
      {"data\\texture", kFlagMixedCipher},  // no extension at all
  };
  for (auto [name, cipher] : cases) {
    PakEntry e;
    ASSERT_TRUE(pak->Find(name, &e)) << name;
    EXPECT_EQ(e.flags & (kFlagHeadCipher | kFlagMixedCipher), cipher) << name;
  }
}

// Versions 0x201 and 0x300 map to layouts 2 and 3 through version >> 8. With no extra block set,
// the stored length is zero.
TEST(PakReader, ExtraBlockOfLengthZeroIsEmpty) {
  for (uint32_t version : {0x201u, 0x300u}) {
    PakWriterOptions o;
    o.layout = version >> 8;
    o.version = version;
    auto pak = OpenImage(BuildImage(o, SampleContents()));
    ASSERT_TRUE(pak);
    // The output is pre-filled, so the check proves ReadExtra replaces its contents rather than
    // appending to them.
    std::vector<uint8_t> extra = {1, 2, 3};
    pak->ReadExtra(&extra);
    EXPECT_TRUE(extra.empty());
  }
}

// with_folder is false, so each layout writes a table of zero entries. Layout 1 is paired with the
// legacy header as in kForms.
TEST(PakReader, EmptyTableOpens) {
  for (uint32_t layout : {1u, 2u, 3u}) {
    PakWriterOptions o;
    o.layout = layout;
    o.legacy_header = layout == 1;
    auto pak = OpenImage(BuildImage(o, {}, false));
    ASSERT_TRUE(pak) << layout;
    EXPECT_EQ(pak->EntryCount(), 0u);
    PakEntry e;
    EXPECT_FALSE(pak->Find("anything.txt", &e));
  }
}

// Folding lowers only ASCII A–Z. The hash starts at 5381 and does h = h*33 + byte, taking each
// byte as a signed char. For example, 0xB0 adds -80: 5381*33 - 80 = 177493. In the two-byte case,
// 0xC7 counts as -57 and 0xD1 as -47.
TEST(NameKey, FoldsAsciiOnlyAndHashesSignedBytes) {
  struct Case {
    std::string name;
    std::string folded;
    uint32_t hash;
  } cases[] = {
      {"", "", 5381},
      {"a", "a", 5381 * 33 + 'a'},
      {"A", "a", 5381 * 33 + 'a'},
      {"\xB0", "\xB0", 5381u * 33u - 80u},  // 0xB0 counts as -80
      {"Z[", "z[", (5381 * 33 + 'z') * 33 + '['},
      {"\xC7\xD1", "\xC7\xD1", (5381u * 33u - 57u) * 33u - 47u},  // double-byte text stays
  };
  // NameKey::Of and NameHash over the folded text must agree, so a key built from a raw name
  // matches a hash computed from its folded form.
  for (const auto& c : cases) {
    NameKey key = NameKey::Of(c.name);
    EXPECT_EQ(key.folded, c.folded);
    EXPECT_EQ(key.hash, c.hash) << c.name;
    EXPECT_EQ(NameHash(c.folded), c.hash);
  }
}

TEST(PakReader, FindsInAnyCaseAndTableIsSortedByKey) {
  PakWriterOptions o;
  PakWriter w(o);
  // There are 301 entries in total, enough that a lookup cannot succeed by scanning a handful of
  // neighbours.
  for (int i = 0; i < 300; ++i) w.Add("Folder\\File" + std::to_string(i) + ".DAT", Bytes(std::to_string(i)));
  w.Add("\xB0\xA1\\name.txt", Bytes("ko"));
  auto pak = OpenImage(w.Build());
  ASSERT_TRUE(pak);
  const auto& entries = pak->Entries();
  // A strict "less than" between neighbours shows the table is ordered by CompareKeys. It also
  // shows that no two entries share a key.
  for (size_t i = 1; i < entries.size(); ++i) {
    ASSERT_LT(
        CompareKeys(entries[i - 1].name_hash, entries[i - 1].name, entries[i].name_hash, entries[i].name), 0);
  }
  for (auto name : {"folder\\file7.dat", "FOLDER\\FILE7.DAT", "Folder\\File7.dat"}) {
    EXPECT_EQ(Content(*pak, name), Bytes("7")) << name;
  }
  // Only the ASCII part "NAME" is folded. The 0xB0 0xA1 bytes must match exactly.
  EXPECT_EQ(Content(*pak, "\xB0\xA1\\NAME.txt"), Bytes("ko"));
  PakEntry e;
  EXPECT_FALSE(pak->Find("folder\\file7.da", &e));
  EXPECT_FALSE(pak->Find("folder/file7.dat", &e)) << "separators are never normalised";
  // A name of 304 bytes is simply not found; the lookup does not fail in some other way.
  EXPECT_FALSE(pak->Find(std::string(300, 'x') + ".dat", &e));
}

TEST(PakReader, FolderMarkersAndDotsInFolders) {
  // The file's last component "c" has no dot, and only its folder does. It is still listed, while
  // the AddFolder marker is left out of CollectNames.
  PakWriter w;
  w.Add("data\\a.b\\c", Bytes("file in a dotted folder"));
  w.AddFolder("data\\texture");
  auto pak = OpenImage(w.Build());
  ASSERT_TRUE(pak);
  NameList names;
  pak->CollectNames(&names);
  EXPECT_EQ(names, NameList{"data\\a.b\\c"});
}

// Hand-made entries for the normalisation rules of ReadStored.
TEST(ReadStored, NormalisesEntries) {
  // A 16-byte block run through the head cipher. It is long enough for the head cipher to act on,
  // and it is reused unenciphered in the "meaningless bits" case.
  const auto block16 = RandomBytes(16, 9);
  std::vector<uint8_t> head_enc(16);
  HeadEncipher(block16.data(), head_enc.data(), 16);
  // Five 8-byte blocks beyond legacy::kHeadBlocks. The expected output is the plain text, which
  // shows that deciphering restores the whole entry, tail included.
  const size_t long_len = 8 * (legacy::kHeadBlocks + 5);
  const auto long_plain = RandomBytes(long_len, 10);
  std::vector<uint8_t> long_enc(long_len);
  HeadEncipher(long_plain.data(), long_enc.data(), long_len);
  const auto mixed_plain = RandomBytes(8 * 100, 11);
  std::vector<uint8_t> mixed_enc(mixed_plain.size());
  // The mixed cipher is keyed from 795, the compressed size that the mixed cases record.
  // ReadStored must derive the same key from the entry's compressed size.
  MixedEncipher(mixed_plain.data(), mixed_enc.data(), mixed_plain.size(), DecimalDigits(795));

  struct Case {
    const char* what;
    // WrittenEntry is {name, bytes, compressed size, stored size, flags}. AddRaw writes it as
    // given, without the writer's own compression or ciphering.
    tools::WrittenEntry raw;
    std::vector<uint8_t> expected;  // bytes ReadStored delivers
    uint8_t flags_after;
    uint32_t stored_after;
  } cases[] = {
      {"head, two blocks", {"a.bin", head_enc, 16, 16, kFlagHeadCipher}, block16, 0, 16},
      {"head, tail beyond the head unchanged",
       {"b.bin", long_enc, static_cast<uint32_t>(long_len), static_cast<uint32_t>(long_len), kFlagHeadCipher},
       long_plain,
       0,
       static_cast<uint32_t>(long_len)},
      {"mixed, compressed size shorter than stored",
       {"c.bin", mixed_enc, 795, 1000, kFlagMixedCipher | kFlagCompressed},
       std::vector<uint8_t>(mixed_plain.begin(), mixed_plain.begin() + 795),
       kFlagCompressed,
       795},
      {"mixed wins over head",
       {"d.bin", mixed_enc, 795, 795, kFlagMixedCipher | kFlagHeadCipher},
       std::vector<uint8_t>(mixed_plain.begin(), mixed_plain.begin() + 795),
       0,
       795},
      {"0x03 becomes 0x01",
       {"e.bin", mixed_enc, 795, 795, 0x03},
       std::vector<uint8_t>(mixed_plain.begin(), mixed_plain.begin() + 795),
       kFlagCompressed,
       795},
      {"meaningless bits dropped",
       {"f.bin", block16, 10, 10, 0x79},
       std::vector<uint8_t>(block16.begin(), block16.begin() + 10),
       kFlagCompressed,
       10},
      {"opaque keeps stored bytes and flags",
       {"g.bin", head_enc, 3, 16, kFlagOpaque | kFlagHeadCipher},
       head_enc,
       kFlagOpaque | kFlagHeadCipher,
       16},
      {"empty entry", {"h.bin", {}, 0, 0, 0}, {}, 0, 0},
  };
  // All cases share one archive, so each Find also checks that the raw records were placed and
  // keyed correctly.
  PakWriter w;
  for (const auto& c : cases) w.AddRaw(c.raw);
  auto pak = OpenImage(w.Build());
  ASSERT_TRUE(pak);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PakEntry e;
    ASSERT_TRUE(pak->Find(c.raw.name, &e));
    // One extra byte, pre-set to 0xEE, guards the end of the buffer. Even the empty entry gets a
    // one-byte buffer that must stay untouched.
    std::vector<uint8_t> out(e.CopySize() + 1, 0xEE);
    ASSERT_TRUE(pak->ReadStored(e, out.data()));
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the copy size";
    out.pop_back();
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(e.flags, c.flags_after);
    EXPECT_EQ(e.stored_size, c.stored_after);
    EXPECT_EQ(e.data_offset, 0u);
  }
}

// Zero-length entries, including one flagged for the mixed cipher, must not stop the archive from
// opening. ReadStored on such an entry copies nothing and succeeds.
TEST(ReadStored, ArchiveWhoseEntriesAreAllEmptyOpens) {
  PakWriter w;
  w.AddRaw({"a.txt", {}, 0, 0, 0});
  w.AddRaw({"b.txt", {}, 0, 0, kFlagMixedCipher});
  auto pak = OpenImage(w.Build());
  ASSERT_TRUE(pak);
  PakEntry e;
  ASSERT_TRUE(pak->Find("b.txt", &e));
  // A one-byte dummy is passed because ReadStored needs somewhere to write, even though the entry
  // has no bytes.
  uint8_t nothing = 0;
  EXPECT_TRUE(pak->ReadStored(e, &nothing));
}

// Read(offset, length) returns a pointer only when offset + length fits the file. The case
// Read(UINT64_MAX, 2) would wrap around if added naively, and it must still be refused.
TEST(BackingFiles, ReadRanges) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", Bytes("0123456789"));
  CReadPakFile file;
  ASSERT_TRUE(file.Open(dir / "f"));
  EXPECT_EQ(file.GetSize(), 10u);
  // An empty range exactly at the end is accepted for a disk file.
  ASSERT_NE(file.Read(10, 0), nullptr) << "an empty range at the end";
  EXPECT_EQ(file.Read(10, 1), nullptr);
  EXPECT_EQ(file.Read(9, 2), nullptr);
  EXPECT_EQ(file.Read(UINT64_MAX, 2), nullptr);
  const uint8_t* v = file.Read(3, 4);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), 4), "3456");
  CReadPakFile missing;
  EXPECT_FALSE(missing.Open(dir / "nope"));
  // A file that failed to open refuses even an empty read.
  EXPECT_EQ(missing.Read(0, 0), nullptr);

  CMemPakFile mem;
  // Unlike the disk file, an empty in-memory image refuses Read(0, 0).
  EXPECT_EQ(mem.Read(0, 0), nullptr) << "an empty image delivers nothing";
  mem.Append("abc", 3);
  EXPECT_NE(mem.Read(3, 0), nullptr);
  EXPECT_EQ(mem.Read(2, 2), nullptr);
  // An offset of 2^32 beyond a 3-byte image is refused even with length 0.
  EXPECT_EQ(mem.Read(uint64_t{1} << 32, 0), nullptr);
  CDataPak pak;
  CMemPakFile empty;
  // Open fails both on an empty backing and on a null pointer.
  EXPECT_FALSE(pak.Open(&empty));
  EXPECT_FALSE(pak.Open(nullptr));
}

// Open creates the missing file. Writing 4 bytes at offset 4 grows it to 8, and the written bytes
// read back from the same object.
TEST(BackingFiles, WritePakFileGrowsAndReadsBack) {
  testing::TempDir dir;
  CWritePakFile file;
  ASSERT_TRUE(file.Open(dir / "new.dpk"));  // created
  EXPECT_EQ(file.GetSize(), 0u);
  ASSERT_TRUE(file.Write(4, "tail", 4));
  EXPECT_EQ(file.GetSize(), 8u);
  const uint8_t* v = file.Read(4, 4);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), 4), "tail");
  CWritePakFile second;
  // While the first writer holds the file, a second writer on the same path cannot open it.
  EXPECT_FALSE(second.Open(dir / "new.dpk")) << "held exclusively";
}

// The same archive, this time with the mixed cipher, must read identically through CReadPakFile
// from disk.
TEST(PakReader, OpensFromDiskLikeFromMemory) {
  testing::TempDir dir;
  const auto contents = SampleContents();
  PakWriterOptions o;
  o.cipher = EntryCipher::kMixed;
  testing::WriteFile(dir / "main.dpk", BuildImage(o, contents));
  CReadPakFile file;
  ASSERT_TRUE(file.Open(dir / "main.dpk"));
  CDataPakRead pak;
  ASSERT_TRUE(pak.Open(&file));
  for (const auto& [name, content] : contents) EXPECT_EQ(Content(pak, name), content);
}

// ---- Damaged archives ----

using Image = std::vector<uint8_t>;

// Default writer options give the layout-3 form that the damaged-archive cases patch by hand.
Image GoodLayout3() {
  PakWriter w;
  w.Add("a.txt", Bytes("alpha alpha alpha"));
  w.Add("b.txt", Bytes("beta"));
  return w.Build();
}

// The header stores the table offset as a little-endian 64-bit value counted from the end of the
// header. Adding kHeaderSize gives the absolute position.
uint64_t TablePos(const Image& image) {
  return platform::LoadLE64(image.data() + kTableOffsetPos) + kHeaderSize;
}

// Rebuilds a layout-3 table from raw records.
Image WithRecords(Image image, const std::vector<uint8_t>& records, uint32_t count) {
  // Cuts the image at the table and appends a 12-byte table header followed by the deflated
  // records. The header holds an extra-block length of 0, the packed size, then the raw size.
  image.resize(TablePos(image));
  auto packed = tools::Deflate(records, 6);
  uint8_t h[12];
  platform::StoreLE32(h, 0);
  platform::StoreLE32(h + 4, static_cast<uint32_t>(packed.size()));
  platform::StoreLE32(h + 8, static_cast<uint32_t>(records.size()));
  image.insert(image.end(), h, h + 12);
  image.insert(image.end(), packed.begin(), packed.end());
  // The entry count is written separately from the records, so a case can make the two disagree.
  platform::StoreLE32(image.data() + kEntryCountPos, count);
  return image;
}

// A record is the name, a zero byte, and a 21-byte tail. The compressed size goes at 0 and again
// at 8, the stored size at 4, byte 12 stays zero, and a 64-bit offset is at 13.
std::vector<uint8_t> Record(std::string_view name, uint32_t comp, uint32_t stored, uint64_t offset) {
  std::vector<uint8_t> r(name.begin(), name.end());
  r.push_back(0);
  uint8_t tail[21] = {};
  platform::StoreLE32(tail, comp);
  platform::StoreLE32(tail + 4, stored);
  platform::StoreLE32(tail + 8, comp);
  platform::StoreLE64(tail + 13, offset);
  r.insert(r.end(), tail, tail + 21);
  return r;
}

// Every case starts from the same good image, changes one thing, and must be refused.
TEST(PakReader, DamagedArchivesFailToOpenAndLeaveTheReaderEmpty) {
  const Image good = GoodLayout3();
  ASSERT_TRUE(OpenImage(good));
  const uint64_t tp = TablePos(good);

  struct Case {
    const char* what;
    Image image;
  };
  std::vector<Case> cases;
  auto mutate = [&](const char* what, auto f) {
    Image img = good;
    f(img);
    cases.push_back({what, std::move(img)});
  };
  // 45 is one byte short of the 46-byte header that the free-map tests lay out.
  mutate("shorter than a header", [](Image& i) { i.resize(45); });
  mutate("unknown magic", [](Image& i) { i[0] = 'W'; });
  mutate("magic without its zero byte", [](Image& i) { i[13] = '!'; });
  // 0x0300 & 0xFF is 0, so the version's high byte, the layout, becomes 0.
  mutate("layout 0", [](Image& i) { platform::StoreLE32(i.data() + kVersionPos, 0x0300 & 0xFF); });
  mutate("layout 4", [](Image& i) { platform::StoreLE32(i.data() + kVersionPos, 0x400); });
  // Layout 1 accepts versions up to 0x103, as the "legacy 0x103 stored" form shows; 0x104 must be
  // refused.
  mutate("layout 1 above 0x103", [](Image& i) { platform::StoreLE32(i.data() + kVersionPos, 0x104); });
  // The offset is counted from the end of the header, so storing the file size points kHeaderSize
  // bytes past the end.
  mutate("table offset beyond the file",
         [](Image& i) { platform::StoreLE64(i.data() + kTableOffsetPos, i.size()); });
  // Only 6 of the 12 table-header bytes remain.
  mutate("table header cut off", [&](Image& i) { i.resize(tp + 6); });
  mutate("compressed table cut off", [](Image& i) { i.pop_back(); });
  // The deflated stream starts at tp + 12, so bytes 14 and 15 lie inside it.
  mutate("corrupt zlib stream", [&](Image& i) {
    i[tp + 14] ^= 0xFF;
    i[tp + 15] ^= 0x55;
  });
  mutate("uncompressed length too small", [&](Image& i) { platform::StoreLE32(i.data() + tp + 8, 3); });
  mutate("impossible uncompressed length",
         [&](Image& i) { platform::StoreLE32(i.data() + tp + 8, 0xFFFFFFF0u); });
  // The first table word is the extra-block length; 1000 reaches beyond the image.
  mutate("extra block past the end", [&](Image& i) { platform::StoreLE32(i.data() + tp, 1000); });
  // The good image has two records, so a count of 3 cannot be satisfied.
  mutate("more entries than records", [](Image& i) { platform::StoreLE32(i.data() + kEntryCountPos, 3); });
  mutate("huge entry count", [](Image& i) { platform::StoreLE32(i.data() + kEntryCountPos, 0xFFFFFFFFu); });

  auto rec = [](std::vector<std::vector<uint8_t>> rs) {
    std::vector<uint8_t> all;
    for (auto& r : rs) all.insert(all.end(), r.begin(), r.end());
    return all;
  };
  // A 252-byte stem plus ".txt" gives 256 bytes, which is refused as a name.
  cases.push_back(
      {"name of 256 bytes", WithRecords(good, rec({Record(std::string(252, 'n') + ".txt", 1, 1, 0)}), 1)});
  cases.push_back({"record tail cut off", WithRecords(
                                              good,
                                              [&] {
                                                auto r = Record("a.txt", 1, 1, 0);
                                                r.resize(r.size() - 1);
                                                return r;
                                              }(),
                                              1)});
  cases.push_back({"name without its zero byte", WithRecords(good, Bytes("a.txt"), 1)});
  // Record offsets are relative to the end of the header. An offset of tp puts the data
  // kHeaderSize bytes after the table start, past the short table.
  cases.push_back({"entry data past the end", WithRecords(good, rec({Record("a.txt", 4, 4, tp)}), 1)});
  cases.push_back(
      {"entry data across the end", WithRecords(good, rec({Record("a.txt", 100, 100, tp - 60)}), 1)});
  cases.push_back(
      {"offset wraps around", WithRecords(good, rec({Record("a.txt", 16, 16, UINT64_MAX - 8)}), 1)});
  // A compressed size of 5 exceeds the stored size of 4.
  cases.push_back({"compressed larger than stored", WithRecords(good, rec({Record("a.txt", 5, 4, 0)}), 1)});

  // A failed Open must leave nothing behind: no entries, a count of 0, and a non-empty
  // FailureReason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDataPakReadToMemory pak;
    pak.Image().Append(c.image.data(), c.image.size());
    EXPECT_FALSE(pak.Open());
    EXPECT_FALSE(pak.IsOpen());
    EXPECT_TRUE(pak.Entries().empty());
    EXPECT_EQ(pak.EntryCount(), 0u);
    EXPECT_FALSE(pak.FailureReason().empty());
  }
}

// The second record, named without an extension, has sizes and an offset far beyond the file. The
// archive still opens.
TEST(PakReader, FolderMarkersAreNotCheckedForExtents) {
  const Image good = GoodLayout3();
  const uint64_t tp = TablePos(good);
  auto records = Record("a.txt", 4, 4, 0);
  auto marker = Record("data\\folder", 99, 99, tp * 1000);
  records.insert(records.end(), marker.begin(), marker.end());
  EXPECT_TRUE(OpenImage(WithRecords(good, records, 2)));
}

TEST(PakReader, LegacyNameAreasAreChecked) {
  PakWriterOptions o;
  o.layout = 1;
  o.legacy_header = true;
  PakWriter w(o);
  w.Add("a.txt", Bytes("x"));
  Image good = w.Build();
  ASSERT_TRUE(OpenImage(good));
  // Layout-1 archives keep the table offset as a 32-bit value.
  const uint64_t tp = platform::LoadLE32(good.data() + kTableOffsetPos) + kHeaderSize;
  // L of 0x101 must be 8k + 6.
  Image bad = good;
  // Taking 1 from L breaks the 8k + 6 rule.
  platform::StoreLE32(bad.data() + tp, platform::LoadLE32(bad.data() + tp) - 1);
  EXPECT_FALSE(OpenImage(bad));
  // L reaching past the table.
  bad = good;
  platform::StoreLE32(bad.data() + tp, 0x7FFFFFFE);
  EXPECT_FALSE(OpenImage(bad));
  // Legacy count that does not match the records.
  bad = good;
  platform::StoreLE32(bad.data() + kEntryCountPos, platform::LoadLE32(bad.data() + kEntryCountPos) + 1);
  EXPECT_FALSE(OpenImage(bad));
}

// There are three shapes: the default layout with the mixed cipher, layout 2 with the legacy
// header, and layout 1 at 0x101 with the current header. Every prefix and every single-byte flip
// must either be refused or yield entries that read.
TEST(PakReader, EveryTruncationAndByteFlipIsHandled) {
  PakWriterOptions forms[3];
  forms[0].cipher = EntryCipher::kMixed;
  forms[1].layout = 2;
  forms[1].legacy_header = true;
  forms[2].layout = 1;
  forms[2].version = 0x101;
  for (const auto& o : forms) {
    PakWriter w(o);
    w.Add("x\\one.txt", Bytes("one one one one"));
    w.Add("x\\two.gnd", RandomBytes(40, 5));
    const Image good = w.Build();
    // Lengths run from 0 up to one byte short of the full image.
    for (size_t n = 0; n < good.size(); ++n) {
      Image cut(good.begin(), good.begin() + static_cast<long>(n));
      auto pak = OpenImage(cut);
      if (pak) {
        // A shorter file may still hold a table (layout 2 puts it last), but
        // every entry it lists must then be readable.
        for (PakEntry e : pak->Entries()) {
          std::vector<uint8_t> buf(e.CopySize());
          EXPECT_TRUE(pak->ReadStored(e, buf.data()));
        }
      }
    }
    for (size_t i = 0; i < good.size(); ++i) {
      // Masks 0x01, 0x80 and 0xFF flip the lowest bit, the highest bit, and the whole byte.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        Image flipped = good;
        flipped[i] ^= mask;
        if (auto pak = OpenImage(flipped)) {
          for (PakEntry e : pak->Entries()) {
            std::vector<uint8_t> buf(e.CopySize());
            // Only entries whose name IsFileName accepts are read. Folder markers are skipped
            // because their extents go unchecked, as FolderMarkersAreNotCheckedForExtents shows.
            if (IsFileName(e.name)) {
              EXPECT_TRUE(pak->ReadStored(e, buf.data()));
            }
          }
        }
      }
    }
  }
}

// A successful Open replaces the previous table. A failed one leaves no table at all, so b.txt is
// gone after the junk image is refused.
TEST(PakReader, ReopeningReplacesTheTable) {
  PakWriter a, b;
  a.Add("a.txt", Bytes("A"));
  b.Add("b.txt", Bytes("B"));
  Image ia = a.Build(), ib = b.Build();
  CMemPakFile fa, fb;
  fa.Append(ia.data(), ia.size());
  fb.Append(ib.data(), ib.size());
  CDataPakRead pak;
  ASSERT_TRUE(pak.Open(&fa));
  ASSERT_TRUE(pak.Open(&fb));
  PakEntry e;
  EXPECT_FALSE(pak.Find("a.txt", &e));
  EXPECT_TRUE(pak.Find("b.txt", &e));
  CMemPakFile junk;
  junk.Append("junk", 4);
  EXPECT_FALSE(pak.Open(&junk));
  EXPECT_FALSE(pak.Find("b.txt", &e));
}

}  // namespace
}  // namespace tessaril::archive
