/*
 * Tests the platform file layer: positional reads and writes, open modes, exclusive sharing,
 * copying, folder operations, atomic whole-file writes, the path helpers, and two in-memory test
 * doubles. Each status-returning call converts to false on success, so ASSERT_FALSE marks an
 * expected success. A comparison with ErrnoError pins the exact failure code. Tests on the real
 * disk work inside a TempDir and build paths with operator/. MemFileSystem, alone or wrapped by
 * FaultInjectingFileSystem, simulates power loss and failing writes or syncs without touching the
 * disk.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include "support/mem_file_system.h"
#include "support/test_util.h"

namespace tessaril::platform {
namespace {

using testing::Bytes;
using testing::TempDir;

TEST(PosixFile, WritesAndReadsAtPositionsAndGrows) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  std::unique_ptr<File> f;
  ASSERT_FALSE(fs.Open(dir / "a.bin", OpenMode::kReadWrite, Sharing::kShared, &f));
  // Writing at offset 10 of an empty file extends it. The later 5-byte write at 0 leaves bytes
  // 5..9 unwritten, so the size becomes 10 + 5 = 15, not 10.
  ASSERT_FALSE(f->WriteAt(10, "world", 5));
  ASSERT_FALSE(f->WriteAt(0, "hello", 5));
  uint64_t size = 0;
  ASSERT_FALSE(f->Size(&size));
  EXPECT_EQ(size, 15u);
  char buf[16] = {};
  size_t done = 0;
  // The read asks for 16 bytes at offset 10 of a 15-byte file. ReadAt reports the 5 bytes it got
  // instead of failing.
  ASSERT_FALSE(f->ReadAt(10, buf, 16, &done));
  EXPECT_EQ(done, 5u);  // short only at the end
  EXPECT_EQ(std::string(buf, 5), "world");
  // ReadExactAt does not accept a short read: bytes 12..15 are wanted but only 12..14 exist, so it
  // fails with ENODATA.
  EXPECT_EQ(f->ReadExactAt(12, buf, 4), ErrnoError(ENODATA));
  // Shrinking to 5 drops the gap and "world" and keeps only "hello".
  ASSERT_FALSE(f->Truncate(5));
  ASSERT_FALSE(f->Size(&size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(f->Sync());
}

TEST(PosixFile, OpenModes) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  std::unique_ptr<File> f;
  // kRead does not create a missing file.
  EXPECT_EQ(fs.Open(dir / "missing", OpenMode::kRead, Sharing::kShared, &f), ErrnoError(ENOENT));
  testing::WriteFile(dir / "x", Bytes("content"));
  ASSERT_FALSE(fs.Open(dir / "x", OpenMode::kReadWrite, Sharing::kShared, &f));
  uint64_t size = 0;
  f->Size(&size);
  EXPECT_EQ(size, 7u) << "read-write keeps the content";
  f.reset();
  // On an existing file, kCreateTruncate empties it, while kReadWrite above kept all 7 bytes.
  ASSERT_FALSE(fs.Open(dir / "x", OpenMode::kCreateTruncate, Sharing::kShared, &f));
  f->Size(&size);
  EXPECT_EQ(size, 0u);
  f.reset();
  ASSERT_FALSE(fs.Open(dir / "x", OpenMode::kRead, Sharing::kShared, &f));
  // Writing through a read-only handle returns an error instead of changing the file.
  EXPECT_TRUE(f->WriteAt(0, "x", 1)) << "a read-only file refuses writes";
}

TEST(PosixFile, ExclusiveOpenKeepsOthersOut) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  std::unique_ptr<File> writer, second, reader;
  ASSERT_FALSE(fs.Open(dir / "main.dpk", OpenMode::kReadWrite, Sharing::kExclusive, &writer));
  // A second exclusive open fails with EBUSY whether it asks for writing or reading.
  EXPECT_EQ(fs.Open(dir / "main.dpk", OpenMode::kReadWrite, Sharing::kExclusive, &second), ErrnoError(EBUSY));
  EXPECT_EQ(fs.Open(dir / "main.dpk", OpenMode::kRead, Sharing::kExclusive, &reader), ErrnoError(EBUSY));
  // A shared open still succeeds while the exclusive holder is open, so exclusivity here only
  // keeps out other exclusive opens.
  EXPECT_FALSE(fs.Open(dir / "main.dpk", OpenMode::kRead, Sharing::kShared, &reader));
  writer.reset();
  // Once the holder is closed, an exclusive open succeeds again.
  EXPECT_FALSE(fs.Open(dir / "main.dpk", OpenMode::kReadWrite, Sharing::kExclusive, &second));
}

TEST(PosixFile, ExclusiveTruncateOfABusyFileLeavesItAlone) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  testing::WriteFile(dir / "f", Bytes("keep me"));
  std::unique_ptr<File> holder, other;
  ASSERT_FALSE(fs.Open(dir / "f", OpenMode::kReadWrite, Sharing::kExclusive, &holder));
  EXPECT_TRUE(fs.Open(dir / "f", OpenMode::kCreateTruncate, Sharing::kExclusive, &other));
  EXPECT_EQ(testing::ReadFile(dir / "f"), Bytes("keep me"));
}

TEST(PosixFile, CopyToCopiesBetweenFilesAndFromDoubles) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  // 3 << 20 is 3,145,728 bytes of test data for a large copy.
  auto data = testing::RandomBytes(3 << 20, 1);
  testing::WriteFile(dir / "src", data);
  std::unique_ptr<File> src, dst;
  ASSERT_FALSE(fs.Open(dir / "src", OpenMode::kRead, Sharing::kShared, &src));
  ASSERT_FALSE(fs.Open(dir / "dst", OpenMode::kReadWrite, Sharing::kShared, &dst));
  // Copies size - 100 bytes from source offset 100 to destination offset 7. The destination
  // therefore ends at 7 + size - 100, and bytes 0..6 are left unwritten.
  ASSERT_FALSE(src->CopyTo(100, *dst, 7, data.size() - 100));
  auto copied = testing::ReadFile(dir / "dst");
  ASSERT_EQ(copied.size(), data.size() - 100 + 7);
  EXPECT_TRUE(std::equal(data.begin() + 100, data.end(), copied.begin() + 7));
  // Eleven bytes starting 10 before the end runs one byte past it, and the whole call fails
  // instead of copying 10.
  EXPECT_TRUE(src->CopyTo(data.size() - 10, *dst, 0, 11)) << "past the end fails";

  // Into a double, through ordinary writes.
  testing::MemFileSystem mem;
  std::unique_ptr<File> m;
  ASSERT_FALSE(mem.Open("m", OpenMode::kReadWrite, Sharing::kShared, &m));
  // The destination is a MemFileSystem file, so the first 4096 source bytes must land at its
  // offset 0 through the File interface.
  ASSERT_FALSE(src->CopyTo(0, *m, 0, 4096));
  EXPECT_EQ(mem.Content("m"), std::vector<uint8_t>(data.begin(), data.begin() + 4096));
}

TEST(FileSystem, FoldersRenameRemoveFreeSpace) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  ASSERT_FALSE(fs.CreateDirectories(dir / "a/b/c"));
  // CreateDirectories succeeds again on a folder that already exists.
  ASSERT_FALSE(fs.CreateDirectories(dir / "a/b/c")) << "an existing folder is fine";
  EXPECT_TRUE(fs.IsDirectory(dir / "a/b"));
  testing::WriteFile(dir / "a/b/f", Bytes("1"));
  // Fails because the component "f" is a regular file, not a folder.
  EXPECT_TRUE(fs.CreateDirectories(dir / "a/b/f/g"));
  ASSERT_FALSE(fs.Rename(dir / "a/b/f", dir / "a/g"));
  EXPECT_FALSE(fs.Exists(dir / "a/b/f"));
  EXPECT_TRUE(fs.Exists(dir / "a/g"));
  std::vector<DirEntry> entries;
  ASSERT_FALSE(fs.ListDir(dir / "a", &entries));
  // After the move, "a" holds exactly the folder "b" and the file "g".
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_FALSE(fs.Remove(dir / "a/g"));
  // A second Remove of the same path reports ENOENT.
  EXPECT_EQ(fs.Remove(dir / "a/g"), ErrnoError(ENOENT));
  uint64_t free_bytes = 0;
  ASSERT_FALSE(fs.FreeSpace(dir.path(), &free_bytes));
  EXPECT_GT(free_bytes, 0u);
}

TEST(FileSystem, WriteFileAtomicallyReplacesWholeFile) {
  TempDir dir;
  auto& fs = DefaultFileSystem();
  testing::WriteFile(dir / "cfg", Bytes("old old old"));
  // The 11-byte file is replaced by 3 bytes. The next check confirms that no "cfg.tmp" sibling is
  // left behind.
  ASSERT_FALSE(WriteFileAtomically(fs, dir / "cfg", "new", 3));
  EXPECT_EQ(testing::ReadFile(dir / "cfg"), Bytes("new"));
  EXPECT_FALSE(fs.Exists(dir / "cfg.tmp"));
  std::vector<uint8_t> back;
  ASSERT_FALSE(ReadWholeFile(fs, dir / "cfg", &back));
  EXPECT_EQ(back, Bytes("new"));
  // The fourth argument is a size cap. The 3-byte file exceeds a cap of 2, so the read fails with
  // EFBIG.
  EXPECT_EQ(ReadWholeFile(fs, dir / "cfg", &back, 2), ErrnoError(EFBIG));
}

TEST(PathHelpers, SplitAndJoin) {
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  // A bare name has "." as its folder, and a child of the root has "/".
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("a/b/c"), "c");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  // A trailing slash on the first part is not doubled.
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  // An absolute second part replaces the first part entirely.
  EXPECT_EQ(JoinPath("a", "/b"), "/b");
}

TEST(MemFileSystem, PowerLossKeepsSyncedDataAndSomeUnsyncedWrites) {
  testing::MemFileSystem fs;
  std::unique_ptr<File> f;
  ASSERT_FALSE(fs.Open("f", OpenMode::kReadWrite, Sharing::kShared, &f));
  f->WriteAt(0, "AAAA", 4);
  // Only "AAAA" is synced. Both later writes, including the one at offset 4 that would grow the
  // file to 6 bytes, stay unsynced.
  f->Sync();
  f->WriteAt(0, "BB", 2);
  f->WriteAt(4, "CC", 2);
  // With 0.0, no unsynced write survives, so the content falls back to the synced "AAAA".
  fs.PowerLoss(1, 0.0);
  EXPECT_EQ(fs.Content("f"), Bytes("AAAA"));
  f->WriteAt(0, "BB", 2);
  // With 1.0, the unsynced "BB" survives over the synced "AAAA", giving "BBAA". The earlier "CC"
  // was already dropped by the first power loss.
  fs.PowerLoss(1, 1.0);
  EXPECT_EQ(fs.Content("f"), Bytes("BBAA"));
}

TEST(FaultInjectingFileSystem, FailsTheNthWriteAndSync) {
  testing::MemFileSystem mem;
  testing::FaultInjectingFileSystem fs(mem);
  std::unique_ptr<File> f;
  ASSERT_FALSE(fs.Open("f", OpenMode::kReadWrite, Sharing::kShared, &f));
  // Writes are counted from 1 from this call on, so only the second write below fails, with EIO.
  fs.FailNthWrite(2);
  EXPECT_FALSE(f->WriteAt(0, "a", 1));
  EXPECT_EQ(f->WriteAt(1, "b", 1), ErrnoError(EIO));
  EXPECT_FALSE(f->WriteAt(1, "c", 1)) << "not sticky";
  // "ac" shows the failed write left nothing at offset 1 and the retry filled it.
  EXPECT_EQ(mem.Content("f"), Bytes("ac"));
  // With sticky set, the first sync and every one after it fail. Fired reports that an injected
  // fault was triggered.
  fs.FailNthSync(1, /*sticky=*/true);
  EXPECT_TRUE(f->Sync());
  EXPECT_TRUE(f->Sync());
  EXPECT_TRUE(fs.Fired());
}

}  // namespace
}  // namespace tessaril::platform
