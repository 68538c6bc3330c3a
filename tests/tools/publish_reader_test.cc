// What tessaril-publish writes, read with the installer's own manifest code
// (fullclient/manifest.h): the list file, the ".index" found in the tail the
// installer fetches, the JSON records and the header fields it decodes.
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fullclient/manifest.h"
#include "publish/publish.h"
#include "publish/tar_header.h"
#include "support/program.h"
#include "support/test_util.h"

namespace tessaril::tools {
namespace {

namespace fs = std::filesystem;
namespace fc = tessaril::fullclient;
namespace tt = tessaril::testing;
using tt::RandomBytes;
using tt::TempDir;

// Runs the tool; its exit status.
int RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tt::BuiltProgram("tessaril-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return tt::RunProgram(argv).status;
}

uint32_t Crc(const uint8_t* data, size_t n) { return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n))); }

int64_t Mtime(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The installer's view: list file, then the archive's last 10 MiB, then
// the records, each checked against the client folder and the archive.
void CheckWithInstallerCode(const std::string& client, const std::string& archive_path, const std::string& list_path,
                            const std::string& url, size_t expected_files) {
  const std::optional<std::string> listed = fc::ArchiveUrlOfListFile(tt::Text(tt::ReadFile(list_path)));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, url);

  const std::vector<uint8_t> archive = tt::ReadFile(archive_path);
  const size_t start = archive.size() > fc::kManifestTail ? archive.size() - fc::kManifestTail : 0;
  const std::vector<uint8_t> tail(archive.begin() + static_cast<ptrdiff_t>(start), archive.end());
  std::string_view json;
  ASSERT_EQ(fc::ScanTail(tail, true, &json), fc::TailScan::kFound);
  std::vector<fc::ManifestEntry> entries;
  std::string error;
  ASSERT_TRUE(fc::ParseManifestJson(json, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), expected_files);

  for (const fc::ManifestEntry& e : entries) {
    std::string rel = e.filePath;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    SCOPED_TRACE(rel);
    const std::vector<uint8_t> bytes = tt::ReadFile(client + "/" + rel);
    EXPECT_EQ(e.fileSize, bytes.size());
    EXPECT_EQ(static_cast<int64_t>(e.writeTime), Mtime(client + "/" + rel));
    EXPECT_EQ(e.checksum, Crc(bytes.data(), bytes.size()));
    ASSERT_LE(e.offset + 512 + bytes.size(), archive.size());
    const uint8_t* header = archive.data() + e.offset;
    EXPECT_EQ(fc::TarSize(header), bytes.size());
    EXPECT_EQ(fc::TarOctal(header + 148, 8), fc::TarChecksum(header));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), header + 512));
    // The chunk jobs the installer derives cover the file exactly.
    uint64_t covered = 0;
    for (size_t i = 0; i < e.chunkChecksum.size(); ++i) {
      const uint64_t first = uint64_t{i} * e.chunkSize;
      const uint64_t len = std::min<uint64_t>(e.chunkSize, e.fileSize - first);
      EXPECT_EQ(e.chunkChecksum[i], Crc(bytes.data() + first, len)) << "chunk " << i;
      covered += len;
    }
    if (!e.chunkChecksum.empty()) {
      EXPECT_EQ(covered, e.fileSize);
    }
  }
}

TEST(PublishReaderTest, InstallerReadsASmallArchive) {
  TempDir dir;
  const std::string client = dir / "client";
  fs::create_directories(client + "/Data/sub");
  fs::create_directories(client + "/Empty");
  tt::WriteFile(client + "/Data/big.bin", RandomBytes(300000, 1));
  tt::WriteFile(client + "/Data/empty.bin", {});
  tt::WriteFile(client + "/Data/sub/c:x \"q\"\t.txt", tt::Bytes("x"));
  tt::WriteFile(client + "/caf\xc3\xa9 \xe2\x98\x85.txt", tt::Bytes("utf-8"));
  const std::string deep = client + "/" + std::string(60, 'd') + "/" + std::string(70, 'e');
  fs::create_directories(deep);
  tt::WriteFile(deep + "/" + std::string(90, 'f'), tt::Bytes("long"));
  const std::string url = "http://127.0.0.1:8080/client/full.tar";
  ASSERT_EQ(RunTool({client, "-o", dir / "full.tar", "--chunk-size", "65536", "--chunk-min", "100000", "--list",
                     dir / "full.lst", "--url", url}),
            0);
  CheckWithInstallerCode(client, dir / "full.tar", dir / "full.lst", url, 5);
}

// Over 10 MiB the installer sees only the tail, and the big file is cut
// into default-size chunks with a short last one.
TEST(PublishReaderTest, InstallerReadsTheTailOfALargeArchive) {
  TempDir dir;
  const std::string client = dir / "client";
  fs::create_directories(client);
  tt::WriteFile(client + "/a.bin", RandomBytes((17u << 20) + 1234, 2, true));
  tt::WriteFile(client + "/z.txt", tt::Bytes("last"));
  const std::string url = "https://cdn.example.test/full.tar";
  ASSERT_EQ(RunTool({client, "-o", dir / "full.tar", "--list", dir / "full.lst", "--url", url}), 0);
  ASSERT_GT(fs::file_size(dir / "full.tar"), fc::kManifestTail);
  CheckWithInstallerCode(client, dir / "full.tar", dir / "full.lst", url, 2);
}

// Sizes from 8 GiB on, written in base-256, read back by the installer.
TEST(PublishReaderTest, InstallerReadsBase256Sizes) {
  for (const uint64_t size : {uint64_t{0}, kTarOctalLimit - 1, kTarOctalLimit, kTarOctalLimit + 5,
                              uint64_t{1} << 50, UINT64_MAX}) {
    SCOPED_TRACE(size);
    TarMember m;
    m.path = ".index";
    m.size = size;
    m.data_crc = 0xfedcba98;
    TarHeader h;
    std::string error;
    ASSERT_TRUE(MakeTarHeader(m, &h, &error)) << error;
    EXPECT_EQ(fc::TarSize(h.data()), size);
    EXPECT_EQ(fc::TarOctal(h.data() + 148, 8), fc::TarChecksum(h.data()));
  }
}

}  // namespace
}  // namespace tessaril::tools
