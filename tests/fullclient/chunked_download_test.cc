// The resumable chunked download: chunk bounds, the resume trailer, the
// resume figures, downloads from a real nginx (fresh, resumed, retried,
// failed) and crashes at every step of a download.
#include "fullclient/chunked_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fullclient/full_downloader.h"
#include "fullclient/http.h"
#include "fullclient/tar_fixture.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "support/mem_file_system.h"
#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

namespace fs = std::filesystem;
using testing::MemFileSystem;
using testing::NginxServer;
using testing::RandomBytes;
using testing::RawHttpServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2^32. It builds archive offsets and chunk bounds that do not fit in 32 bits, so a product or sum
// done in 32 bits would wrap and miss the expected job.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// ---- chunk bounds ----

struct JobsCase {
  // Names the case in failure messages.
  const char* what;
  // The entry's archive offset. The expected bounds put chunk 0 at offset + 512, so the chunk data
  // starts 512 bytes past it.
  uint64_t offset;
  uint64_t file_size;
  // Bytes per chunk. The last chunk takes whatever is left of file_size.
  uint32_t chunk_size;
  // How many chunk checksums the entry carries. The test fills them as 100, 101, ….
  size_t chunks;
  // The first chunk index asked for, as from a resume point.
  uint32_t from;
  std::vector<ChunkJob> jobs;  // crc of chunk i is 100 + i
};

// Field-wise equality, so a whole expected job can be compared in the table loop.
bool operator==(const ChunkJob& a, const ChunkJob& b) {
  return a.index == b.index && a.crc == b.crc && a.first == b.first && a.last == b.last;
}

TEST(ChunkJobsOf, Table) {
  // Each expected job is {index, crc, first, last}, with last inclusive. In the first row, offset
  // 1024 puts chunk 0 at 1024 + 512 = 1536..1539 and chunk 1 at 1540..1543. The 10-byte file
  // leaves chunk 2 only bytes 8 and 9, so it spans 1544..1545.
  const JobsCase cases[] = {
      {"last chunk shorter", 1024, 10, 4, 3, 0, {{0, 100, 1536, 1539}, {1, 101, 1540, 1543}, {2, 102, 1544, 1545}}},
      {"size a multiple of the chunk size", 0, 8, 4, 2, 0, {{0, 100, 512, 515}, {1, 101, 516, 519}}},
      {"from a resume point", 1024, 10, 4, 3, 2, {{2, 102, 1544, 1545}}},
      {"from the end: nothing", 1024, 10, 4, 3, 3, {}},
      {"from beyond the end: nothing", 1024, 10, 4, 3, 7, {}},
      {"chunk size larger than the file", 2048, 10, 1000, 1, 0, {{0, 100, 2560, 2569}}},
      {"offset above 4 GiB", 5 * k4GiB, 6, 4, 2, 0,
       {{0, 100, 5 * k4GiB + 512, 5 * k4GiB + 515}, {1, 101, 5 * k4GiB + 516, 5 * k4GiB + 517}}},
      // index x chunkSize needs 64 bits: a 32-bit product would wrap to 0.
      {"chunk start beyond 4 GiB", 0, 3 * (k4GiB / 2) - 1, 1u << 31, 3, 1,
       {{1, 101, 512 + k4GiB / 2, 512 + k4GiB - 1}, {2, 102, 512 + k4GiB, 512 + 3 * (k4GiB / 2) - 2}}},
      {"largest chunk size", 0, 2 * uint64_t{0xFFFFFFFF}, 0xFFFFFFFF, 2, 1,
       {{1, 101, 512 + uint64_t{0xFFFFFFFF}, 512 + 2 * uint64_t{0xFFFFFFFF} - 1}}},
  };
  for (const JobsCase& c : cases) {
    ManifestEntry e;
    e.offset = c.offset;
    e.fileSize = c.file_size;
    e.chunkSize = c.chunk_size;
    // The checksum list decides how many chunks exist. The "from beyond the end" row asks for
    // index 7 of 3 and must get nothing rather than reading past the list.
    for (size_t i = 0; i < c.chunks; ++i) e.chunkChecksum.push_back(static_cast<uint32_t>(100 + i));
    const std::vector<ChunkJob> jobs = ChunkJobsOf(e, c.from);
    // ASSERT ends the test at the first wrong job count, so the element loop below never indexes
    // past either vector.
    ASSERT_EQ(jobs.size(), c.jobs.size()) << c.what;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // ChunkJob has no printer here, so the fields are streamed by hand on a mismatch.
      EXPECT_TRUE(jobs[i] == c.jobs[i]) << c.what << ", job " << i << ": index " << jobs[i].index << " crc "
                                        << jobs[i].crc << " " << jobs[i].first << "-" << jobs[i].last;
    }
  }
}

// ---- resume trailer ----

const std::string kUrl = "http://files.example/Client/Full.tar";

TEST(Trailer, Layout) {
  // 0x01020304 makes each byte of the completed count distinct, so its byte order shows in the
  // layout.
  const std::vector<uint8_t> t = MakeTrailer(0x01020304, kUrl);
  ASSERT_EQ(t.size(), kTrailerSize);
  // Bytes 0..3 hold the magic.
  EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "TSDL");
  // Bytes 4..7 are version 1 and bytes 8..11 the completed count, both little-endian: 0x01020304
  // is stored as 4, 3, 2, 1.
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.begin() + 12), (std::vector<uint8_t>{1, 0, 0, 0, 4, 3, 2, 1}));
  // Bytes 12..63 are reserved and written as zero.
  for (size_t i = 12; i < 64; ++i) EXPECT_EQ(t[i], 0) << "reserved byte " << i;
  // The URL is stored from byte 64 with no length prefix.
  EXPECT_EQ(std::string(t.begin() + 64, t.begin() + 64 + kUrl.size()), kUrl);
  // Everything after the URL is zero, including the NUL that ends it.
  for (size_t i = 64 + kUrl.size(); i < kTrailerSize; ++i) EXPECT_EQ(t[i], 0) << "byte " << i;
}

struct TrailerCase {
  const char* what;
  std::vector<uint8_t> trailer;
  std::string url;
  // std::nullopt means ReadTrailer must reject the trailer for this URL; a value is the completed
  // count it must return.
  std::optional<uint32_t> completed;
};

// Takes t by value and returns the patched copy, so one good trailer can seed many cases. The
// caller must keep at + bytes.size() within t.
std::vector<uint8_t> Patched(std::vector<uint8_t> t, size_t at, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), t.begin() + static_cast<std::ptrdiff_t>(at));
  return t;
}

TEST(Trailer, Validation) {
  const std::vector<uint8_t> good = MakeTrailer(7, kUrl);
  std::string upper = kUrl;
  // Upper-cases only the ASCII letters; casting to unsigned char keeps std::toupper defined for
  // every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<uint8_t> no_nul = good;
  // Fills the whole URL field, bytes 64..191, so no NUL ends it.
  std::fill(no_nul.begin() + 64, no_nul.begin() + 192, 'a');
  // The field holds at most 127 URL bytes plus the NUL; url128 fills it with no room for one.
  const std::string url127(127, 'u');
  const std::string url128(128, 'u');

  // ReadTrailer folds ASCII letter case in the URL but otherwise compares bytes exactly. It
  // rejects any change to magic or version, and it ignores the reserved bytes and anything after
  // the URL's NUL. Version 1 stored big-endian (bytes 0,0,0,1) is not version 1.
  const TrailerCase cases[] = {
      {"valid", good, kUrl, 7},
      {"completed 0", MakeTrailer(0, kUrl), kUrl, 0},
      {"largest count", MakeTrailer(0xFFFFFFFF, kUrl), kUrl, 0xFFFFFFFF},
      {"magic in lower case", Patched(good, 0, {'t', 's', 'd', 'l'}), kUrl, std::nullopt},
      {"magic off by one byte", Patched(good, 3, {'M'}), kUrl, std::nullopt},
      {"version 0", Patched(good, 4, {0}), kUrl, std::nullopt},
      {"version 2", Patched(good, 4, {2}), kUrl, std::nullopt},
      {"version 1 in the high byte", Patched(good, 4, {0, 0, 0, 1}), kUrl, std::nullopt},
      {"url differing in case", good, upper, 7},
      {"other url", good, "http://files.example/Client/Other.tar", std::nullopt},
      {"url one byte longer", good, kUrl + "x", std::nullopt},
      {"url one byte shorter", good, kUrl.substr(0, kUrl.size() - 1), std::nullopt},
      {"empty url against a stored one", good, "", std::nullopt},
      {"bytes after the NUL are ignored", Patched(good, 64 + kUrl.size() + 1, {'z', 'z'}), kUrl, 7},
      {"reserved bytes are ignored", Patched(Patched(good, 12, {9}), 200, {9}), kUrl, 7},
      {"no NUL in the url field", no_nul, std::string(128, 'a'), std::nullopt},
      {"no NUL, the field's first 127 bytes asked", no_nul, std::string(127, 'a'), std::nullopt},
      {"127-byte url", MakeTrailer(3, url127), url127, 3},
      {"128-byte url is never matched", MakeTrailer(3, url128), url128, std::nullopt},
      {"128-byte url: its prefix is not matched either", MakeTrailer(3, url128), url127, std::nullopt},
      {"non-ASCII bytes compare exactly", MakeTrailer(1, "http://h/\xC3\xA4.tar"), "http://h/\xC3\x84.tar",
       std::nullopt},
      {"a URL with a NUL inside never matches", MakeTrailer(1, std::string("http://h/a\0b", 12)),
       std::string("http://h/a\0b", 12), std::nullopt},
  };
  for (const TrailerCase& c : cases) {
    // ReadTrailer gets only a pointer, so each case must supply a full trailer before it is read.
    ASSERT_EQ(c.trailer.size(), kTrailerSize) << c.what;
    EXPECT_EQ(ReadTrailer(c.trailer.data(), c.url), c.completed) << c.what;
  }
}

TEST(Trailer, UrlTooLongForTheFieldLeavesItEmpty) {
  // 200 bytes cannot fit the 127-byte limit, so MakeTrailer writes no URL at all. The field stays
  // empty and matches no real archive URL, which is why such downloads restart instead of
  // resuming.
  const std::vector<uint8_t> t = MakeTrailer(3, std::string(200, 'u'));
  ASSERT_EQ(t.size(), kTrailerSize);
  for (size_t i = 64; i < kTrailerSize; ++i) EXPECT_EQ(t[i], 0) << "byte " << i;
}

// ---- the downloader on disk ----

// A client file inside a TAR archive, with its manifest record.
struct ArchivedFile {
  // The whole TAR image served as Client.tar.
  std::vector<uint8_t> archive;
  // The file's true content.
  std::vector<uint8_t> data;
  // The entry's offset, size, time, CRC and per-chunk CRCs all describe data inside archive.
  ManifestEntry entry;
};

// Files are put before and after Big.bin so it sits at a non-zero offset. A range that is off by
// any amount then returns neighbouring bytes and fails the CRC.
ArchivedFile MakeArchivedFile(size_t size, uint32_t chunk_size, uint32_t seed = 1) {
  ArchivedFile f;
  f.data = RandomBytes(size, seed);
  testing::TarBuilder tar;
  tar.Add("Other.bin", RandomBytes(700, seed + 1));
  f.entry.offset = tar.Add("Data/Big.bin", f.data);
  tar.Add("After.bin", RandomBytes(300, seed + 2));
  f.archive = tar.Finish();
  // The manifest uses backslashes; the downloader turns this into client/data/Big.bin under the
  // existing lower-case folder.
  f.entry.filePath = "Data\\Big.bin";
  f.entry.fileSize = size;
  // Compared with the final file's modification time in seconds after a download.
  f.entry.writeTime = 1600000000;
  f.entry.checksum = Crc32(0, f.data.data(), f.data.size());
  f.entry.chunkSize = chunk_size;
  // For 4321 bytes in 1000-byte chunks this yields 5 CRCs; the last covers 321 bytes.
  for (size_t at = 0; at < size; at += chunk_size) {
    const size_t n = std::min<size_t>(chunk_size, size - at);
    f.entry.chunkChecksum.push_back(Crc32(0, f.data.data() + at, n));
  }
  return f;
}

// Copies v[at, at + n); the caller must keep at + n <= v.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(at),
                              v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Counts access-log lines containing " GET ", that is, one per request the server saw.
size_t CountGets(const std::vector<std::string>& log) {
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" GET ") != std::string::npos; }));
}

// The exact ErrorText expected: an identifier paired with an errno value or with a downloader code
// such as kCrcMismatch.
std::string Coded(const char* identifier, uint32_t code) { return WithCode(identifier, code); }

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  // 4321 / 1000 gives 4 full chunks and a 321-byte fifth, so kChunks is 5.
  static constexpr size_t kSize = 4321;
  static constexpr uint32_t kChunk = 1000;
  static constexpr size_t kChunks = 5;

  ChunkedDownloadTest() : file_(MakeArchivedFile(kSize, kChunk)) {
    // The archive is served from srv. The client folder is created as lower-case "data", while the
    // manifest says "Data".
    fs::create_directories(dir_ / "srv");
    fs::create_directories(dir_ / "client/data");
    WriteFile(dir_ / "srv/Client.tar", file_.archive);
    final_ = dir_ / "client/data/Big.bin";
    // The download is built under this name and renamed to final_ only when complete.
    temp_ = final_ + ".tsdownload";
  }

  // nginx for the archive; a connection to a closed port without it (for
  // cases that must not touch the network).
  void StartServer() {
    server_ = std::make_unique<NginxServer>(dir_ / "srv");
    // Must run before the first Connection() call, because the connection keeps the URL it was
    // made with.
    url_ = server_->Url("Client.tar");
  }
  std::shared_ptr<HttpConnection> Connection() {
    // With no server started, the URL points at a free loopback port where nothing listens, so any
    // request there fails.
    if (url_.empty()) url_ = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/Client.tar";
    // One connection is made and cached per test. Setting url_ after this point changes the
    // trailer URL but not where requests go.
    if (!connection_) connection_ = std::make_shared<HttpConnection>(session_, url_);
    return connection_;
  }
  std::unique_ptr<ChunkedFileDownloader> Downloader() {
    // A fresh downloader per call. All of them share the cached connection and download into
    // dir_/client.
    return std::make_unique<ChunkedFileDownloader>(Connection(), url_, dir_.path() + "/client");
  }

  // A temporary file holding `chunks` leading chunks of `fill` (the real
  // bytes when empty) and a trailer counting them.
  void WriteTemp(uint32_t chunks, uint8_t fill = 0) {
    // Fixes url_ first, so the trailer names the same URL the downloader will check.
    Connection();
    std::vector<uint8_t> bytes(kSize, 0);
    // The written span is capped at kSize: 5 chunks would be 5000 bytes but stop at 4321. Bytes
    // past the counted chunks stay zero.
    for (size_t i = 0; i < size_t{chunks} * kChunk && i < kSize; ++i) bytes[i] = fill ? fill : file_.data[i];
    std::vector<uint8_t> trailer = MakeTrailer(chunks, url_);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    WriteFile(temp_, bytes);
  }

  std::optional<uint32_t> TempCount() {
    const std::vector<uint8_t> bytes = ReadFile(temp_);
    // A file of any other length, or none, has no trailer where the downloader looks, so there is
    // no count.
    if (bytes.size() != kSize + kTrailerSize) return std::nullopt;
    return ReadTrailer(bytes.data() + kSize, url_);
  }

  // Removed with the fixture, taking the served archive and the client folder with it.
  TempDir dir_;
  ArchivedFile file_;
  std::string final_;
  std::string temp_;
  std::unique_ptr<NginxServer> server_;
  std::string url_;
  // Shared by every connection made in the test.
  std::shared_ptr<HttpSession> session_ = std::make_shared<HttpSession>();
  std::shared_ptr<HttpConnection> connection_;
};

TEST_F(ChunkedDownloadTest, PrepareWithoutTemporaryFileNeedsTheWholeFile) {
  // Starting at 1, not 0, shows that Prepare really writes both outputs.
  uint64_t fetch = 1, disk = 1;
  ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk));
  EXPECT_EQ(fetch, kSize);
  EXPECT_EQ(disk, kSize);
  // Prepare only measures; the file appears when Download runs.
  EXPECT_FALSE(fs::exists(temp_)) << "Prepare creates nothing";
}

TEST_F(ChunkedDownloadTest, PrepareReportsTheResumePoint) {
  for (uint32_t k : {0u, 1u, 3u, 4u, 5u}) {
    // The 0xAB fill shows that Prepare trusts the trailer's count without reading the chunk bytes.
    WriteTemp(k, 0xAB);
    const std::vector<uint8_t> before = ReadFile(temp_);
    uint64_t fetch = 1, disk = 1;
    ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk)) << k;
    // Each counted chunk saves kChunk bytes: k = 3 gives 4321 - 3000 = 1321. k = 5 gives 0 rather
    // than 4321 - 5000, which would wrap.
    EXPECT_EQ(fetch, k == kChunks ? 0 : kSize - uint64_t{k} * kChunk) << k;
    // disk is 0 once a temporary file of full size exists.
    EXPECT_EQ(disk, 0u) << k;
    EXPECT_EQ(ReadFile(temp_), before) << "a valid temporary file is kept as it is, k = " << k;
  }
}

TEST_F(ChunkedDownloadTest, PrepareWithATemporaryFolderNeedsTheWholeFile) {
  // Prepare does not fail on a folder here, although Download later fails to open it with EISDIR.
  fs::create_directories(temp_);
  uint64_t fetch = 0, disk = 0;
  ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk));
  EXPECT_EQ(fetch, kSize);
  EXPECT_EQ(disk, kSize);
}

// Damaged or foreign temporary files are replaced by a fresh one at full
// size; only a trailer for this archive (in any letter case) is kept.
TEST_F(ChunkedDownloadTest, PrepareRecreatesDamagedTemporaryFiles) {
  Connection();
  std::string upper = url_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
    bool kept;
  };
  // Builds a damage step that overwrites the last kTrailerSize bytes with the given trailer,
  // leaving the data part alone.
  auto trailer_at_end = [](std::vector<uint8_t> t) {
    return [t](std::vector<uint8_t> b) {
      std::copy(t.begin(), t.end(), b.end() - kTrailerSize);
      return b;
    };
  };
  // Only a valid trailer for this URL, whatever its letter case, with a count no larger than the
  // chunk list, keeps the file. Any wrong length, magic, version, URL, missing NUL or count too
  // large (6 of 5) starts over.
  const Case cases[] = {
      {"valid", [](std::vector<uint8_t> b) { return b; }, true},
      {"url differing in case", trailer_at_end(MakeTrailer(2, upper)), true},
      {"one byte longer", [](std::vector<uint8_t> b) { b.push_back(0); return b; }, false},
      {"one byte shorter", [](std::vector<uint8_t> b) { b.erase(b.begin()); return b; }, false},
      {"trailer only", [](std::vector<uint8_t> b) { return Slice(b, kSize, kTrailerSize); }, false},
      {"empty", [](std::vector<uint8_t>) { return std::vector<uint8_t>(); }, false},
      {"wrong magic", [](std::vector<uint8_t> b) { b[kSize] = 'X'; return b; }, false},
      {"wrong version", [](std::vector<uint8_t> b) { b[kSize + 4] = 2; return b; }, false},
      {"other archive", trailer_at_end(MakeTrailer(2, url_ + ".old")), false},
      {"url field without NUL",
       [](std::vector<uint8_t> b) {
         // Overwrites the 128 bytes that the test treats as the trailer's URL field, so it has no
         // NUL.
         std::fill(b.end() - 192, b.end() - 64, 'a');
         return b;
       },
       false},
      {"count beyond the chunk list", trailer_at_end(MakeTrailer(kChunks + 1, url_)), false},
  };
  for (const Case& c : cases) {
    // Every case starts from the same valid file holding 2 marked chunks.
    WriteTemp(2, 0xAB);
    WriteFile(temp_, c.damage(ReadFile(temp_)));
    const std::vector<uint8_t> before = ReadFile(temp_);
    // disk starts at 1, so the check below shows Prepare sets it to 0 even when it rebuilds the
    // file.
    uint64_t fetch = 0, disk = 1;
    ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk)) << c.what;
    EXPECT_EQ(disk, 0u) << c.what;
    if (c.kept) {
      // 2 kept chunks leave 4321 - 2000 = 2321 bytes to fetch.
      EXPECT_EQ(fetch, kSize - 2 * kChunk) << c.what;
      EXPECT_EQ(ReadFile(temp_), before) << c.what;
    } else {
      EXPECT_EQ(fetch, kSize) << c.what;
      // The rebuilt file is kSize zero bytes followed by a trailer counting 0 chunks for this URL.
      std::vector<uint8_t> fresh(kSize, 0);
      const std::vector<uint8_t> trailer = MakeTrailer(0, url_);
      fresh.insert(fresh.end(), trailer.begin(), trailer.end());
      EXPECT_EQ(ReadFile(temp_), fresh) << c.what << ": a fresh file of full size with count 0";
    }
  }
}

// Failures before any request: the identifier with the errno value.
TEST_F(ChunkedDownloadTest, FolderOfTheTemporaryFileCannotBeCreated) {
  // A regular file named Blocker makes Blocker/Sub a path through a file, so creating the folder
  // fails with ENOTDIR.
  WriteFile(dir_ / "client/Blocker", {1});
  ManifestEntry e = file_.entry;
  e.filePath = "Blocker\\Sub\\Big.bin";
  auto d = Downloader();
  EXPECT_FALSE(d->Download(e, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kTempFolder, ENOTDIR));
}

TEST_F(ChunkedDownloadTest, TemporaryFileHeldByAnotherDownloadCannotBeOpened) {
  WriteTemp(2);
  std::unique_ptr<platform::File> holder;
  // Open returns an error_code, so ASSERT_FALSE asserts that the exclusive open succeeded.
  ASSERT_FALSE(platform::DefaultFileSystem().Open(temp_, platform::OpenMode::kReadWrite,
                                                  platform::Sharing::kExclusive, &holder));
  auto d = Downloader();
  uint64_t fetch = 0, disk = 0;
  EXPECT_FALSE(d->Prepare(file_.entry, &fetch, &disk));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kTempOpen, EBUSY));
  auto d2 = Downloader();
  EXPECT_FALSE(d2->Download(file_.entry, nullptr));
  EXPECT_EQ(d2->ErrorText(), Coded(errors::kTempOpen, EBUSY));
  // Neither failing call changed the trailer's count of 2.
  EXPECT_EQ(TempCount(), 2u) << "the held file is untouched";
}

// One downloader used for Prepare and Download reports the failure of the
// call that failed, not an older one.
TEST_F(ChunkedDownloadTest, DownloaderUsedAgainReportsItsNewFailure) {
  // Counts every chunk, so Download can go straight to the rename without the network, which has
  // no server here.
  WriteTemp(kChunks);  // complete: no request needed
  auto d = Downloader();
  {
    std::unique_ptr<platform::File> holder;
    ASSERT_FALSE(platform::DefaultFileSystem().Open(temp_, platform::OpenMode::kReadWrite,
                                                    platform::Sharing::kExclusive, &holder));
    uint64_t fetch = 0, disk = 0;
    // Fails while the holder is open; the holder is released when this block ends.
    EXPECT_FALSE(d->Prepare(file_.entry, &fetch, &disk));
    EXPECT_EQ(d->ErrorText(), Coded(errors::kTempOpen, EBUSY));
  }
  // A non-empty folder at the final name makes the rename fail with EISDIR. This error must
  // replace the EBUSY above.
  fs::create_directories(final_ + "/inside");
  EXPECT_FALSE(d->Download(file_.entry, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kFinalRename, EISDIR));
  fs::remove_all(final_);
  // Rewritten because the failed rename left the temporary file cut to the bare data (see the
  // rename test below). Without the rewrite the file would be rebuilt and need requests, and no
  // server is running.
  WriteTemp(kChunks);
  EXPECT_TRUE(d->Download(file_.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), file_.data);
}

TEST_F(ChunkedDownloadTest, TemporaryPathIsAFolder) {
  fs::create_directories(temp_);
  auto d = Downloader();
  EXPECT_FALSE(d->Download(file_.entry, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kTempOpen, EISDIR));
}

TEST_F(ChunkedDownloadTest, SizeBeyondTheFileOffsetsFailsAtTheSeek) {
  ManifestEntry e = file_.entry;
  // 2^63 bytes cannot be reached by the seek that sizes the temporary file, so the download fails
  // with EINVAL before any request.
  e.fileSize = uint64_t{1} << 63;
  auto d = Downloader();
  EXPECT_FALSE(d->Download(e, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kFullSizeSeek, EINVAL));
}

TEST_F(ChunkedDownloadTest, RenameOntoAFolderFailsAndKeepsTheTemporaryFile) {
  WriteTemp(kChunks);  // complete: no request needed
  fs::create_directories(final_);
  WriteFile(final_ + "/inside", {1});
  auto d = Downloader();
  EXPECT_FALSE(d->Download(file_.entry, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kFinalRename, EISDIR));
  // The trailer has already been cut off, so the temporary file holds exactly the data.
  EXPECT_EQ(ReadFile(temp_), file_.data) << "cut, but kept";
}

// ---- downloads from nginx ----

TEST_F(ChunkedDownloadTest, DownloadsAllChunksAndMovesTheFileInPlace) {
  StartServer();
  // A stale file at the final name must not survive or leak into the result.
  WriteFile(final_, RandomBytes(50, 9));  // stale: deleted before the download
  std::vector<uint64_t> progress;
  auto d = Downloader();
  // Called after each chunk. During the download only the temporary name exists.
  ASSERT_TRUE(d->Download(file_.entry, [&](uint64_t n) {
    progress.push_back(n);
    EXPECT_FALSE(fs::exists(final_)) << "the final name appears only with the move";
    EXPECT_TRUE(fs::exists(temp_));
  })) << d->ErrorText();

  EXPECT_EQ(ReadFile(final_), file_.data);
  EXPECT_FALSE(fs::exists(temp_));
  // The download reused client/data instead of creating a Data folder.
  EXPECT_FALSE(fs::exists(dir_ / "client/Data")) << "the existing folder is used whatever its case";
  // The configured size also for the short last chunk.
  EXPECT_EQ(progress, std::vector<uint64_t>(kChunks, kChunk));
  struct stat st;
  ASSERT_EQ(::stat(final_.c_str(), &st), 0);
  // The final file's time is set from writeTime, with zero nanoseconds.
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(file_.entry.writeTime));
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  const std::vector<std::string> log = server_->AccessLog(kChunks);
  EXPECT_EQ(CountGets(log), kChunks);
  // Every request must be a range request answered with 206.
  for (const std::string& line : log) EXPECT_NE(line.find(" GET /Client.tar 206"), std::string::npos) << line;
}

TEST_F(ChunkedDownloadTest, CreatesMissingFolders) {
  StartServer();
  ManifestEntry e = file_.entry;
  e.filePath = "New\\Deep\\Big.bin";
  auto d = Downloader();
  ASSERT_TRUE(d->Download(e, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(dir_ / "client/New/Deep/Big.bin"), file_.data);
}

// The chunks before the resume point are never fetched again: they keep
// what the temporary file held (here a marker, to tell them apart).
TEST_F(ChunkedDownloadTest, ResumeFetchesOnlyTheMissingChunks) {
  StartServer();
  constexpr uint32_t k = 2;
  WriteTemp(k, 0xAB);
  std::vector<uint64_t> progress;
  auto d = Downloader();
  ASSERT_TRUE(d->Download(file_.entry, [&](uint64_t n) { progress.push_back(n); })) << d->ErrorText();

  const std::vector<uint8_t> got = ReadFile(final_);
  ASSERT_EQ(got.size(), kSize);
  // The first 2000 bytes keep the 0xAB marker, showing those chunks were never fetched again.
  EXPECT_EQ(Slice(got, 0, k * kChunk), std::vector<uint8_t>(k * kChunk, 0xAB));
  EXPECT_EQ(Slice(got, k * kChunk, kSize - k * kChunk), Slice(file_.data, k * kChunk, kSize - k * kChunk));
  // 5 - 2 = 3 chunks fetched, each reported once.
  EXPECT_EQ(progress.size(), kChunks - k);
  EXPECT_EQ(CountGets(server_->AccessLog(kChunks - k)), kChunks - k);
}

TEST_F(ChunkedDownloadTest, CompleteTemporaryFileIsFinishedWithoutARequest) {
  StartServer();
  WriteTemp(kChunks);
  uint64_t fetch = 1, disk = 1;
  // A separate downloader measures first; a second one finishes the file.
  ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk));
  EXPECT_EQ(fetch, 0u);
  auto d = Downloader();
  ASSERT_TRUE(d->Download(file_.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), file_.data);
  EXPECT_FALSE(fs::exists(temp_));
  struct stat st;
  ASSERT_EQ(::stat(final_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(file_.entry.writeTime));
  // The log must show no request at all.
  EXPECT_TRUE(server_->AccessLog().empty());
}

TEST_F(ChunkedDownloadTest, DamagedTemporaryFileStartsOverAtChunkZero) {
  StartServer();
  WriteTemp(3, 0xAB);
  // One extra byte puts the trailer where the downloader does not read it, so the file counts as
  // damaged.
  std::vector<uint8_t> longer = ReadFile(temp_);
  longer.push_back(0);
  WriteFile(temp_, longer);
  auto d = Downloader();
  ASSERT_TRUE(d->Download(file_.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), file_.data);
  // All 5 chunks were fetched again; the 0xAB marker did not survive.
  EXPECT_EQ(CountGets(server_->AccessLog(kChunks)), kChunks);
}

// A chunk that fails its CRC three times ends the download; the chunks
// before it stay counted, and the next run resumes there.
TEST_F(ChunkedDownloadTest, ChunkFailingThreeTimesStopsAndResumesLater) {
  StartServer();
  ManifestEntry wrong = file_.entry;
  // Flipping one bit makes chunk 2's expected CRC unreachable, so every fetch of it fails.
  wrong.chunkChecksum[2] ^= 1;
  auto d = Downloader();
  std::vector<uint64_t> progress;
  EXPECT_FALSE(d->Download(wrong, [&](uint64_t n) { progress.push_back(n); }));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kChunkFetch, kCrcMismatch));
  // The first downloader is destroyed before the temporary file is inspected and opened again.
  d.reset();
  EXPECT_EQ(progress.size(), 2u);
  // Chunks 0 and 1 were written and counted before chunk 2 failed.
  EXPECT_EQ(TempCount(), 2u);
  EXPECT_FALSE(fs::exists(final_));
  // Chunks 0 and 1, then chunk 2 three times; chunk 3 never.
  EXPECT_EQ(CountGets(server_->AccessLog(5)), 5u);
  // Its wrong bytes were never written.
  EXPECT_EQ(Slice(ReadFile(temp_), 2 * kChunk, kChunk), std::vector<uint8_t>(kChunk, 0));

  d = Downloader();
  ASSERT_TRUE(d->Download(file_.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), file_.data);
  // The second run fetches only chunks 2..4: 5 earlier requests plus 3 give 8.
  EXPECT_EQ(CountGets(server_->AccessLog(5 + kChunks - 2)), 5 + kChunks - 2);
}

// An archive URL too long for the trailer's field downloads, but an
// interrupted download starts over: its trailer never matches.
TEST_F(ChunkedDownloadTest, LongArchiveUrlDownloadsButDoesNotResume) {
  // 124 characters of name alone, so with the scheme, host and port the URL exceeds the trailer's
  // 127-byte limit.
  const std::string name = std::string(120, 'L') + ".tar";
  fs::copy_file(dir_ / "srv/Client.tar", dir_ / ("srv/" + name));
  StartServer();
  // Set before Downloader() creates the cached connection, so requests go to this name.
  url_ = server_->Url(name);
  ASSERT_GT(url_.size(), 127u);
  ManifestEntry wrong = file_.entry;
  wrong.chunkChecksum[2] ^= 1;
  auto d = Downloader();
  EXPECT_FALSE(d->Download(wrong, nullptr));
  d.reset();
  const size_t failed_run = CountGets(server_->AccessLog(5));
  EXPECT_EQ(failed_run, 5u);
  uint64_t fetch = 0, disk = 1;
  ASSERT_TRUE(Downloader()->Prepare(file_.entry, &fetch, &disk));
  // The trailer stores no URL (see the too-long trailer test), so it matches nothing and the whole
  // file is needed again.
  EXPECT_EQ(fetch, kSize) << "the two chunks on disk are not counted";
  d = Downloader();
  ASSERT_TRUE(d->Download(file_.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), file_.data);
  // The retry fetches all 5 chunks, giving 5 + 5 = 10 requests in all.
  EXPECT_EQ(CountGets(server_->AccessLog(failed_run + kChunks)), failed_run + kChunks);
}

TEST_F(ChunkedDownloadTest, StatusOtherThan206FailsWithItsCode) {
  StartServer();
  // Nothing is served under this name, so each answer is a status other than 206.
  url_ = server_->Url("Missing.tar");
  auto d = Downloader();
  EXPECT_FALSE(d->Download(file_.entry, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kChunkFetch, kUnexpectedStatus));
  // Chunk 0 is tried three times, and the download stops there.
  EXPECT_EQ(CountGets(server_->AccessLog(3)), 3u);
  // The fresh file and its count-0 trailer were written before the first request.
  EXPECT_EQ(TempCount(), 0u);
}

std::string Reply206(const std::vector<uint8_t>& body) {
  // Connection: close ends each reply, so every attempt opens a new connection that the raw server
  // counts.
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body.begin(), body.end());
}

TEST_F(ChunkedDownloadTest, ChunkWithAWrongCrcIsFetchedAgain) {
  // 600 bytes with a 1000-byte chunk size make a single short chunk.
  const ArchivedFile one = MakeArchivedFile(600, 1000, 5);
  std::vector<uint8_t> bad = one.data;
  bad[100] ^= 0xFF;
  // The first reply has one corrupted byte and the second is correct, so exactly one retry is
  // needed.
  RawHttpServer raw({{Reply206(bad)}, {Reply206(one.data)}});
  url_ = raw.Url("Client.tar");
  auto d = Downloader();
  ASSERT_TRUE(d->Download(one.entry, nullptr)) << d->ErrorText();
  EXPECT_EQ(ReadFile(final_), one.data);
  ASSERT_EQ(raw.connections(), 2);
  // Both attempts must ask for the same inclusive range: offset + 512 through offset + 512 + 599,
  // which is 600 bytes.
  const std::string range = "Range: bytes=" + std::to_string(one.entry.offset + 512) + "-" +
                            std::to_string(one.entry.offset + 512 + 599) + "\r\n";
  for (const std::string& head : raw.requests()) EXPECT_NE(head.find(range), std::string::npos) << head;
}

TEST_F(ChunkedDownloadTest, BodyOfTheWrongLengthIsNotTheChunk) {
  const ArchivedFile one = MakeArchivedFile(600, 1000, 5);
  std::vector<uint8_t> longer = one.data;
  longer.push_back(0);
  RawHttpServer raw({{Reply206(longer)}});
  url_ = raw.Url("Client.tar");
  ManifestEntry e = one.entry;
  // The CRC is set to match the 601-byte body, so only the length check can reject it.
  e.chunkChecksum[0] = Crc32(0, longer.data(), longer.size());  // even with a matching CRC
  auto d = Downloader();
  EXPECT_FALSE(d->Download(e, nullptr));
  EXPECT_EQ(d->ErrorText(), Coded(errors::kChunkFetch, kCrcMismatch));
  // Three attempts, then the download stops.
  EXPECT_EQ(raw.connections(), 3);
}

// Write and sync failures of the temporary file: the identifier with the
// error, and the trailer still counts what is really on disk.
TEST_F(ChunkedDownloadTest, WriteFailuresKeepTheCountOfWrittenChunks) {
  StartServer();
  // Writes: 1 the fresh trailer, then per chunk the bytes and the trailer.
  // Syncs: 1 the fresh trailer, then per chunk the bytes and the trailer.
  struct Case {
    const char* what;
    bool sync;
    // 1-based index of the failing write or sync, counted as laid out above.
    uint64_t nth;
    const char* identifier;
    // Chunks the trailer must still count after the failure.
    uint32_t count;
  };
  // Write 2 is chunk 0's bytes and write 3 its trailer; writes 4 and 5 are chunk 1's bytes and
  // trailer. A failed write 5 leaves chunk 1's bytes on disk but still counted 1. Sync 4 is chunk
  // 1's bytes, reported as a chunk write error.
  const Case cases[] = {
      {"first trailer", false, 1, errors::kTrailerWrite, 0},
      {"chunk 0", false, 2, errors::kChunkWrite, 0},
      {"chunk 1", false, 4, errors::kChunkWrite, 1},
      {"trailer after chunk 1", false, 5, errors::kTrailerWrite, 1},
      {"sync of chunk 1", true, 4, errors::kChunkWrite, 1},
  };
  for (const Case& c : cases) {
    // Each case starts with no temporary file, so the write counts begin at the fresh trailer.
    fs::remove(temp_);
    fs::remove(final_);
    testing::FaultInjectingFileSystem faulty(platform::DefaultFileSystem());
    if (c.sync) {
      faulty.FailNthSync(c.nth);
    } else {
      faulty.FailNthWrite(c.nth);
    }
    auto d = Downloader();
    d->SetFileSystem(&faulty);
    EXPECT_FALSE(d->Download(file_.entry, nullptr)) << c.what;
    EXPECT_EQ(d->ErrorText(), Coded(c.identifier, EIO)) << c.what;
    // The downloader that uses faulty is destroyed while faulty still exists.
    d.reset();
    if (c.nth == 1 && !c.sync) {
      // The very first write failed, so the file never got a trailer where TempCount reads one.
      EXPECT_EQ(TempCount(), std::nullopt) << c.what << ": no trailer yet";
    } else {
      EXPECT_EQ(TempCount(), c.count) << c.what;
      const std::vector<uint8_t> temp = ReadFile(temp_);
      // The counted chunks hold the real bytes.
      EXPECT_EQ(Slice(temp, 0, c.count * kChunk), Slice(file_.data, 0, c.count * kChunk)) << c.what;
    }
    EXPECT_FALSE(fs::exists(final_)) << c.what;

    d = Downloader();
    // A downloader on the real file system recovers from each failure.
    ASSERT_TRUE(d->Download(file_.entry, nullptr)) << c.what << ": " << d->ErrorText();
    EXPECT_EQ(ReadFile(final_), file_.data) << c.what;
  }
}

// ---- crashes ----

// A file system that loses power at its Nth file operation (write,
// truncation or sync): the in-memory files drop what was not synced, each
// unsynced operation surviving by chance, and every later operation fails.
class CrashingFileSystem : public platform::FileSystem {
 public:
  CrashingFileSystem(MemFileSystem& mem, uint64_t crash_at, uint32_t seed)
      : mem_(mem), crash_at_(crash_at), seed_(seed) {}

  uint64_t ops() const { return ops_; }
  bool crashed() const { return crashed_; }

  // Counts one write, truncation or sync. Reaching crash_at drops the memory file system's
  // unsynced changes using seed, then fails with EIO, as does every later call. With crash_at 0
  // the count, which starts at 1, never matches, so the object only counts.
  std::error_code Op() {
    if (crashed_) return platform::ErrnoError(EIO);
    if (++ops_ == crash_at_) {
      mem_.PowerLoss(seed_);
      crashed_ = true;
      return platform::ErrnoError(EIO);
    }
    return {};
  }

  std::error_code Open(const std::string& path, platform::OpenMode mode, platform::Sharing sharing,
                       std::unique_ptr<platform::File>* out) override {
    // Opening fails after the crash. Remove, folder and listing calls below pass straight through
    // even then.
    if (crashed_) return platform::ErrnoError(EIO);
    std::unique_ptr<platform::File> base;
    if (auto ec = mem_.Open(path, mode, sharing, &base)) return ec;
    *out = std::make_unique<CrashingFile>(std::move(base), *this);
    return {};
  }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    if (crashed_) return platform::ErrnoError(EIO);
    return mem_.Rename(from, to);
  }
  std::error_code Remove(const std::string& path) override { return mem_.Remove(path); }
  std::error_code CreateDirectories(const std::string& path) override { return mem_.CreateDirectories(path); }
  std::error_code ListDir(const std::string& path, std::vector<platform::DirEntry>* out) override {
    return mem_.ListDir(path, out);
  }
  bool Exists(const std::string& path) override { return mem_.Exists(path); }
  bool IsDirectory(const std::string& path) override { return mem_.IsDirectory(path); }
  std::error_code FreeSpace(const std::string& path, uint64_t* bytes) override {
    return mem_.FreeSpace(path, bytes);
  }
  std::error_code SyncDir(const std::string& path) override { return mem_.SyncDir(path); }

 private:
  class CrashingFile : public platform::File {
   public:
    CrashingFile(std::unique_ptr<platform::File> base, CrashingFileSystem& fs) : base_(std::move(base)), fs_(fs) {}
    // Reads are not counted and never fail from the crash.
    std::error_code ReadAt(uint64_t pos, void* buf, size_t n, size_t* done) override {
      return base_->ReadAt(pos, buf, n, done);
    }
    std::error_code WriteAt(uint64_t pos, const void* buf, size_t n) override {
      if (auto ec = fs_.Op()) return ec;
      return base_->WriteAt(pos, buf, n);
    }
    std::error_code Size(uint64_t* size) override { return base_->Size(size); }
    std::error_code Truncate(uint64_t size) override {
      if (auto ec = fs_.Op()) return ec;
      return base_->Truncate(size);
    }
    std::error_code Sync() override {
      if (auto ec = fs_.Op()) return ec;
      return base_->Sync();
    }

   private:
    std::unique_ptr<platform::File> base_;
    CrashingFileSystem& fs_;
  };

  MemFileSystem& mem_;
  // The 1-based operation at which power is lost; 0 for never.
  uint64_t crash_at_;
  // Picks which unsynced changes PowerLoss keeps.
  uint32_t seed_;
  uint64_t ops_ = 0;
  bool crashed_ = false;
};

// Power lost at every file operation of a download, with several draws of
// which unsynced writes survive: the trailer never counts a chunk whose
// bytes are not on disk, and the next run completes the file correctly.
TEST_F(ChunkedDownloadTest, PowerLossAtEveryStepNeverCountsMissingBytes) {
  StartServer();
  const std::string client = "/mem/client";
  const std::string final_path = "/mem/client/Data/Big.bin";
  const std::string temp_path = final_path + ".tsdownload";

  // The number of operations of a whole download.
  uint64_t total = 0;
  {
    MemFileSystem mem;
    ASSERT_FALSE(mem.CreateDirectories(client));
    // Crash point 0 never triggers, so this run only counts operations.
    CrashingFileSystem counting(mem, 0, 0);
    ChunkedFileDownloader d(Connection(), url_, client);
    d.SetFileSystem(&counting);
    ASSERT_TRUE(d.Download(file_.entry, nullptr)) << d.ErrorText();
    EXPECT_EQ(mem.Content(final_path), file_.data);
    total = counting.ops();
  }
  // Per chunk at least its bytes and its trailer are each written and synced, so 5 chunks need
  // more than 20 operations.
  ASSERT_GT(total, 4 * kChunks);

  // Every operation of a whole download is tried as the crash point, each with 3 different draws
  // of surviving writes.
  for (uint64_t at = 1; at <= total; ++at) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("crash at operation " + std::to_string(at) + ", seed " + std::to_string(seed));
      MemFileSystem mem;
      ASSERT_FALSE(mem.CreateDirectories(client));
      {
        CrashingFileSystem crashing(mem, at, seed);
        ChunkedFileDownloader d(Connection(), url_, client);
        d.SetFileSystem(&crashing);
        EXPECT_FALSE(d.Download(file_.entry, nullptr));
        // The crashing run follows the counting run until the crash, so every point up to total is
        // reached.
        EXPECT_TRUE(crashing.crashed());
      }
      const std::vector<uint8_t> temp = mem.Content(temp_path);
      // Only a full-size file with a valid trailer for this URL counts any chunk; anything else is
      // rebuilt by the next run.
      if (temp.size() == kSize + kTrailerSize) {
        if (std::optional<uint32_t> k = ReadTrailer(temp.data() + kSize, url_)) {
          // The count is capped at kSize: 5 chunks mean 4321 bytes, not 5000.
          const size_t counted = std::min<size_t>(size_t{*k} * kChunk, kSize);
          ASSERT_EQ(Slice(temp, 0, counted), Slice(file_.data, 0, counted)) << *k << " chunks counted";
        }
      }
      // The resume runs on the memory file system directly, so none of its operations fail.
      ChunkedFileDownloader resume(Connection(), url_, client);
      resume.SetFileSystem(&mem);
      ASSERT_TRUE(resume.Download(file_.entry, nullptr)) << resume.ErrorText();
      ASSERT_EQ(mem.Content(final_path), file_.data);
      // A finished download leaves no temporary file behind.
      ASSERT_FALSE(mem.Exists(temp_path));
    }
  }
}

}  // namespace
}  // namespace tessaril::fullclient
