/*
 * Implements the `File` and `FileSystem` interfaces on POSIX descriptors, plus the shared helpers
 * built on them. `PosixFile` owns one descriptor and closes it when destroyed.
 * `PosixFileSystem::Open` creates it, takes the optional flock, and only then truncates. The
 * base-class `CopyTo` and `ReadExactAt` use only the virtual `ReadAt`/`WriteAt`, so any other
 * `File` gets them too. `WriteFileAtomically` chains Open, WriteAt, Sync, Rename and SyncDir in
 * that order.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace tessaril::platform {

std::error_code ErrnoError(int err) { return std::error_code(err, std::generic_category()); }

// Copies through one buffer of min(n, 1 MiB): 300 bytes allocate 300, and 3 MiB take three 1 MiB
// rounds. A short source fails with ENODATA from ReadExactAt, and bytes already written to `dest`
// stay there.
std::error_code File::CopyTo(uint64_t pos, File& dest, uint64_t dest_pos, uint64_t n) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
    if (auto ec = ReadExactAt(pos, buf.data(), want)) return ec;
    if (auto ec = dest.WriteAt(dest_pos, buf.data(), want)) return ec;
    pos += want;
    dest_pos += want;
    n -= want;
  }
  return {};
}

std::error_code File::ReadExactAt(uint64_t pos, void* buf, size_t n) {
  size_t done = 0;
  if (auto ec = ReadAt(pos, buf, n, &done)) return ec;
  // ReadAt reports a short count only at end of file, so a shortfall here means the range runs
  // past the end.
  if (done != n) return ErrnoError(ENODATA);
  return {};
}

namespace {

// pread/pwrite take off_t; positions beyond its range are refused up front.
bool FitsOffT(uint64_t pos, uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // Compares `n` with `kMax - pos` instead of adding, so the check itself cannot overflow; pos =
  // kMax with n = 1 is refused.
  return pos <= kMax && n <= kMax - pos;
}

// Large buffers are written in slices of this size. A single write of
// several megabytes makes the kernel put the new data into large page-cache
// folios, whose allocation (compaction on a fragmented machine) made 4 MiB
// writes five to ten times slower than the same bytes in 256 KiB writes;
// the slices cost a few more calls and nothing else.
constexpr size_t kWriteSlice = size_t{256} << 10;

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  std::error_code ReadAt(uint64_t pos, void* buf, size_t n, size_t* done) override {
    *done = 0;
    if (!FitsOffT(pos, n)) return ErrnoError(EOVERFLOW);
    auto* p = static_cast<uint8_t*>(buf);
    while (*done < n) {
      // pread returns ssize_t, so one request may not exceed SSIZE_MAX; the loop also absorbs
      // partial reads.
      size_t want = std::min<size_t>(n - *done, SSIZE_MAX);
      ssize_t r = ::pread(fd_, p + *done, want, static_cast<off_t>(pos + *done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return LastErrno();
      }
      // Zero bytes means end of file: success with `*done` short of `n`.
      if (r == 0) break;
      *done += static_cast<size_t>(r);
    }
    return {};
  }

  std::error_code WriteAt(uint64_t pos, const void* buf, size_t n) override {
    if (!FitsOffT(pos, n)) return ErrnoError(EOVERFLOW);
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
      // A 1 MiB buffer becomes four 256 KiB pwrites; the loop also continues after a partial
      // write.
      size_t want = std::min<size_t>(n - done, kWriteSlice);
      ssize_t r = ::pwrite(fd_, p + done, want, static_cast<off_t>(pos + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return LastErrno();
      }
      // A zero-byte write would make no progress, so it becomes EIO instead of an endless loop.
      if (r == 0) return ErrnoError(EIO);
      done += static_cast<size_t>(r);
    }
    return {};
  }

  std::error_code Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return LastErrno();
    *size = static_cast<uint64_t>(st.st_size);
    return {};
  }

  std::error_code Truncate(uint64_t size) override {
    if (!FitsOffT(size, 0)) return ErrnoError(EOVERFLOW);
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return LastErrno();
    }
    return {};
  }

  std::error_code Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return LastErrno();
    }
    return {};
  }

  void StartWriteback() override {
    // A hint: a failure shows up again, and is reported, at Sync.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  std::error_code CopyTo(uint64_t pos, File& dest, uint64_t dest_pos, uint64_t n) override {
    auto* out = dynamic_cast<PosixFile*>(&dest);
    // The fast path needs both ends to be PosixFiles and both ranges to fit off_t; otherwise the
    // generic copy does the work.
    if (out == nullptr || !FitsOffT(pos, n) || !FitsOffT(dest_pos, n)) {
      return File::CopyTo(pos, dest, dest_pos, n);
    }
    auto in_off = static_cast<off_t>(pos);
    auto out_off = static_cast<off_t>(dest_pos);
    uint64_t left = n;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, size_t{1} << 30));
      // The kernel advances `in_off` and `out_off` itself. Each call is capped at 1 GiB.
      ssize_t r = ::copy_file_range(fd_, &in_off, out->fd_, &out_off, want, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
          uint64_t copied = n - left;
          // Falling back partway resumes where the kernel stopped: with n = 3 GiB and 1 GiB done,
          // the generic copy moves the remaining 2 GiB from pos + 1 GiB.
          return File::CopyTo(pos + copied, dest, dest_pos + copied, left);
        }
        return LastErrno();
      }
      // The source ended before `n` bytes; ENODATA matches ReadExactAt.
      if (r == 0) return ErrnoError(ENODATA);
      left -= static_cast<uint64_t>(r);
    }
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::error_code Open(const std::string& path, OpenMode mode, Sharing sharing,
                       std::unique_ptr<File>* out) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      // kReadWrite and kCreateTruncate open alike; the emptying happens after locking, below. Mode
      // 0644 applies only when the file is created.
      case OpenMode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::kCreateTruncate: flags |= O_RDWR | O_CREAT; break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastErrno();
    auto file = std::make_unique<PosixFile>(fd);
    if (sharing == Sharing::kExclusive) {
      // A reader takes a shared lock and a writer an exclusive one. LOCK_NB makes a held lock fail
      // at once; that failure becomes EBUSY.
      int op = (mode == OpenMode::kRead ? LOCK_SH : LOCK_EX) | LOCK_NB;
      int r;
      do {
        r = ::flock(fd, op);
      } while (r != 0 && errno == EINTR);
      // Returning here destroys `file`, which closes the descriptor and drops any lock.
      if (r != 0) return errno == EWOULDBLOCK ? ErrnoError(EBUSY) : LastErrno();
    }
    // Emptied only once the lock is held, so a busy file is never clobbered.
    if (mode == OpenMode::kCreateTruncate) {
      if (auto ec = file->Truncate(0)) return ec;
    }
    *out = std::move(file);
    return {};
  }

  std::error_code Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return LastErrno();
    return {};
  }

  std::error_code Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // A folder makes unlink fail with EISDIR or EPERM; only then is rmdir tried. The final errno
    // is from whichever call ran last.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return LastErrno();
  }

  std::error_code CreateDirectories(const std::string& path) override {
    if (path.empty()) return {};
    std::string prefix;
    size_t start = 0;
    // Creates each prefix ending at a '/', then the whole path: "a/b/c" makes "a", "a/b", "a/b/c".
    // The empty prefix of "/x" is skipped, and EEXIST counts as success.
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      prefix = path.substr(0, slash);
      start = slash + 1;
      if (prefix.empty() || prefix == "." || prefix == "..") continue;
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return LastErrno();
    }
    // mkdir also gives EEXIST when a plain file has the name, which this check turns into ENOTDIR.
    if (!IsDirectory(path)) return ErrnoError(ENOTDIR);
    return {};
  }

  std::error_code ListDir(const std::string& path, std::vector<DirEntry>* out) override {
    out->clear();
    DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
    if (dir == nullptr) return LastErrno();
    const std::string base = path.empty() ? "." : path;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // When d_type cannot tell, stat decides. stat follows links, so a link to a folder lists as
      // a folder.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) is_dir = IsDirectory(JoinPath(base, name));
      out->push_back({std::move(name), is_dir});
    }
    ::closedir(dir);
    return {};
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool IsDirectory(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::error_code FreeSpace(const std::string& path, uint64_t* bytes) override {
    struct statvfs st;
    if (::statvfs(path.empty() ? "." : path.c_str(), &st) != 0) return LastErrno();
    *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return {};
  }

  std::error_code SyncDir(const std::string& path) override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastErrno();
    int r = ::fsync(fd);
    // Saved before close, which could overwrite errno.
    int err = errno;
    ::close(fd);
    return r == 0 ? std::error_code{} : ErrnoError(err);
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  // Built on first use; C++ makes this initialization thread-safe.
  static PosixFileSystem fs;
  return fs;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "b" gives ".", "/b" gives "/", and "a/b/c" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "a/b" gives "b"; a trailing slash, as in "a/", gives "".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  // JoinPath("x", "/y") is "/y", and JoinPath("x/", "y") is "x/y".
  if (base.empty() || rel.front() == '/') return rel;
  if (base.back() == '/') return base + rel;
  return base + "/" + rel;
}

std::error_code ReadWholeFile(FileSystem& fs, const std::string& path, std::vector<uint8_t>* out,
                              uint64_t limit) {
  std::unique_ptr<File> file;
  if (auto ec = fs.Open(path, OpenMode::kRead, Sharing::kShared, &file)) return ec;
  uint64_t size = 0;
  if (auto ec = file->Size(&size)) return ec;
  // The size is checked before anything is allocated. A file that shrinks after Size makes
  // ReadExactAt fail with ENODATA.
  if (size > limit) return ErrnoError(EFBIG);
  out->resize(static_cast<size_t>(size));
  return file->ReadExactAt(0, out->data(), out->size());
}

std::error_code WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data,
                                    size_t n) {
  // Same folder as `path`, so the rename stays within one file system.
  const std::string temp = path + ".tmp";
  {
    std::unique_ptr<File> file;
    if (auto ec = fs.Open(temp, OpenMode::kCreateTruncate, Sharing::kShared, &file)) return ec;
    if (auto ec = file->WriteAt(0, data, n)) return ec;
    if (auto ec = file->Sync()) return ec;
  }
  if (auto ec = fs.Rename(temp, path)) {
    // The Remove result is ignored so that the rename error is the one returned.
    fs.Remove(temp);
    return ec;
  }
  // Syncing the parent folder makes the rename itself durable.
  return fs.SyncDir(DirName(path));
}

}  // namespace tessaril::platform
