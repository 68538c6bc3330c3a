#include "patch/patch_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "patch/patch_engine.h"
#include "patch/patch_list.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/message_box.h"
#include "platform/path.h"
#include "platform/trace.h"

namespace tessaril::patch {

namespace {

using platform::Boxes;
using platform::Trace;

constexpr uint8_t kFolderCode = 'd';
constexpr uint8_t kFileCode = 'f';
constexpr uint8_t kEndCode = 'e';

constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kCopyBufferSize = 64 * 1024;

// Message numbers of the catalog.
constexpr int kMsgUnpackFailed = 25;
constexpr int kMsgUnpacking = 26;
constexpr int kMsgUnpackingBundle = 27;
constexpr int kMsgOpenFailed = 28;
constexpr int kMsgCreatingFolder = 29;
constexpr int kMsgWritingFile = 30;
constexpr int kMsgWriteFailed = 31;

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

// Native path of a name: a relative one is a game path below the current
// folder, found without regard to case; an absolute one (a caller's own
// path, never a name from a bundle) is taken as it is.
std::string NativePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return platform::ResolvePath(name);
}

void Box(const std::string& text, const std::string& caption) {
  Boxes().Show(text, caption, platform::MsgButtons::kOk, platform::MsgIcon::kNone);
}

// Sequential reads of the bundle in large pieces. A read error counts as
// the end of the bundle: the records read so far stay valid, and the
// structural error that follows is reported like a bundle cut short.
class BundleReader {
 public:
  explicit BundleReader(std::unique_ptr<platform::File> file)
      : file_(std::move(file)), buffer_(kReadBufferSize) {}

  // Copies up to `n` bytes; fewer only at the end of the bundle.
  size_t Read(void* out, size_t n) {
    auto* dest = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
      if (head_ == tail_ && !Fill()) break;
      size_t take = std::min(n - done, tail_ - head_);
      std::copy_n(buffer_.data() + head_, take, dest + done);
      head_ += take;
      done += take;
    }
    return done;
  }

  // Hands the next bytes, at most `max`, without copying; empty at the end.
  std::string_view Peek(size_t max) {
    if (head_ == tail_) Fill();
    return {reinterpret_cast<const char*>(buffer_.data()) + head_, std::min(max, tail_ - head_)};
  }
  void Skip(size_t n) { head_ += n; }

 private:
  bool Fill() {
    if (eof_) return false;
    size_t got = 0;
    if (file_->ReadAt(offset_, buffer_.data(), buffer_.size(), &got) || got == 0) {
      eof_ = true;
      return false;
    }
    offset_ += got;
    head_ = 0;
    tail_ = got;
    return true;
  }

  std::unique_ptr<platform::File> file_;
  std::vector<uint8_t> buffer_;
  uint64_t offset_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool eof_ = false;
};

std::error_code WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return platform::LastErrno();
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes a file record's content to `target`. The content goes to a new
// file beside the target, which then replaces it by a rename: a crash never
// leaves a half-written file under the target's name, and a symbolic link
// at the target is replaced, never written through. Content missing at the
// end of the bundle reads as zeros; the file is extended to its size
// instead of buffering or writing them, so a bogus size costs neither
// memory nor disk blocks.
std::error_code WriteRecordFile(const std::string& target, BundleReader& in, uint32_t size) {
  // A short name of our own: the target's name plus a suffix could exceed
  // the file system's name limit where the target itself does not.
  static std::atomic<uint32_t> counter{0};
  const std::string dir = platform::DirName(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = platform::JoinPath(dir, ".tsnew." + std::to_string(::getpid()) + "." +
                                       std::to_string(counter.fetch_add(1)));
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return platform::LastErrno();
  }
  if (fd < 0) return platform::ErrnoError(EEXIST);

  std::error_code ec;
  uint32_t left = size;
  while (left > 0 && !ec) {
    std::string_view piece = in.Peek(left);
    if (piece.empty()) break;  // the bundle ends inside the content
    ec = WriteAll(fd, piece.data(), piece.size());
    in.Skip(piece.size());
    left -= static_cast<uint32_t>(piece.size());
  }
  if (!ec && left > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) ec = platform::LastErrno();
  // The rename must not publish a file whose content is still only cached.
  if (!ec && ::fdatasync(fd) != 0) ec = platform::LastErrno();
  if (::close(fd) != 0 && !ec) ec = platform::LastErrno();
  if (!ec) ec = Fs().Rename(temp, target);
  if (ec) Fs().Remove(temp);
  return ec;
}

// A file without write permission for its owner is made writable before it
// is replaced, as an update may replace a file the player marked read-only.
// Only regular files: the mode of whatever a symbolic link points to is
// left alone.
void MakeWritable(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    ::chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

// Creates one folder level; an existing folder, a missing parent or any
// other failure is ignored, as later file records report what is missing.
void MakeFolder(const std::string& folder) {
  if (Fs().Exists(folder)) return;
  if (!Fs().IsDirectory(platform::DirName(folder))) return;
  Fs().CreateDirectories(folder);
}

// Gunzips `name` (ending in ".vgz") into the name without its extension and
// deletes `name` once the copy was tried. True only when the whole gzip
// stream inflated and was written: a stream cut short or failing its check,
// input that is not gzip at all (read through unchanged by gzread) and a
// failed write all fail, so a damaged download never goes on as a bundle.
bool Gunzip(const std::string& name) {
  constexpr std::string_view kSuffix = ".vgz";
  if (name.size() <= kSuffix.size() || !std::string_view(name).ends_with(kSuffix)) return false;
  const std::string out_name = name.substr(0, name.size() - kSuffix.size());
  const std::string native_in = NativePath(name);

  gzFile in = gzopen(native_in.c_str(), "rbe");
  if (in == nullptr) {
    Box(name, "open:read error");
    return false;
  }
  const std::string native_out = NativePath(out_name);
  // Never through a link: the output is created in the client folder.
  const int out_fd = ::open(native_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  std::FILE* out = out_fd < 0 ? nullptr : ::fdopen(out_fd, "wb");
  if (out == nullptr) {
    if (out_fd >= 0) ::close(out_fd);
    Box(out_name, "open:write error");
    gzclose(in);
    return false;
  }
  Trace("unzip %s -> %s", name.c_str(), out_name.c_str());

  bool whole = true;
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    int n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n == 0) break;
    if (n < 0) {
      Trace("gzread:err");
      whole = false;
      break;
    }
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      Trace("fwrite:err");
      whole = false;
      break;
    }
  }
  // Plain bytes pass through gzread unchanged; a ".vgz" that is not gzip
  // (an error page saved by the download, an empty file) is no bundle.
  if (whole && gzdirect(in)) {
    Trace("gzread:err");
    whole = false;
  }
  if (std::fclose(out) != 0) {
    Trace("fclose:err");
    whole = false;
  }
  // A stream that ends before its trailer reads as a short stream without
  // error; only closing reports it (Z_BUF_ERROR).
  if (gzclose(in) != Z_OK) {
    Trace("gzclose:err");
    whole = false;
  }
  Fs().Remove(native_in);
  // What a failed gunzip wrote is no bundle; leave nothing to be mistaken
  // for one.
  if (!whole) Fs().Remove(native_out);
  return whole;
}

}  // namespace

bool UnpackPatchFile(CPatchEngine& engine, const std::string& name, bool delete_bundle_after) {
  if (!IsBundleName(name)) return true;
  const std::string bundle = name.substr(0, name.find('.'));
  {
    // A bundle left by an earlier run must not be taken for this one's.
    // Removed whatever it is, a dangling link included.
    Fs().Remove(NativePath(bundle));
  }
  engine.SetStatusMsg(kMsgUnpacking, name);
  if (!Gunzip(name)) {
    engine.SetStatusMsg(kMsgUnpackFailed, name);
    return false;
  }
  engine.SetStatusMsg(kMsgUnpackingBundle, name);
  const bool result = UnpackBundle(engine, bundle);
  if (delete_bundle_after) Fs().Remove(NativePath(bundle));
  return result;
}

bool UnpackBundle(CPatchEngine& engine, const std::string& path) {
  std::unique_ptr<platform::File> file;
  const std::string native = NativePath(path);
  // A folder opens for reading here, not on every system: it is no bundle.
  if (Fs().IsDirectory(native) ||
      Fs().Open(native, platform::OpenMode::kRead, platform::Sharing::kShared, &file)) {
    Box(path, engine.GetMsg(kMsgOpenFailed));
    return false;
  }
  BundleReader in(std::move(file));
  Trace("Unpack %s", path.c_str());

  // Every way out of the record loop but 'e' and a refused record is a
  // structural error: the records before it stay, the run goes on.
  for (;;) {
    uint8_t code;
    if (in.Read(&code, 1) != 1) {
      Trace("code not exist");
      break;
    }
    uint8_t name_length;
    if (in.Read(&name_length, 1) != 1) {
      Trace("name_length not exist");
      break;
    }
    char name_buffer[256];
    if (name_length == 0 || in.Read(name_buffer, name_length) != name_length) {
      Trace("name_buffer not exist");
      break;
    }
    const std::string_view raw(name_buffer, name_length);
    const std::string name(raw.substr(0, raw.find('\0')));
    if (code == kEndCode) return true;
    if (code != kFolderCode && code != kFileCode) {
      Trace("error code %c[%d]", static_cast<char>(code), static_cast<int>(static_cast<signed char>(code)));
      break;
    }
    // The server is trusted, but a name that would leave the client folder
    // is refused all the same: nothing outside the folder is the patch's.
    if (!IsSafeRelativePath(name)) {
      Box(name, engine.GetMsg(kMsgWriteFailed));
      return false;
    }
    const std::string target = platform::ResolvePath(name);

    if (code == kFolderCode) {
      engine.SetStatusMsg(kMsgCreatingFolder, name);
      Trace("mkdir %s", name.c_str());
      MakeFolder(target);
      continue;
    }

    MakeWritable(target);
    uint8_t size_bytes[4];
    if (in.Read(size_bytes, 4) != 4) {
      Trace("size not exist");
      break;
    }
    const uint32_t size = platform::LoadLE32(size_bytes);
    engine.SetStatusMsg(kMsgWritingFile, name);
    Trace("mkfile %s", name.c_str());
    // The folder must exist: a bundle creates its folders with 'd' records,
    // and a file whose folder is missing is a failed write.
    if (WriteRecordFile(target, in, size)) {
      Box(name, engine.GetMsg(kMsgWriteFailed));
      return false;
    }
  }
  Box(path, "unpack error");
  return true;
}

}  // namespace tessaril::patch
