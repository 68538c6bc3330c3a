/*
 * Tests the pak tool's inspection helpers directly, without running the program. FreeBytes is
 * checked against the archive updater's free map, InflateExact against its exact-size rules and
 * reason texts, and ReadContent with CheckArchive over every cipher and storage form. Archives
 * come from PakWriter or from craft::Archive, whose tables can state offsets and sizes no writer
 * would produce. Each failing case fixes the start of the reason text the helpers report.
 */
#include "pak/pak_inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/pak_update.h"
#include "pak/pak_writer.h"
#include "pak_craft.h"
#include "support/test_util.h"

namespace tessaril::tools {
namespace {

namespace tt = tessaril::testing;
using archive::PakEntry;

// Compressed bytes of a short string, used as the data of hand-made records flagged compressed.
std::vector<uint8_t> Z(std::string_view s) { return Deflate(tt::Bytes(s), 6); }

// Free bytes as the tool counts them and as the updater's map counts them
// must agree on every archive.
struct FreeCase {
  std::string label;
  std::vector<uint8_t> image;
};

// Each case is a complete archive image. The tool's count and the updater's count must agree
// whatever the layout, the header form or what lies around the table.
std::vector<FreeCase> FreeCases() {
  std::vector<FreeCase> cases;
  {
    // Two entries with a 100-byte gap between them and 7 bytes after the table.
    const std::vector<uint8_t> a = Z("first entry");
    const std::vector<uint8_t> b = Z("second entry");
    std::vector<uint8_t> data = a;
    data.resize(a.size() + 100, 0);
    data.insert(data.end(), b.begin(), b.end());
    // Record fields are name, offset, stored, compressed, real and flags, and flag 1 marks
    // compressed data. The offset of b.txt skips a's data plus the 100 zero bytes. The final 7
    // places 7 bytes after the table.
    cases.push_back({"gaps", craft::Archive(data,
                                            {{"a.txt", 0, uint32_t(a.size()), uint32_t(a.size()), 11, 1},
                                             {"b.txt", a.size() + 100, uint32_t(b.size()), uint32_t(b.size()), 12, 1},
                                             // Folder markers hold no data wherever they point.
                                             {"folder", 3, 50, 50, 0, 0}},
                                            7)});
  }
  {
    PakWriterOptions o;
    o.layout = 2;
    o.version = 0x201;
    o.extra = tt::Bytes("0123456789");
    PakWriter w(o);
    w.Add("a.txt", "alpha");
    w.Add("b.txt", tt::RandomBytes(3000, 1));
    std::vector<uint8_t> image = w.Build();
    image.insert(image.end(), 33, 0);  // bytes after the table
    cases.push_back({"layout 2 with an extra block in front of the table", image});
  }
  {
    PakWriterOptions o;
    o.layout = 1;
    o.legacy_header = true;
    PakWriter w(o);
    w.Add("a.gat", tt::RandomBytes(500, 2, true));
    w.Add("b.txt", "bravo");
    cases.push_back({"layout 1, the table runs to the end", w.Build()});
  }
  {
    // Entries that share one extent (the extents collapse in the map).
    const std::vector<uint8_t> a = Z("shared");
    cases.push_back({"shared extent", craft::Archive(a, {{"a.txt", 0, uint32_t(a.size()), uint32_t(a.size()), 6, 1},
                                                         {"b.txt", 0, uint32_t(a.size()), uint32_t(a.size()), 6, 1}})});
  }
  return cases;
}

TEST(FreeBytesTest, AgreesWithTheUpdatersFreeMap) {
  tt::TempDir dir;
  for (const FreeCase& c : FreeCases()) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "a.pak";
    tt::WriteFile(path, c.image);

    uint64_t tool_free = 0;
    {
      archive::CReadPakFile file;
      ASSERT_TRUE(file.Open(path));
      CDataPakInspect pak;
      // FailureReason is printed only when Open refuses the archive.
      ASSERT_TRUE(pak.Open(&file)) << pak.FailureReason();
      // The file size bounds the last gap, so bytes after the table count as free.
      tool_free = FreeBytes(pak.UsedExtents(), file.GetSize());
    }
    archive::CDataPakUpdate up;
    ASSERT_TRUE(up.Open(path)) << up.LastError();
    // The free map is built explicitly before its total is read.
    up.BuildFreeMap();
    EXPECT_EQ(tool_free, up.FreeTotal());
  }
}

CDataPakInspect::Extent X(uint64_t position, uint64_t length) {
  CDataPakInspect::Extent x;
  x.position = position;
  x.length = length;
  return x;
}

TEST(FreeBytesTest, CountsGapsAndTail) {
  // Extents 0..46, 46..50 and 100..110 in a 200-byte file leave the gap 50..100 (50 bytes) and the
  // tail 110..200 (90 bytes) free. The expected 140 holds even though the extents are given out of
  // order.
  EXPECT_EQ(FreeBytes({X(0, 46), X(100, 10), X(46, 4)}, 200), (100 - 50) + (200 - 110));
  // 46..146 contains 50..60 entirely, so the nested extent adds nothing and no byte is free.
  EXPECT_EQ(FreeBytes({X(0, 46), X(46, 100), X(50, 10)}, 146), 0u);  // nested extent
  // The file is 46 bytes, yet the gap 46..60 up to the empty extent's position counts as 14 free
  // bytes. The empty extent itself marks no byte as used.
  EXPECT_EQ(FreeBytes({X(0, 46), X(60, 0)}, 46), 14u);               // empty extent past the end
}

struct InflateCase {
  std::string label;
  std::vector<uint8_t> stream;
  uint32_t real_size;
  bool ok;
  std::string why;  // start of the reason
};

// 200000 bytes give a stream long enough for the middle byte flip to land inside compressed data.
// Flipping the last byte changes the Adler-32 check value that ends a zlib stream.
TEST(InflateExactTest, DeliversExactlyTheRealSize) {
  const std::vector<uint8_t> content = tt::RandomBytes(200000, 7, true);
  const std::vector<uint8_t> packed = Deflate(content, 6);
  std::vector<uint8_t> damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  std::vector<uint8_t> bad_check = packed;
  bad_check.back() ^= 1;
  // The first half of the stream, which holds data that stops before the stream's end.
  const std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));

  // A real size one too large yields all 200000 bytes and a shortfall message. One too small fails
  // as soon as output would pass it, and the sink never receives more than the real size.
  const InflateCase cases[] = {
      {"exact", packed, uint32_t(content.size()), true, ""},
      {"empty content", Deflate({}, 6), 0, true, ""},
      {"real size too large", packed, uint32_t(content.size() + 1), false, "inflates to 200000 bytes instead of"},
      {"real size too small", packed, uint32_t(content.size() - 1), false, "inflates to more than"},
      {"cut stream", cut, uint32_t(content.size()), false, "compressed data ends early"},
      {"damaged stream", damaged, uint32_t(content.size()), false, "compressed data is damaged"},
      {"wrong check value", bad_check, uint32_t(content.size()), false, "compressed data is damaged"},
      {"not zlib", tt::Bytes("plain text"), 10, false, "compressed data is damaged"},
      {"nothing", {}, 5, false, "compressed data ends early"},
  };
  for (const InflateCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> out;
    std::string why;
    const bool ok = InflateExact(
        c.stream, c.real_size,
        [&](const uint8_t* p, size_t n) {
          out.insert(out.end(), p, p + n);
          return true;
        },
        &why);
    EXPECT_EQ(ok, c.ok) << why;
    EXPECT_TRUE(why.starts_with(c.why)) << why;
    EXPECT_LE(out.size(), c.real_size) << "never more than the real size reaches the sink";
    if (c.ok) {
      EXPECT_EQ(out.size(), c.real_size);
    }
  }
}

TEST(InflateExactTest, StopsWhenTheSinkRefuses) {
  const std::vector<uint8_t> content = tt::RandomBytes(300000, 8);
  std::string why;
  int calls = 0;
  // The sink accepts only its first call. The test expects the second delivery of the 300000
  // random bytes to be refused, leaving calls at 2 and the storing error as the reason.
  EXPECT_FALSE(InflateExact(Deflate(content, 6), uint32_t(content.size()),
                            [&](const uint8_t*, size_t) { return ++calls < 2; }, &why));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(why, "cannot store the content");
}

TEST(ReadContentTest, EveryEntryKindYieldsItsContent) {
  const std::vector<uint8_t> content = tt::RandomBytes(5000, 9, true);
  // Three cipher modes, each stored or compressed, give six archives. Each holds the same content
  // once as a normal entry and once as an opaque entry.
  for (EntryCipher cipher : {EntryCipher::kNone, EntryCipher::kMixed, EntryCipher::kHead}) {
    for (bool store : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cipher " << int(cipher) << " store " << store);
      PakWriterOptions o;
      o.cipher = cipher;
      o.store = store;
      PakWriter w(o);
      w.Add("a.dat", content);
      w.Add("opaque.dat", content, /*opaque=*/true);
      tt::TempDir dir;
      tt::WriteFile(dir / "a.pak", w.Build());
      archive::CReadPakFile file;
      ASSERT_TRUE(file.Open(dir / "a.pak"));
      CDataPakInspect pak;
      ASSERT_TRUE(pak.Open(&file));
      for (const char* name : {"a.dat", "opaque.dat"}) {
        PakEntry e;
        ASSERT_TRUE(pak.Find(name, &e));
        std::vector<uint8_t> out;
        std::string why;
        ASSERT_TRUE(ReadContent(pak, e, &out, &why)) << name << ": " << why;
        EXPECT_EQ(out, content) << name;
      }
      // The same reader must also pass the whole-archive check and count both entries as files.
      const CheckResult r = CheckArchive(pak);
      EXPECT_TRUE(r.ok) << r.fault;
      EXPECT_EQ(r.files, 2u);
    }
  }
}

TEST(ReadContentTest, StoredEntryShorterThanItsRealSizeFails) {
  const std::vector<uint8_t> data = tt::Bytes("abc");
  tt::TempDir dir;
  // Stored and compressed sizes are 3, but the real size is 5 and the flags are 0, meaning plain
  // stored data. The 3 bytes cannot supply the 5 the record claims.
  tt::WriteFile(dir / "a.pak", craft::Archive(data, {{"a.txt", 0, 3, 3, 5, 0}}));
  archive::CReadPakFile file;
  ASSERT_TRUE(file.Open(dir / "a.pak"));
  CDataPakInspect pak;
  ASSERT_TRUE(pak.Open(&file));
  PakEntry e;
  ASSERT_TRUE(pak.Find("a.txt", &e));
  std::vector<uint8_t> out;
  std::string why;
  EXPECT_FALSE(ReadContent(pak, e, &out, &why));
  EXPECT_EQ(why, "holds 3 bytes, fewer than its real size of 5");
}

}  // namespace
}  // namespace tessaril::tools
