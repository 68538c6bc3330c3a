/*
 * Publishes a client folder as a tar archive with a trailing ".index" manifest, optionally writing
 * a one-line list file that names the archive's URL. Publish checks the options, uses Walker to
 * list the folder depth first in byte order and CheckCaseClashes to reject case clashes. It then
 * writes through ArchiveStream into a TempFile beside the target: a header per folder, and header,
 * data and padding per file via CopyFile, which computes the CRCs with FileCrc while copying. Next
 * come the manifest member and two zero blocks. Each TempFile fills one slot of a global table
 * that OnTerminatingSignal reads, and it commits by syncing and renaming over its target.
 */
#include "publish/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "publish/manifest_writer.h"
#include "publish/tar_header.h"

namespace tessaril::tools {

namespace {

// Copy buffer: file data is read straight into it and written out from it.
constexpr size_t kBufferSize = 1u << 20;
// Walker refuses a top-level entry with this name, so the manifest is the archive's only ".index"
// at the top.
constexpr char kIndexName[] = ".index";

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// ---------------------------------------------------------------------------
// Temporary files, removed on every way out, signals included

// The temporary files being written (the archive's and the list file's),
// for the signal handler. A slot's path is complete before its flag is
// raised, and the flag drops before the file is renamed or removed.
constexpr int kTempSlots = 2;
// Fixed arrays, because the signal handler cannot allocate or touch std::string.
char g_temp_path[kTempSlots][PATH_MAX];
volatile sig_atomic_t g_temp_set[kTempSlots] = {};

// Unlinks each temporary file whose flag is up, then restores the default action and re-raises, so
// the process still ends by the signal.
void OnTerminatingSignal(int sig) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_temp_set[i]) ::unlink(g_temp_path[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Owns one temporary file and its descriptor; the destructor closes and unlinks it unless Commit
// has renamed it. Slot 0 is the archive's, slot 1 the list file's.
class TempFile {
 public:
  // `slot`: which of the signal handler's slots the file takes.
  explicit TempFile(int slot) : slot_(slot) {}
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a hidden temporary file beside `target`, readable by all (a
  // file to publish).
  bool Create(const std::string& target, std::string* error) {
    const size_t slash = target.rfind('/');
    // The folder keeps its '/', so "out/a.tar" gives "out/.tessaril-publish.XXXXXX" and "a.tar"
    // gives a name in the working folder; same folder, so the later rename stays on one file
    // system.
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    path_ = folder + ".tessaril-publish.XXXXXX";
    // The path plus its NUL must fit the handler's slot.
    if (path_.size() >= sizeof g_temp_path[slot_]) {
      *error = target + ": path too long";
      return false;
    }
    // mkostemp fills in the XXXXXX of path_ in place.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *error = target + ": cannot create: " + ErrnoText(errno);
      // Cleared so Discard does not unlink the unfilled template name.
      path_.clear();
      return false;
    }
    std::memcpy(g_temp_path[slot_], path_.c_str(), path_.size() + 1);
    // Keeps the path copy ahead of the flag store, so the handler never reads a half-written path.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temp_set[slot_] = 1;
    ::fchmod(fd_, 0644);
    return true;
  }

  int fd() const { return fd_; }

  // Syncs, closes and renames the file over `target`, then syncs the folder
  // so that the new name survives a crash.
  bool Commit(const std::string& target, std::string* error) {
    // Synced before the rename so the new name never points at unwritten data; exchange marks the
    // descriptor gone even when close fails, so Discard will not close it twice.
    if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0) {
      *error = target + ": cannot write: " + ErrnoText(errno);
      return false;
    }
    g_temp_set[slot_] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      *error = target + ": cannot write: " + ErrnoText(errno);
      return false;  // the destructor removes the file
    }
    // The temporary name no longer exists; clearing it keeps Discard from unlinking anything.
    path_.clear();
    const size_t slash = target.rfind('/');
    // "a/b.tar" gives "a", "/b.tar" gives "/", "b.tar" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the commit; the rename has already
    // happened.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }

 private:
  void Discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) {
      g_temp_set[slot_] = 0;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      ::unlink(path_.c_str());
      path_.clear();
    }
  }

  int slot_;
  std::string path_;
  int fd_ = -1;
};

// Writes the whole of [data, data + n) to `fd`.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  // Loops over short writes and retries on EINTR; a write of 0 bytes is turned into EIO so the
  // caller's errno always has a meaning.
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The archive's byte stream

// Buffers the archive's bytes and counts them, so that every member knows
// its offset. File data is read directly into the free part of the buffer.
class ArchiveStream {
 public:
  explicit ArchiveStream(int fd) : fd_(fd), buffer_(kBufferSize) {}

  uint64_t offset() const { return offset_; }
  // The errno of the failed flush, kept because later calls may overwrite errno.
  int error() const { return errno_; }

  // Copies through Space and Commit, so the buffer is flushed only when it is full.
  bool Append(const uint8_t* data, size_t n) {
    while (n > 0) {
      size_t room;
      uint8_t* space = Space(&room);
      if (space == nullptr) return false;
      const size_t take = std::min(n, room);
      std::memcpy(space, data, take);
      Commit(take);
      data += take;
      n -= take;
    }
    return true;
  }

  bool Zeros(size_t n) {
    static constexpr uint8_t kZeros[kTarBlock] = {};
    while (n > 0) {
      const size_t take = std::min(n, sizeof kZeros);
      if (!Append(kZeros, take)) return false;
      n -= take;
    }
    return true;
  }

  // Free space at the buffer's end, flushing first when there is none;
  // nullptr when that flush fails.
  uint8_t* Space(size_t* room) {
    // On success at least one byte is free, since a full buffer is flushed first.
    if (used_ == buffer_.size() && !Flush()) return nullptr;
    *room = buffer_.size() - used_;
    return buffer_.data() + used_;
  }
  // `n` bytes of that space are now archive bytes.
  void Commit(size_t n) {
    used_ += n;
    // Counts committed bytes whether flushed or not, so offset() is the archive position of the
    // next byte.
    offset_ += n;
  }

  bool Flush() {
    if (used_ == 0) return true;
    if (!WriteAll(fd_, buffer_.data(), used_)) {
      errno_ = errno;
      return false;
    }
    // Reset only on success; after a failed write the buffer still holds the unwritten bytes.
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  int errno_ = 0;
};

// ---------------------------------------------------------------------------
// The client folder

struct Item {
  std::string rel;  // '/' separators; no trailing '/' for folders
  bool folder = false;
  uint32_t mode = 0;
  uint64_t mtime = 0;
  // Used only for the progress total; CopyFile takes the real size from the open file.
  uint64_t size = 0;  // at the time of the walk
};

// Times before 1970 become 0, because the tar and manifest fields are unsigned.
uint64_t Seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec); }

// Device and inode identify the archive and list file however their paths are spelled.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

class Walker {
 public:
  Walker(std::string root, std::vector<FileId> skip) : root_(std::move(root)), skip_(std::move(skip)) {}

  // Lists the folder `rel` ("" for the root): its entries in byte order,
  // each folder followed by its content.
  bool Walk(const std::string& rel, std::vector<Item>* items, std::string* error) {
    const std::string dir_path = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
      *error = dir_path + ": cannot read: " + ErrnoText(errno);
      return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // read afterwards to tell the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      errno = 0;
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) {
      *error = dir_path + ": cannot read: " + ErrnoText(read_error);
      return false;
    }
    // std::string compares as unsigned bytes, so "B" sorts before "a".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      const std::string child_path = root_ + "/" + child_rel;
      struct stat st;
      // lstat, so a symbolic link is seen as a link and refused rather than followed.
      if (::lstat(child_path.c_str(), &st) != 0) {
        *error = child_path + ": cannot read: " + ErrnoText(errno);
        return false;
      }
      const FileId id{st.st_dev, st.st_ino};
      // The skip test runs before Check, so the archive or list file lying in the folder is
      // neither refused nor published.
      if (S_ISREG(st.st_mode) && std::find(skip_.begin(), skip_.end(), id) != skip_.end()) continue;
      if (!Check(child_rel, st, error)) return false;
      Item item;
      item.rel = child_rel;
      item.folder = S_ISDIR(st.st_mode);
      item.mode = st.st_mode & 07777;
      item.mtime = Seconds(st.st_mtim);
      item.size = item.folder ? 0 : static_cast<uint64_t>(st.st_size);
      items->push_back(item);
      // The folder's own item is pushed before its content, which gives the depth-first order of
      // the archive.
      if (item.folder && !Walk(child_rel, items, error)) return false;
    }
    return true;
  }

 private:
  // Applies the refusal rules in order and finally builds a trial header (with the folder's '/')
  // to prove that the path fits ustar; the header itself is thrown away.
  bool Check(const std::string& rel, const struct stat& st, std::string* error) {
    const std::string path = root_ + "/" + rel;
    if (S_ISLNK(st.st_mode)) {
      *error = path + ": symbolic links are not published";
      return false;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      *error = path + ": neither a folder nor a regular file";
      return false;
    }
    // Only a top-level entry can equal ".index"; deeper paths hold a '/'.
    if (rel == kIndexName) {
      *error = path + ": the name \".index\" at the top is the manifest's";
      return false;
    }
    if (!IsValidUtf8(rel)) {
      *error = path + ": the name is not valid UTF-8";
      return false;
    }
    // "C:x" or "c:" is refused, since the installer reads such a path as a drive.
    if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] >= 'a' && rel[0] <= 'z') || (rel[0] >= 'A' && rel[0] <= 'Z'))) {
      *error = path + ": the installer takes a path starting with \"" + rel.substr(0, 2) + "\" for a drive";
      return false;
    }
    if (rel.find('\\') != std::string::npos) {
      *error = path + ": the name holds '\\', the separator of manifest paths";
      return false;
    }
    TarMember member;
    member.path = S_ISDIR(st.st_mode) ? rel + "/" : rel;
    member.type = S_ISDIR(st.st_mode) ? kTarFolder : kTarFile;
    TarHeader header;
    std::string problem;
    if (!MakeTarHeader(member, &header, &problem)) {
      *error = path + ": " + problem;
      return false;
    }
    return true;
  }

  std::string root_;
  std::vector<FileId> skip_;
};

// Lowers ASCII letters only; other bytes stay as they are.
std::string FoldAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Two paths that the installer would take for one, where one is a file.
// Folders that differ only in case merge harmlessly.
bool CheckCaseClashes(const std::string& root, const std::vector<Item>& items, std::string* error) {
  std::map<std::string, const Item*> seen;
  for (const Item& item : items) {
    // The map keeps the first item for each folded path; a later item with the same key is
    // compared against it.
    auto [it, inserted] = seen.emplace(FoldAscii(item.rel), &item);
    // Two folders may clash; "Data/a.bin" after the folder "data" passes, but files "data/a.bin"
    // and "Data/a.bin" fail.
    if (inserted || (it->second->folder && item.folder)) continue;
    *error = root + "/" + item.rel + ": differs from \"" + it->second->rel +
             "\" only in letter case; the installer would take them for one " +
             (it->second->folder || item.folder ? "path" : "file");
    return false;
  }
  return true;
}

// Pushes the id of any existing path, and returns true only when that path is a folder; an empty
// or missing path pushes nothing.
bool GetFileId(const std::string& path, std::vector<FileId>* ids) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  ids->push_back({st.st_dev, st.st_ino});
  return S_ISDIR(st.st_mode);
}

// Copies one file into the archive as a member, computing its CRCs on the
// way. The size and time come from the open file, so a file replaced since
// the walk is archived as it is now.
bool CopyFile(const std::string& root, const Item& item, const PublishOptions& options, ArchiveStream* out,
              const std::string& out_name, ManifestRecord* record, uint64_t* done, uint64_t total,
              const PublishProgress& progress, std::string* error) {
  const std::string path = root + "/" + item.rel;
  // O_NOFOLLOW makes the open fail if the path became a symbolic link after the walk.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = path + ": cannot read: " + ErrnoText(errno);
    return false;
  }
  platform::UniqueFd in(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = path + ": cannot read: " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": no longer a regular file";
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto size = static_cast<uint64_t>(st.st_size);

  TarMember member;
  member.path = item.rel;
  member.mode = st.st_mode & 07777;
  member.size = size;
  member.mtime = Seconds(st.st_mtim);
  TarHeader header;
  if (!MakeTarHeader(member, &header, error)) {
    *error = path + ": " + *error;
    return false;
  }
  record->path = item.rel;
  record->size = size;
  record->write_time = member.mtime;
  // Taken before the header is appended, so it is the header's position.
  record->offset = out->offset();
  // With defaults a 16 MiB file gets chunk CRCs (four chunks of 4 MiB), while a file one byte
  // shorter does not.
  const bool chunked = size > 0 && size >= options.chunk_min;
  record->chunk_size = chunked ? options.chunk_size : 0;

  auto write_failed = [&]() {
    *error = out_name + ": cannot write: " + ErrnoText(out->error());
    return false;
  };
  if (!out->Append(header.data(), header.size())) return write_failed();
  FileCrc crc(record->chunk_size);
  uint64_t left = size;
  // Reads straight into the stream's free space; at most `left` bytes, so a file that grew since
  // the fstat is cut to its fstat size.
  while (left > 0) {
    size_t room;
    uint8_t* space = out->Space(&room);
    if (space == nullptr) return write_failed();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
    const ssize_t got = ::read(fd, space, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": cannot read: " + ErrnoText(errno);
      return false;
    }
    if (got == 0) {
      *error = path + ": changed while it was read (shorter than " + std::to_string(size) + " bytes)";
      return false;
    }
    // The CRC is taken over the bytes before Commit; they stay in the buffer until the next flush.
    crc.Update(space, static_cast<size_t>(got));
    out->Commit(static_cast<size_t>(got));
    left -= static_cast<uint64_t>(got);
    *done += static_cast<uint64_t>(got);
    // Capped because files that grew since the walk can push done past total.
    if (progress) progress(std::min(*done, total), total);
  }
  if (!out->Zeros(static_cast<size_t>(TarPadding(size)))) return write_failed();
  record->checksum = crc.crc();
  record->chunk_checksums = crc.TakeChunkCrcs();
  return true;
}

bool WriteListFile(const PublishOptions& options, TempFile* temp, std::string* error) {
  const std::string line = options.url + "\n";
  if (!WriteAll(temp->fd(), reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
    *error = options.list + ": cannot write: " + ErrnoText(errno);
    return false;
  }
  return temp->Commit(options.list, error);
}

}  // namespace

// Control characters are checked byte by byte before the blank test, so only ' ' is left for that
// test; bytes from 0x80 go on to the UTF-8 check.
std::string ArchiveUrlProblem(std::string_view url) {
  if (url.empty()) return "the URL is empty";
  if (url.size() > kMaxArchiveUrlBytes) {
    return "the URL is longer than " + std::to_string(kMaxArchiveUrlBytes) +
           " bytes, more than the installer's resume records hold";
  }
  for (const char c : url) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return "the URL holds a control character";
  }
  if (url.front() == ' ' || url.back() == ' ') return "the URL starts or ends with a blank";
  if (url.starts_with("//")) return "the URL starts with \"//\", which makes a comment line";
  if (!IsValidUtf8(url)) return "the URL is not valid UTF-8";
  return "";
}

bool Publish(const PublishOptions& options, const PublishProgress& progress, PublishSummary* summary,
             std::string* error) {
  *summary = {};
  // A chunk size of 0 is the records' mark for no chunk list.
  if (options.chunk_size == 0) {
    *error = "the chunk size must be at least 1 byte";
    return false;
  }
  // The list file and the URL are given together or not at all.
  if (!options.list.empty() || !options.url.empty()) {
    if (options.list.empty() || options.url.empty()) {
      *error = "a list file needs both its path and the URL";
      return false;
    }
    if (std::string problem = ArchiveUrlProblem(options.url); !problem.empty()) {
      *error = options.url + ": " + problem;
      return false;
    }
  }
  // The root is named as given in messages, without a trailing '/'.
  std::string root = options.dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat root_st;
  // An empty root has no errno, so it is reported with ENOENT's text.
  if (root.empty() || ::stat(root.c_str(), &root_st) != 0) {
    *error = (root.empty() ? std::string("\"\"") : root) + ": " + ErrnoText(root.empty() ? ENOENT : errno);
    return false;
  }
  if (!S_ISDIR(root_st.st_mode)) {
    *error = root + ": not a folder";
    return false;
  }
  std::vector<FileId> skip;
  if (GetFileId(options.out, &skip)) {
    *error = options.out + ": is a folder";
    return false;
  }
  if (GetFileId(options.list, &skip)) {
    *error = options.list + ": is a folder";
    return false;
  }
  // skip holds two ids only when both files exist; equal ids mean two spellings of one file.
  if (!options.list.empty() && (options.list == options.out || (skip.size() == 2 && skip[0] == skip[1]))) {
    *error = options.list + ": the list file and the archive are one file";
    return false;
  }

  std::vector<Item> items;
  Walker walker(root, skip);
  if (!walker.Walk("", &items, error)) return false;
  if (!CheckCaseClashes(root, items, error)) return false;
  uint64_t total = 0;
  for (const Item& item : items) {
    if (item.folder) {
      ++summary->folders;
    } else {
      ++summary->files;
      total += item.size;
    }
  }
  // Folders alone are refused; the manifest needs at least one file.
  if (summary->files == 0) {
    *error = root + ": no files to publish";
    return false;
  }

  // Both files are created before the long copy, so that an unwritable
  // place fails at once.
  TempFile temp(0);
  if (!temp.Create(options.out, error)) return false;
  TempFile list_temp(1);
  if (!options.list.empty() && !list_temp.Create(options.list, error)) return false;
  // Any early return below lets both TempFile destructors remove their files.
  ArchiveStream out(temp.fd());
  auto write_failed = [&]() {
    *error = options.out + ": cannot write: " + ErrnoText(out.error());
    return false;
  };
  std::vector<ManifestRecord> records;
  records.reserve(static_cast<size_t>(summary->files));
  uint64_t done = 0;
  uint64_t newest = 0;
  if (progress) progress(0, total);
  for (const Item& item : items) {
    // Folder members carry no data, so they need no padding.
    if (item.folder) {
      TarMember member;
      member.path = item.rel + "/";
      member.type = kTarFolder;
      member.mode = item.mode;
      member.mtime = item.mtime;
      TarHeader header;
      if (!MakeTarHeader(member, &header, error)) {
        *error = root + "/" + item.rel + ": " + *error;
        return false;
      }
      if (!out.Append(header.data(), header.size())) return write_failed();
      continue;
    }
    ManifestRecord record;
    if (!CopyFile(root, item, options, &out, options.out, &record, &done, total, progress, error)) return false;
    summary->file_bytes += record.size;
    newest = std::max(newest, record.write_time);
    records.push_back(std::move(record));
  }

  const std::string json = ManifestJson(records);
  // The ".index" header must lie strictly inside the installer's tail.
  const uint64_t index_span = kTarBlock + json.size() + TarPadding(json.size()) + 2 * kTarBlock;
  if (index_span >= kInstallerTail) {
    *error = root + ": the manifest of " + std::to_string(records.size()) + " files takes " +
             std::to_string(json.size()) + " bytes, too many for the installer's 10 MiB tail";
    return false;
  }
  TarMember index;
  index.path = kIndexName;
  index.size = json.size();
  // The newest file's time, not the clock's: the same folder gives the
  // same archive.
  index.mtime = newest;
  index.data_crc = libdeflate_crc32(0, json.data(), json.size());
  TarHeader header;
  if (!MakeTarHeader(index, &header, error)) return false;
  // Flushed here so Commit's fsync covers every byte.
  if (!out.Append(header.data(), header.size()) ||
      !out.Append(reinterpret_cast<const uint8_t*>(json.data()), json.size()) ||
      !out.Zeros(static_cast<size_t>(TarPadding(json.size()) + 2 * kTarBlock)) || !out.Flush()) {
    return write_failed();
  }
  summary->manifest_bytes = json.size();
  summary->archive_bytes = out.offset();
  if (!temp.Commit(options.out, error)) return false;
  // The list file is written only after the archive is in place, so it never names an archive that
  // was not written.
  if (!options.list.empty() && !WriteListFile(options, &list_temp, error)) return false;
  return true;
}

void RemoveTemporaryFilesOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  // Each of the three signals gets the same handler, which resets its own action before
  // re-raising.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tessaril::tools
