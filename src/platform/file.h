// Files and folders: the one place where the programs touch the file system.
//
// Everything goes through two small interfaces, `File` and `FileSystem`, so
// that tests can substitute an in-memory, fault-injecting or power-loss double
// (tests/support). `DefaultFileSystem()` is the POSIX implementation.
//
// Errors are `std::error_code`s holding an errno value (generic category);
// an empty error_code is success. Calls are retried on EINTR. Nothing here
// throws, and destructors never fail loudly.
//
// Paths given to these interfaces are native ('/'-separated); relative paths
// of the game's own data ("Corvane\LuaFiles514\...") go through ResolvePath
// (path.h) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tessaril::platform {

std::error_code ErrnoError(int err);
inline std::error_code LastErrno() { return ErrnoError(errno); }

// An open file. Not thread-safe: one owner uses it at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `n` bytes at `pos` into `buf`; `*done` is the number read,
  // smaller than `n` only at the end of the file.
  virtual std::error_code ReadAt(uint64_t pos, void* buf, size_t n, size_t* done) = 0;
  // Writes all `n` bytes at `pos` or fails; the file grows as needed.
  virtual std::error_code WriteAt(uint64_t pos, const void* buf, size_t n) = 0;
  virtual std::error_code Size(uint64_t* size) = 0;
  virtual std::error_code Truncate(uint64_t size) = 0;
  // Makes every completed write durable (fdatasync).
  virtual std::error_code Sync() = 0;
  // Starts writing the file's modified cached data out to the disk without
  // waiting for it (sync_file_range), so that a later Sync has less left to
  // wait for. Only a hint: nothing is durable before Sync. Does nothing by
  // default.
  virtual void StartWriteback() {}

  // Copies `n` bytes at `pos` of this file to `dest` at `dest_pos`. The
  // POSIX file uses copy_file_range between two POSIX files; everything else
  // goes through ReadAt and dest.WriteAt. Fails when fewer bytes exist.
  virtual std::error_code CopyTo(uint64_t pos, File& dest, uint64_t dest_pos, uint64_t n);

  // Reads exactly `n` bytes or fails; a read past the end of the file fails
  // with ENODATA.
  std::error_code ReadExactAt(uint64_t pos, void* buf, size_t n);
};

enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // read and write, created when missing, never truncated
  kCreateTruncate,  // read and write, created or emptied
};

// How other openers are kept out, like a Windows share mode of 0. Advisory
// (flock): it keeps out our own programs, not arbitrary ones.
enum class Sharing {
  kShared,     // anyone may open it
  kExclusive,  // fails with errc::device_or_resource_busy while another
               // exclusive or shared-locked opener holds it
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual std::error_code Open(const std::string& path, OpenMode mode, Sharing sharing,
                               std::unique_ptr<File>* out) = 0;
  // Replaces `to` atomically when it exists.
  virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code Remove(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is fine.
  virtual std::error_code CreateDirectories(const std::string& path) = 0;
  virtual std::error_code ListDir(const std::string& path, std::vector<DirEntry>* out) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual bool IsDirectory(const std::string& path) = 0;
  virtual std::error_code FreeSpace(const std::string& path, uint64_t* bytes) = 0;
  // Makes the folder's entries (creations, renames, removals) durable.
  virtual std::error_code SyncDir(const std::string& path) = 0;
};

// The process-wide POSIX file system.
FileSystem& DefaultFileSystem();

// Folder part of a native path ("." when there is none).
std::string DirName(const std::string& path);
// Last component of a native path.
std::string BaseName(const std::string& path);
// Joins two native paths; `rel` absolute wins.
std::string JoinPath(const std::string& base, const std::string& rel);

// Reads a whole small file. Fails on files larger than `limit`.
std::error_code ReadWholeFile(FileSystem& fs, const std::string& path, std::vector<uint8_t>* out,
                              uint64_t limit = uint64_t{1} << 31);
// Replaces a small file safely: temporary file beside it, write, sync,
// rename, sync the folder.
std::error_code WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data,
                                    size_t n);

}  // namespace tessaril::platform
