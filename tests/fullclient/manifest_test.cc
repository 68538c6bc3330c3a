// The list file, the TAR header fields, the ".index" tail scan and the JSON
// manifest, without a network.
#include "fullclient/manifest.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/tar_fixture.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

using testing::Bytes;
using testing::kTarBlock;
using testing::SealTarHeader;
using testing::TarBuilder;
using testing::TarHeader;

// ---- list file ----

struct ListCase {
  // Label streamed after a failed expectation, so the failing row can be identified in the test
  // output.
  const char* what;
  std::string text;
  // The expected result; std::nullopt means the text holds no line that counts as a URL.
  std::optional<std::string> url;
};

// The expected rule: a leading BOM is dropped, lines end only at LF, each line is trimmed of
// space, tab, CR, VT and FF, blank lines and lines starting with "//" are skipped, and the last
// remaining line wins.
TEST(ArchiveUrlOfListFile, Table) {
  const ListCase cases[] = {
      {"one line", "http://h/a.tar", "http://h/a.tar"},
      {"one line with LF", "http://h/a.tar\n", "http://h/a.tar"},
      {"BOM, CRLF, comments, two URLs: the second, trimmed",
       "\xEF\xBB\xBF// published archives\r\n  http://h/old.tar \r\n\r\n// newer\r\n\thttp://h/new.tar  \r\n",
       "http://h/new.tar"},
      {"BOM alone before the URL", "\xEF\xBB\xBFhttp://h/a.tar", "http://h/a.tar"},
      {"a BOM is skipped only at the start", "x\n\xEF\xBB\xBFhttp://h/a.tar", "\xEF\xBB\xBFhttp://h/a.tar"},
      {"only comments and blanks", "// a\n\n   \n\t// b\r\n\v\f\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a BOM", "\xEF\xBB\xBF", std::nullopt},
      {"\"/x\" is not a comment", "http://h/a.tar\n/x\n", "/x"},
      {"a comment after the URL does not replace it", "http://h/a.tar\n// http://h/b.tar\n",
       "http://h/a.tar"},
      {"indented comment", "http://h/a.tar\n   // old\n", "http://h/a.tar"},
      {"trailing blank lines", "http://h/a.tar\n\n\r\n \t \n", "http://h/a.tar"},
      {"last line without line end", "http://h/a.tar\nhttp://h/b.tar", "http://h/b.tar"},
      {"CR alone does not end a line", "http://h/a.tar\rhttp://h/b.tar\n", "http://h/a.tar\rhttp://h/b.tar"},
      {"inner blanks stay", "  http://h/a b.tar  \n", "http://h/a b.tar"},
      {"all trimmed characters", " \t\r\v\fhttp://h/a.tar\f\v\r\t \n", "http://h/a.tar"},
  };
  // Each row is checked independently, and its label names the failing case.
  for (const ListCase& c : cases) {
    EXPECT_EQ(ArchiveUrlOfListFile(c.text), c.url) << c.what;
  }
}

// ---- TAR header fields ----

uint64_t Octal(std::string_view field) {
  // Reinterprets the view's bytes for the pointer-and-length API, so literals with embedded NULs
  // can be passed with their exact length.
  return TarOctal(reinterpret_cast<const uint8_t*>(field.data()), field.size());
}

// The expected parse: skip leading spaces only, then read octal digits until the first non-octal
// byte or the end of the field. No digits gives 0. For example "178" reads '1' and '7', stops at
// '8', and gives 017 (15).
TEST(TarOctal, Table) {
  struct Case {
    std::string_view field;
    uint64_t value;
  };
  const Case cases[] = {
      {std::string_view("0000644\0", 8), 0644},
      {std::string_view("00000001750\0", 12), 01750},
      {"777777777777", 0777777777777},  // the whole field, no terminator
      {"   12 ", 012},                  // leading blanks skipped
      {"12 34", 012},                   // a blank after digits ends it
      {std::string_view("12\0"
                        "34",
                        5),
       012},
      {"178", 017},  // '8' is not octal
      {"", 0},
      {"        ", 0},
      {"abc", 0},
      {"-1", 0},
      {std::string_view("\0"
                        "12",
                        3),
       0},
      {"\t12", 0},  // only blanks are skipped
  };
  // The failure message quotes the field, so the failing row is visible.
  for (const Case& c : cases) EXPECT_EQ(Octal(c.field), c.value) << "field \"" << c.field << "\"";
  // The length given is the field: nothing past it is read.
  EXPECT_EQ(TarOctal(reinterpret_cast<const uint8_t*>("1234"), 2), 012u);
}

// The size field is the 12 bytes at offset 124. TarHeader writes it in octal, and the first check
// reads back exactly what was written.
TEST(TarSize, OctalAndBaseTwoFiftySix) {
  std::vector<uint8_t> h = TarHeader("x", 0123456);
  EXPECT_EQ(TarSize(h.data()), 0123456u);

  // Base-256: byte 124 is 0x80, then 11 bytes big-endian.
  std::memset(h.data() + 124, 0, 12);
  h[124] = 0x80;
  // Field bytes 125..135 are the 11 big-endian bytes, so byte 131 is the fifth from the end and
  // worth 2^32, while byte 135 is the lowest.
  h[131] = 0x01;  // 2^32
  h[135] = 0x07;
  // 2^32 from byte 131 plus 7 from byte 135.
  EXPECT_EQ(TarSize(h.data()), (uint64_t{1} << 32) + 7);

  // Only the low 64 bits of the 88 count.
  std::memset(h.data() + 125, 0xAB, 3);
  // Bytes 125..127 sit above the low 8 bytes (128..135), so filling them with 0xAB leaves the
  // result unchanged.
  EXPECT_EQ(TarSize(h.data()), (uint64_t{1} << 32) + 7);
  std::memset(h.data() + 128, 0xFF, 8);
  // All eight low bytes at 0xFF give the largest uint64_t, whatever bytes 125..127 hold.
  EXPECT_EQ(TarSize(h.data()), std::numeric_limits<uint64_t>::max());

  // Another high byte is not the marker: read as octal, it is 0.
  h[124] = 0x81;
  // A field starting with 0x81 is neither the marker nor a space or digit, so the octal reading
  // stops at once and gives 0.
  EXPECT_EQ(TarSize(h.data()), 0u);
  h[124] = 0xFF;
  EXPECT_EQ(TarSize(h.data()), 0u);
}

// The expected sum covers all 512 header bytes, with the 8 checksum bytes at 148..155 each counted
// as a space (32). An all-zero header therefore sums to 8 × 32 = 256.
TEST(TarChecksum, SumWithTheFieldAsBlanks) {
  std::vector<uint8_t> h(kTarBlock, 0);
  EXPECT_EQ(TarChecksum(h.data()), 256u);
  // The field's own bytes never count.
  std::memset(h.data() + 148, 0xFF, 8);
  EXPECT_EQ(TarChecksum(h.data()), 256u);
  std::fill(h.begin(), h.end(), 0xFF);
  // 512 − 8 = 504 bytes count at 0xFF each, and the field adds its fixed 256.
  EXPECT_EQ(TarChecksum(h.data()), 504u * 0xFF + 256u);
  // Bytes on both sides of the field count, unsigned.
  std::fill(h.begin(), h.end(), 0);
  // Offsets 147 and 156 are the bytes just outside the field. 0x80 and 0xFE would be negative as
  // signed chars, so this also shows bytes are summed as unsigned.
  h[147] = 0x80;
  h[156] = 0x01;
  h[511] = 0xFE;
  EXPECT_EQ(TarChecksum(h.data()), 256u + 0x80 + 0x01 + 0xFE);
}

TEST(TarChecksum, AgreesWithTheWrittenField) {
  const std::vector<uint8_t> h = TarHeader(".index", 42, 0xDEADBEEF);
  // The fixture's written checksum field, read as octal, must equal the recomputed sum, so the
  // fixture and TarChecksum agree on the layout.
  EXPECT_EQ(TarOctal(h.data() + 148, 8), TarChecksum(h.data()));
}

// ---- tail scan ----

std::string_view AsText(const std::vector<uint8_t>& v) {
  // Views vector bytes as text so EXPECT_EQ prints readable strings on mismatch.
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Holds the scan result plus an owned copy of the found data, so checks stay valid after the tail
// vector is gone.
struct Scan {
  TailScan result;
  std::string data;
};

// Runs ScanTail and, on success, asserts the returned view points into the tail buffer itself
// rather than into some other storage.
Scan ScanOf(const std::vector<uint8_t>& tail, bool stop_at_bad_crc) {
  std::string_view data;
  const TailScan result = ScanTail(tail, stop_at_bad_crc, &data);
  if (result == TailScan::kFound) {
    // The view lies inside the tail.
    const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_GE(begin, tail.data());
    EXPECT_LE(begin + data.size(), tail.data() + tail.size());
  }
  // When nothing is found the view stays default-constructed, so the copied string is empty.
  return {result, std::string(data)};
}

// Some other member first, so the ".index" header is not at offset 0.
TarBuilder WithLeadingMember() {
  // Adding a member first puts the later ".index" header at a nonzero offset, which the scan
  // requires.
  TarBuilder tar;
  tar.Add("client/readme.txt", Bytes("hello"));
  return tar;
}

TEST(ScanTail, FindsTheIndexOfAnArchive) {
  TarBuilder tar = WithLeadingMember();
  tar.AddIndex("[1,2,3]");
  // With an intact header and matching CRC, both stop modes must give the same answer.
  for (bool stop : {false, true}) {
    const Scan s = ScanOf(tar.Finish(), stop);
    EXPECT_EQ(s.result, TailScan::kFound);
    EXPECT_EQ(s.data, "[1,2,3]");
  }
}

TEST(ScanTail, HeaderAtOffsetZeroIsNeverExamined) {
  TarBuilder tar;
  tar.AddIndex("[]");
  // The archive's only ".index" header sits at offset 0, which the scan skips.
  EXPECT_EQ(ScanOf(tar.Finish(), true).result, TailScan::kNotFound);
  // One block in front and it is found.
  std::vector<uint8_t> shifted(kTarBlock, 0);
  const std::vector<uint8_t> archive = tar.Finish();
  shifted.insert(shifted.end(), archive.begin(), archive.end());
  EXPECT_EQ(ScanOf(shifted, true).result, TailScan::kFound);
}

TEST(ScanTail, ShortTails) {
  EXPECT_EQ(ScanOf({}, true).result, TailScan::kNotFound);
  // 100 bytes is less than one header block, so there is no candidate at all.
  EXPECT_EQ(ScanOf(std::vector<uint8_t>(100, 0), true).result, TailScan::kNotFound);
  // 512 bytes: a header there would be at offset 0.
  EXPECT_EQ(ScanOf(TarHeader(".index", 0), true).result, TailScan::kNotFound);
  // 513 bytes: the one candidate is at offset 1, its empty data fits.
  std::vector<uint8_t> tail(1, 0);
  // A zero-size ".index" header; its data is empty, so it fits with no bytes after the header.
  const std::vector<uint8_t> h = TarHeader(".index", 0);
  tail.insert(tail.end(), h.begin(), h.end());
  const Scan s = ScanOf(tail, true);
  EXPECT_EQ(s.result, TailScan::kFound);
  EXPECT_EQ(s.data, "");
}

TEST(ScanTail, DataCrcZeroIsAccepted) {
  TarBuilder tar = WithLeadingMember();
  // The third argument is the stored data CRC; 0 here, yet the data is accepted whatever its bytes
  // are.
  tar.Add(".index", Bytes("[\"any bytes\"]"), 0);
  const Scan s = ScanOf(tar.Finish(), true);
  EXPECT_EQ(s.result, TailScan::kFound);
  EXPECT_EQ(s.data, "[\"any bytes\"]");
}

TEST(ScanTail, BadDataCrc) {
  const std::vector<uint8_t> data = Bytes("[]");
  // Flipping the lowest bit of the correct CRC guarantees a stored value that cannot match.
  const uint32_t wrong = Crc32(0, data.data(), data.size()) ^ 1;
  {
    // Alone: the last attempt reports it, an earlier one finds nothing.
    TarBuilder tar = WithLeadingMember();
    tar.Add(".index", data, wrong);
    EXPECT_EQ(ScanOf(tar.Finish(), true).result, TailScan::kCrcMismatch);
    // Without stopping, the bad candidate is passed over, and no other ".index" exists further
    // back.
    EXPECT_EQ(ScanOf(tar.Finish(), false).result, TailScan::kNotFound);
  }
  {
    // Behind a good one: without stopping the scan goes on to it.
    TarBuilder tar = WithLeadingMember();
    tar.AddIndex("[\"older\"]");
    tar.Add(".index", data, wrong);
    // Scanning runs from the end, so the bad newer entry is met first, and stopping reports it
    // before the good older one is reached.
    EXPECT_EQ(ScanOf(tar.Finish(), true).result, TailScan::kCrcMismatch);
    const Scan s = ScanOf(tar.Finish(), false);
    EXPECT_EQ(s.result, TailScan::kFound);
    EXPECT_EQ(s.data, "[\"older\"]");
  }
  {
    // The data is damaged, not the header: the header checksum still holds.
    TarBuilder tar = WithLeadingMember();
    // AddIndex returns the header offset. Data starts one block later, and +1 is the '1' inside
    // "[1]", so the data becomes "[2]" and no longer matches its CRC.
    const size_t at = tar.AddIndex("[1]");
    tar.bytes()[at + kTarBlock + 1] = '2';
    EXPECT_EQ(ScanOf(tar.Finish(), true).result, TailScan::kCrcMismatch);
  }
}

TEST(ScanTail, NearestIndexToTheEndWins) {
  TarBuilder tar = WithLeadingMember();
  // Two valid indexes separated by a 3000-byte member; only the one closest to the end should be
  // returned.
  tar.AddIndex("[\"first\"]");
  tar.Add("client/other.bin", testing::RandomBytes(3000, 7));
  tar.AddIndex("[\"second\"]");
  EXPECT_EQ(ScanOf(tar.Finish(), true).data, "[\"second\"]");
}

TEST(ScanTail, BaseTwoFiftySixSize) {
  const std::string json = "[\"base-256\"]";
  // The real CRC of the JSON is stored; the size is then rewritten in base-256 below.
  std::vector<uint8_t> h = TarHeader(".index", 0, Crc32(0, json.data(), json.size()));
  std::memset(h.data() + 124, 0, 12);
  // Marker byte, then the length goes in the lowest byte 135. The JSON is 12 bytes, so TarSize
  // reads 12.
  h[124] = 0x80;
  h[135] = static_cast<uint8_t>(json.size());
  // Editing the size changes the header sum, so the checksum field must be rewritten or the scan
  // would reject the header.
  SealTarHeader(h.data());
  TarBuilder tar = WithLeadingMember();
  // AddRaw appends the prepared header and data as they are, without rebuilding the header.
  tar.AddRaw(h, Bytes(json));
  const Scan s = ScanOf(tar.Finish(), true);
  EXPECT_EQ(s.result, TailScan::kFound);
  EXPECT_EQ(s.data, json);
}

// Each case puts a size on the newest ".index" header that overruns the tail, and expects the scan
// to fall back to the older valid index.
TEST(ScanTail, SizeRunningPastTheTailIsSkipped) {
  // A good ".index" earlier, then candidates whose data would not fit.
  struct Case {
    const char* what;
    uint64_t size;
    bool base256;
  };
  const Case cases[] = {
      {"one byte too many", 0, false},  // size set below from the room
      {"huge octal", 077777777777, false},
      {"2^64-1", std::numeric_limits<uint64_t>::max(), true},
      {"2^64-512", std::numeric_limits<uint64_t>::max() - 511, true},
  };
  for (const Case& c : cases) {
    TarBuilder tar = WithLeadingMember();
    tar.AddIndex("[\"older\"]");
    // The size before AddRaw is where the new header will start.
    const size_t at = tar.bytes().size();
    tar.AddRaw(TarHeader(".index", 0), {});
    std::vector<uint8_t> archive = tar.Finish();
    uint8_t* h = archive.data() + at;
    // Room is every byte after the new header up to the end of the finished archive, including
    // whatever Finish appended.
    const uint64_t room = archive.size() - at - kTarBlock;
    // A case size of 0 means one byte more than the room, the smallest overrun.
    const uint64_t size = c.size != 0 ? c.size : room + 1;
    if (c.base256) {
      std::memset(h + 124, 0, 12);
      h[124] = 0x80;
      // Writes the 64-bit size big-endian into bytes 128..135, with 125..127 zeroed by the memset.
      for (int i = 0; i < 8; ++i) h[128 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
    } else {
      testing::SetTarOctal(h + 124, 12, size);
    }
    SealTarHeader(h);
    // Confirms the size was encoded as intended before testing the scan, so a failure here points
    // at the setup.
    ASSERT_EQ(TarSize(h), size) << c.what;
    const Scan s = ScanOf(archive, true);
    EXPECT_EQ(s.result, TailScan::kFound) << c.what;
    EXPECT_EQ(s.data, "[\"older\"]") << c.what;

    // Exactly the room left is fine (CRC 0: the zero blocks are its data).
    testing::SetTarOctal(h + 124, 12, room);
    SealTarHeader(h);
    const Scan fits = ScanOf(archive, true);
    EXPECT_EQ(fits.result, TailScan::kFound) << c.what;
    EXPECT_EQ(fits.data.size(), room) << c.what;
  }
}

// The name field is 100 bytes and ends at the first NUL. A full 100 bytes with no NUL, as with the
// trailing spaces, does not equal ".index".
TEST(ScanTail, NameMustBeExactlyIndex) {
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {".index", true},
      {std::string(".index\0garbage", 14), true},  // the name ends at the NUL
      {".index" + std::string(94, ' '), false},    // 100 bytes, no NUL
      {".index" + std::string(94, '\0'), true},
      {".indexx", false},
      {".inde", false},
      {"./.index", false},
      {".INDEX", false},
      {"index", false},
      {"", false},
  };
  for (const Case& c : cases) {
    TarBuilder tar = WithLeadingMember();
    tar.Add(c.name, Bytes("[]"));
    // Each name is stored with valid data, so only the name decides between found and not found.
    EXPECT_EQ(ScanOf(tar.Finish(), true).result, c.found ? TailScan::kFound : TailScan::kNotFound)
        << "name \"" << c.name << "\"";
  }
}

TEST(ScanTail, HeaderChecksumMustHold) {
  TarBuilder tar = WithLeadingMember();
  tar.AddIndex("[\"older\"]");
  const size_t at = tar.AddIndex("[\"newer\"]");
  std::vector<uint8_t> archive = tar.Finish();
  // A byte of the header changed without re-sealing: skipped.
  archive[at + 200] ^= 0x10;
  EXPECT_EQ(ScanOf(archive, true).data, "[\"older\"]");
  archive[at + 200] ^= 0x10;
  EXPECT_EQ(ScanOf(archive, true).data, "[\"newer\"]");
  // A checksum field that does not parse reads 0, which never matches.
  std::memset(archive.data() + at + 148, 'x', 8);
  EXPECT_EQ(ScanOf(archive, true).data, "[\"older\"]");
}

TEST(ScanTail, StrideIsFromTheEnd) {
  // A tail cut at a length that is not a multiple of 512: the candidates
  // are the blocks at n-512, n-1024, ... whatever the header alignment.
  TarBuilder tar;
  tar.AddIndex("[\"x\"]");
  const std::vector<uint8_t> archive = tar.Finish();
  std::vector<uint8_t> tail(100 + archive.size(), 0);
  std::copy(archive.begin(), archive.end(), tail.begin() + 100);
  EXPECT_EQ(ScanOf(tail, true).result, TailScan::kFound);
  // Appending one byte moves every candidate to 101 modulo 512, missing the header.
  tail.resize(tail.size() + 1, 0);  // now misaligned by one byte
  EXPECT_EQ(ScanOf(tail, true).result, TailScan::kNotFound);
}

// ---- JSON manifest ----

std::string Message(simdjson::error_code code) { return simdjson::error_message(code); }

TEST(ParseManifestJson, ReadsEveryField) {
  const std::string json = R"([
    {"filePath": "Corvane\\LuaFiles514\\Local\\Local.lua", "fileSize": 1234, "writeTime": 1700000000,
     "offset": 512, "checksum": 4294967295, "extra": [1, {"x": null}]},
    {"filePath": "data/big.dpf", "fileSize": 18446744073709551615, "writeTime": 0, "offset": 9000,
     "checksum": 0, "chunkSize": 1048576, "chunkChecksum": [1, 4294967295, 0]},
    {"filePath": "caf\u00e9/\u00fc.txt", "fileSize": 0, "writeTime": 1, "offset": 2, "checksum": 3,
     "chunkSize": 77},
    {"chunkChecksum": [], "chunkSize": 4, "checksum": 5, "offset": 6, "writeTime": 7, "fileSize": 8,
     "filePath": "a..b/...\\.x"}
  ])";
  // A stale entry before the call shows the result replaces the vector's contents rather than
  // appending.
  std::vector<ManifestEntry> entries = {ManifestEntry{"stale", 1, 1, 1, 1, 1, {1}}};
  std::string error;
  ASSERT_TRUE(ParseManifestJson(json, &entries, &error)) << error;
  // Field order follows the aggregate: filePath, fileSize, writeTime, offset, checksum, chunkSize,
  // chunkChecksum.
  const std::vector<ManifestEntry> expected = {
      {"Corvane\\LuaFiles514\\Local\\Local.lua", 1234, 1700000000, 512, 0xFFFFFFFF, 0, {}},
      {"data/big.dpf", std::numeric_limits<uint64_t>::max(), 0, 9000, 0, 1048576, {1, 0xFFFFFFFF, 0}},
      // "chunkSize" without "chunkChecksum" is not read.
      {"caf\xC3\xA9/\xC3\xBC.txt", 0, 1, 2, 3, 0, {}},
      {"a..b/...\\.x", 8, 7, 6, 5, 4, {}},
  };
  EXPECT_EQ(entries, expected);
}

TEST(ParseManifestJson, EmptyArrayEmptiesTheEntries) {
  std::vector<ManifestEntry> entries = {ManifestEntry{"stale", 1, 1, 1, 1, 0, {}}};
  std::string error;
  ASSERT_TRUE(ParseManifestJson(" [ ] ", &entries, &error)) << error;
  EXPECT_TRUE(entries.empty());
}

// One element with "filePath" and the numbers, plus `more` members.
std::string Element(std::string_view more = "", std::string_view path = "\"a/b\"") {
  // Builds a valid element, so a test can vary one thing: an extra member or the raw JSON text of
  // filePath.
  std::string e = "{\"filePath\": " + std::string(path) +
                  ", \"fileSize\": 1, \"writeTime\": 2, \"offset\": 3, \"checksum\": 4";
  if (!more.empty()) e += ", " + std::string(more);
  return e + "}";
}

// On library failures the error text is simdjson's own message for the code, so each row names the
// expected code.
TEST(ParseManifestJson, LibraryErrors) {
  struct Case {
    const char* what;
    std::string json;
    simdjson::error_code code;
  };
  // Holds every required member except fileSize.
  const std::string number_members = R"("filePath": "a", "writeTime": 2, "offset": 3, "checksum": 4)";
  const Case cases[] = {
      {"root is an object", "{\"filePath\": \"a\"}", simdjson::INCORRECT_TYPE},
      {"root is a number", "42", simdjson::INCORRECT_TYPE},
      {"root is a string", "\"[]\"", simdjson::INCORRECT_TYPE},
      {"element is not an object", "[" + Element() + ", 1]", simdjson::INCORRECT_TYPE},
      {"element is an array", "[[]]", simdjson::INCORRECT_TYPE},
      {"no filePath", R"([{"fileSize": 1, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::NO_SUCH_FIELD},
      {"no fileSize", "[{" + number_members + "}]", simdjson::NO_SUCH_FIELD},
      {"no writeTime", R"([{"filePath": "a", "fileSize": 1, "offset": 3, "checksum": 4}])",
       simdjson::NO_SUCH_FIELD},
      {"no offset", R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "checksum": 4}])",
       simdjson::NO_SUCH_FIELD},
      {"no checksum", R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "offset": 3}])",
       simdjson::NO_SUCH_FIELD},
      {"key of another case",
       R"([{"FilePath": "a", "fileSize": 1, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::NO_SUCH_FIELD},
      {"filePath a number", "[" + Element("", "7") + "]", simdjson::INCORRECT_TYPE},
      {"filePath null", "[" + Element("", "null") + "]", simdjson::INCORRECT_TYPE},
      {"fileSize a string",
       R"([{"filePath": "a", "fileSize": "1", "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::INCORRECT_TYPE},
      {"fileSize a fraction",
       R"([{"filePath": "a", "fileSize": 1.5, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::INCORRECT_TYPE},
      {"fileSize with exponent",
       R"([{"filePath": "a", "fileSize": 1e3, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::INCORRECT_TYPE},
      {"fileSize true",
       R"([{"filePath": "a", "fileSize": true, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::INCORRECT_TYPE},
      {"fileSize negative",
       R"([{"filePath": "a", "fileSize": -1, "writeTime": 2, "offset": 3, "checksum": 4}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"writeTime negative",
       R"([{"filePath": "a", "fileSize": 1, "writeTime": -2, "offset": 3, "checksum": 4}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"offset negative",
       R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "offset": -3, "checksum": 4}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"checksum negative",
       R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "offset": 3, "checksum": -4}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"checksum 2^32",
       R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "offset": 3, "checksum": 4294967296}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"checksum 2^63", R"([{"filePath": "a", "fileSize": 1, "writeTime": 2, "offset": 3,
                            "checksum": 9223372036854775808}])",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"chunkChecksum without chunkSize", "[" + Element("\"chunkChecksum\": [1]") + "]",
       simdjson::NO_SUCH_FIELD},
      {"empty chunkChecksum without chunkSize", "[" + Element("\"chunkChecksum\": []") + "]",
       simdjson::NO_SUCH_FIELD},
      {"chunkChecksum null", "[" + Element("\"chunkChecksum\": null, \"chunkSize\": 4") + "]",
       simdjson::INCORRECT_TYPE},
      {"chunkChecksum a number", "[" + Element("\"chunkChecksum\": 1, \"chunkSize\": 4") + "]",
       simdjson::INCORRECT_TYPE},
      {"chunkChecksum element 2^32",
       "[" + Element("\"chunkChecksum\": [1, 4294967296], \"chunkSize\": 4") + "]",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"chunkChecksum element negative", "[" + Element("\"chunkChecksum\": [-1], \"chunkSize\": 4") + "]",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"chunkChecksum element a string", "[" + Element("\"chunkChecksum\": [\"1\"], \"chunkSize\": 4") + "]",
       simdjson::INCORRECT_TYPE},
      {"chunkSize 2^32", "[" + Element("\"chunkChecksum\": [1], \"chunkSize\": 4294967296") + "]",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"chunkSize negative", "[" + Element("\"chunkChecksum\": [1], \"chunkSize\": -4") + "]",
       simdjson::NUMBER_OUT_OF_RANGE},
      {"chunkSize a fraction", "[" + Element("\"chunkChecksum\": [1], \"chunkSize\": 0.5") + "]",
       simdjson::INCORRECT_TYPE},
      {"chunkSize a string beside chunkChecksum",
       "[" + Element("\"chunkSize\": \"x\", \"chunkChecksum\": {}") + "]", simdjson::INCORRECT_TYPE},
  };
  // A fresh vector and error string per row keep the rows independent.
  for (const Case& c : cases) {
    std::vector<ManifestEntry> entries;
    std::string error;
    EXPECT_FALSE(ParseManifestJson(c.json, &entries, &error)) << c.what;
    EXPECT_EQ(error, Message(c.code)) << c.what;
  }
}

TEST(ParseManifestJson, RootObjectGivesTheLibrarysWording) {
  std::vector<ManifestEntry> entries;
  std::string error;
  // An object root yields INCORRECT_TYPE, whose library text is the exact sentence below.
  EXPECT_FALSE(ParseManifestJson("{}", &entries, &error));
  EXPECT_EQ(error, "The JSON element does not have the requested type.");
}

TEST(ParseManifestJson, SyntaxErrors) {
  // Malformed input: truncation, trailing commas, missing separators, two roots, invalid UTF-8, an
  // integer above 2^64 − 1, and trailing bytes after the root.
  const std::string cases[] = {
      "",
      "[",
      "[" + Element(),
      "[" + Element() + ",]",
      "[{\"filePath\": \"a\",}]",
      "[1 2]",
      "[] []",
      "[\"\xC3\"]",  // not UTF-8
      "[18446744073709551616]",
      "\xEF\xBB\xBF[]x",
  };
  for (const std::string& json : cases) {
    std::vector<ManifestEntry> entries;
    std::string error;
    // Each case must fail with some error text and leave no entries behind.
    EXPECT_FALSE(ParseManifestJson(json, &entries, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
    EXPECT_TRUE(entries.empty()) << json;
  }
}

TEST(ParseManifestJson, PathsLeavingTheFolderAreRefused) {
  // Refused are absolute paths with either slash, UNC paths, a drive letter with a colon, and any
  // path with a ".." component under either separator.
  const std::string refused[] = {
      "/etc/passwd",
      "\\Windows\\system.ini",
      "\\\\server\\share\\x",
      "C:\\x",
      "c:x",
      "z:/x",
      "..",
      "../x",
      "..\\x",
      "a/../../x",
      "a\\..\\..\\x",
      "a/..",
      "a\\..",
      "a/b/../c",  // stays inside, but a ".." component is refused all the same
      "a//..//b",
  };
  for (const std::string& path : refused) {
    std::vector<ManifestEntry> entries;
    std::string error;
    // A good element comes first, so the test also covers what stays in the output after a later
    // element is refused.
    const std::string json = "[" + Element() + ", " + Element("", "\"" + std::string(path) + "\"") + "]";
    // JSON escapes for the backslashes.
    std::string escaped;
    // Doubles each backslash so the JSON text decodes back to the original path.
    for (char c : json) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    EXPECT_FALSE(ParseManifestJson(escaped, &entries, &error)) << path;
    // The error ends with the decoded path exactly as it was given.
    EXPECT_EQ(error, "path leaves the client folder: " + path);
    // The caller stops; what came before may stay, the bad one never does.
    for (const ManifestEntry& e : entries) EXPECT_EQ(e.filePath, "a/b");
  }
}

TEST(ParseManifestJson, EmptyAndNulPathsAreRefused) {
  std::vector<ManifestEntry> entries;
  std::string error;
  // An empty string is refused with its own message, before any component checks.
  EXPECT_FALSE(ParseManifestJson("[" + Element("", "\"\"") + "]", &entries, &error));
  EXPECT_EQ(error, "empty file path");
  // Where the system reads the path, it ends at the NUL: "..".
  EXPECT_FALSE(ParseManifestJson("[" + Element("", "\"..\\u0000/x\"") + "]", &entries, &error));
  EXPECT_EQ(error, "path holds a NUL byte: ..");
  // Neither refused element is kept in the output.
  EXPECT_TRUE(entries.empty());
}

TEST(ParseManifestJson, PathsThatStayInsideAreKept) {
  // Kept are dot runs that are not exactly "..", "." components, trailing slashes, and colons that
  // do not follow a single leading letter, such as "1:x" or ":x".
  const std::string kept[] = {"a",       "...", "a..b", "..a",   "a..",
                              "x/..a/b", ".x",  "./x",  "a/./b", "dir\\file",
                              "ab:c",    "1:x", ":x",   "a/b/",  "Corvane\\LuaFiles514\\Common\\Common.lub"};
  for (const std::string& path : kept) {
    std::string quoted;
    // Same backslash doubling as above, so the decoded path equals the original.
    for (char c : path) {
      if (c == '\\') quoted += '\\';
      quoted += c;
    }
    std::vector<ManifestEntry> entries;
    std::string error;
    ASSERT_TRUE(ParseManifestJson("[" + Element("", "\"" + quoted + "\"") + "]", &entries, &error))
        << path << ": " << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filePath, path);
  }
}

// Builds an archive, finds its index with ScanTail, parses it, and uses the entry's offset and
// size to locate the member's bytes.
TEST(ParseManifestJson, TailFromTheScanParses) {
  // End to end without the network: archive -> tail -> entries.
  TarBuilder tar;
  const std::vector<uint8_t> file = testing::RandomBytes(1500, 3);
  // Add returns the member's header offset, which the manifest stores as "offset". The data starts
  // one block later.
  const size_t at = tar.Add("client/data.bin", file);
  const std::string json =
      "[{\"filePath\": \"client/data.bin\", \"fileSize\": 1500, \"writeTime\": 9, \"offset\": " +
      std::to_string(at) + ", \"checksum\": " + std::to_string(Crc32(0, file.data(), 1500)) + "}]";
  tar.AddIndex(json);
  std::string_view data;
  const std::vector<uint8_t> archive = tar.Finish();
  ASSERT_EQ(ScanTail(archive, true, &data), TailScan::kFound);
  std::vector<ManifestEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseManifestJson(data, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  const ManifestEntry& e = entries[0];
  // The slice from offset + 512 spanning fileSize bytes must equal the original file, which ties
  // the parsed offset to the header position.
  EXPECT_EQ(AsText(std::vector<uint8_t>(archive.begin() + e.offset + kTarBlock,
                                        archive.begin() + e.offset + kTarBlock + e.fileSize)),
            AsText(file));
}

}  // namespace
}  // namespace tessaril::fullclient
