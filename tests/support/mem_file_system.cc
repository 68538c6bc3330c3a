/*
 * Keeps each file as two byte images: the current one that reads see, and the durable one left by
 * the last Sync. Between them sits the ordered list of unsynced writes and truncations. Open hands
 * out MemFile handles that share the file's Data and the file system's one mutex, so handles and
 * the file system serialize on the same lock. A handle holds its Data by shared pointer, so it
 * keeps working on that Data after Rename or Remove changes the map. PowerLoss rebuilds every
 * current image from durable plus a seeded random subset of the pending ops.
 * FaultInjectingFileSystem wraps another file system's handles in FaultFile, which consults
 * OnWrite or OnSync before each write or sync.
 */
#include "support/mem_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tessaril::testing {

using platform::ErrnoError;

// One unsynced change: a write of `bytes` at `pos`, or a truncation to `pos`.
struct PendingOp {
  // When true, `bytes` is unused and `pos` is the new size.
  bool truncate = false;
  uint64_t pos = 0;
  std::vector<uint8_t> bytes;
};

// Shared by the map entry and every open handle of one file. Replaying `pending` in order on
// `durable` gives `current`, since every change is both applied to `current` and queued, and Sync,
// SetContent and PowerLoss reset all three together.
struct MemFileSystem::Data {
  // What ReadAt and Size see right away.
  std::vector<uint8_t> current;
  // Content as of the last Sync, SetContent or PowerLoss; PowerLoss starts from it.
  std::vector<uint8_t> durable;
  // Unsynced changes in the order they were made through any handle of this file.
  std::vector<PendingOp> pending;
  // Open handles opened with kExclusive; only another exclusive Open is refused with EBUSY while
  // this is nonzero.
  int exclusive_holders = 0;
};

namespace {

// A truncation may grow the content with zero bytes as well as shrink it. A write past the end
// grows the content first, zero-filling any gap: a 4-byte file written with 2 bytes at offset 10
// becomes 12 bytes, with offsets 4 to 9 zero.
void Apply(std::vector<uint8_t>& content, const PendingOp& op) {
  if (op.truncate) {
    content.resize(op.pos);
    return;
  }
  if (content.size() < op.pos + op.bytes.size()) content.resize(op.pos + op.bytes.size());
  std::copy(op.bytes.begin(), op.bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(op.pos));
}

class MemFile final : public platform::File {
 public:
  // `mutex_` is a reference to the file system's mutex, so a handle must not outlive its
  // MemFileSystem.
  MemFile(std::shared_ptr<MemFileSystem::Data> data, std::mutex& mutex, bool writable, bool exclusive)
      : data_(std::move(data)), mutex_(mutex), writable_(writable), exclusive_(exclusive) {}
  // Gives back the exclusive hold under the shared lock, so a later exclusive Open can succeed.
  ~MemFile() override {
    std::lock_guard lock(mutex_);
    if (exclusive_) --data_->exclusive_holders;
  }

  // Reads are short at the end and never fail: size 10, pos 8, n 5 gives *done = 2; pos 10 or more
  // gives 0.
  std::error_code ReadAt(uint64_t pos, void* buf, size_t n, size_t* done) override {
    std::lock_guard lock(mutex_);
    const auto& c = data_->current;
    *done = pos >= c.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(n, c.size() - pos));
    if (*done) std::memcpy(buf, c.data() + pos, *done);
    return {};
  }
  std::error_code WriteAt(uint64_t pos, const void* buf, size_t n) override {
    // Handles opened with kRead refuse writes and truncations before taking the lock.
    if (!writable_) return ErrnoError(EBADF);
    std::lock_guard lock(mutex_);
    PendingOp op;
    op.pos = pos;
    op.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
    // Applied at once so reads see the write, and also queued so that PowerLoss can drop it.
    Apply(data_->current, op);
    data_->pending.push_back(std::move(op));
    return {};
  }
  std::error_code Size(uint64_t* size) override {
    std::lock_guard lock(mutex_);
    *size = data_->current.size();
    return {};
  }
  std::error_code Truncate(uint64_t size) override {
    if (!writable_) return ErrnoError(EBADF);
    std::lock_guard lock(mutex_);
    PendingOp op;
    op.truncate = true;
    op.pos = size;
    Apply(data_->current, op);
    data_->pending.push_back(std::move(op));
    return {};
  }
  // Makes durable every pending change of this file, including those made through other handles,
  // since they share one Data.
  std::error_code Sync() override {
    std::lock_guard lock(mutex_);
    data_->durable = data_->current;
    data_->pending.clear();
    return {};
  }

 private:
  std::shared_ptr<MemFileSystem::Data> data_;
  std::mutex& mutex_;
  bool writable_;
  bool exclusive_;
};

class FaultFile final : public platform::File {
 public:
  FaultFile(std::unique_ptr<platform::File> base, FaultInjectingFileSystem& fs)
      : base_(std::move(base)), fs_(fs) {}

  // Only WriteAt and Sync consult the fault counters; reads, Size and Truncate pass straight
  // through, and a truncation is not counted as a write.
  std::error_code ReadAt(uint64_t pos, void* buf, size_t n, size_t* done) override {
    return base_->ReadAt(pos, buf, n, done);
  }
  std::error_code WriteAt(uint64_t pos, const void* buf, size_t n) override {
    // Checked before the base write, so an injected failure leaves the base file untouched.
    if (auto ec = fs_.OnWrite()) return ec;
    return base_->WriteAt(pos, buf, n);
  }
  std::error_code Size(uint64_t* size) override { return base_->Size(size); }
  std::error_code Truncate(uint64_t size) override { return base_->Truncate(size); }
  std::error_code Sync() override {
    if (auto ec = fs_.OnSync()) return ec;
    return base_->Sync();
  }

 private:
  std::unique_ptr<platform::File> base_;
  FaultInjectingFileSystem& fs_;
};

}  // namespace

// "." stands for the top folder; Normalize maps an empty path to it, so it must always be a
// directory.
MemFileSystem::MemFileSystem() { dirs_.insert("."); }
MemFileSystem::~MemFileSystem() = default;

// Drops empty and "." parts: "./a//b/" splits into ".", "a", "", "b", "", giving "a/b", and ""
// gives ".". The loop runs while start <= size so the part after the last slash is read too. ".."
// is kept as an ordinary part.
std::string MemFileSystem::Normalize(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    out = out.empty() ? part : out + "/" + part;
  }
  return out.empty() ? "." : out;
}

// A directory path fails with EISDIR. A missing file fails with ENOENT for kRead. For other modes
// it is created when platform::DirName of the path is a known directory or ".".
std::error_code MemFileSystem::Open(const std::string& raw, platform::OpenMode mode,
                                    platform::Sharing sharing, std::unique_ptr<platform::File>* out) {
  const std::string path = Normalize(raw);
  std::lock_guard lock(mutex_);
  if (dirs_.count(path)) return ErrnoError(EISDIR);
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (mode == platform::OpenMode::kRead) return ErrnoError(ENOENT);
    if (!dirs_.count(platform::DirName(path)) && platform::DirName(path) != ".") return ErrnoError(ENOENT);
    it = files_.emplace(path, std::make_shared<Data>()).first;
  }
  Data& d = *it->second;
  const bool exclusive = sharing == platform::Sharing::kExclusive;
  if (exclusive && d.exclusive_holders > 0) return ErrnoError(EBUSY);
  // The truncation to zero is queued like any write, so a PowerLoss may drop it and bring back the
  // old durable content.
  if (mode == platform::OpenMode::kCreateTruncate) {
    PendingOp op;
    op.truncate = true;
    Apply(d.current, op);
    d.pending.push_back(op);
  }
  if (exclusive) ++d.exclusive_holders;
  *out = std::make_unique<MemFile>(it->second, mutex_, mode != platform::OpenMode::kRead, exclusive);
  return {};
}

// Only files are looked up, so a directory name gives ENOENT. Any file already at `to` is
// replaced. The moved Data keeps its pending ops and open handles.
std::error_code MemFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(Normalize(from));
  if (it == files_.end()) return ErrnoError(ENOENT);
  auto data = it->second;
  files_.erase(it);
  files_[Normalize(to)] = std::move(data);
  return {};
}

std::error_code MemFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A file name is tried first, then a directory name; ENOENT only when neither set held it.
  if (files_.erase(Normalize(path)) == 0 && dirs_.erase(Normalize(path)) == 0) return ErrnoError(ENOENT);
  return {};
}

// Inserts each prefix in turn: "a/b/c" adds "a", "a/b" and "a/b/c". A prefix that names a file
// stops with ENOTDIR, and the prefixes before it stay inserted.
std::error_code MemFileSystem::CreateDirectories(const std::string& raw) {
  const std::string path = Normalize(raw);
  std::lock_guard lock(mutex_);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    const std::string prefix = path.substr(0, slash);
    if (files_.count(prefix)) return ErrnoError(ENOTDIR);
    dirs_.insert(prefix);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

// Lists direct children only, files first and then folders, each in sorted map or set order.
// Listing "a" gives "x" for "a/x", but nothing for "a/x/y" or "ab/x". Under "." a child is any
// path without a slash.
std::error_code MemFileSystem::ListDir(const std::string& raw, std::vector<platform::DirEntry>* out) {
  const std::string path = Normalize(raw);
  std::lock_guard lock(mutex_);
  out->clear();
  if (!dirs_.count(path)) return ErrnoError(ENOENT);
  auto child_name = [&](const std::string& p) -> std::string {
    if (path == ".") return p.find('/') == std::string::npos ? p : "";
    // The size test keeps p[path.size()] in range and the remaining name nonempty.
    if (p.size() <= path.size() + 1 || p.compare(0, path.size(), path) != 0 || p[path.size()] != '/')
      return "";
    std::string rest = p.substr(path.size() + 1);
    return rest.find('/') == std::string::npos ? rest : "";
  };
  for (const auto& [p, data] : files_) {
    if (auto n = child_name(p); !n.empty()) out->push_back({n, false});
  }
  for (const auto& d : dirs_) {
    if (d == ".") continue;
    if (auto n = child_name(d); !n.empty()) out->push_back({n, true});
  }
  return {};
}

bool MemFileSystem::Exists(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string p = Normalize(path);
  return files_.count(p) || dirs_.count(p);
}

bool MemFileSystem::IsDirectory(const std::string& path) {
  std::lock_guard lock(mutex_);
  return dirs_.count(Normalize(path)) != 0;
}

// A fixed 2^40 bytes (1 TiB), whatever the path.
std::error_code MemFileSystem::FreeSpace(const std::string&, uint64_t* bytes) {
  *bytes = uint64_t{1} << 40;
  return {};
}

// Directory entries have no unsynced state here, and PowerLoss never touches them.
std::error_code MemFileSystem::SyncDir(const std::string&) { return {}; }

// A missing file yields the same empty vector as an empty file.
std::vector<uint8_t> MemFileSystem::Content(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(Normalize(path));
  return it == files_.end() ? std::vector<uint8_t>{} : it->second->current;
}

// Creates the map entry without checking that its folder exists; both images get the bytes and
// nothing stays pending.
void MemFileSystem::SetContent(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto& data = files_[Normalize(path)];
  if (!data) data = std::make_shared<Data>();
  data->current = bytes;
  data->durable = std::move(bytes);
  data->pending.clear();
}

// One generator serves every file in sorted path order, so the same seed over the same files and
// pending ops gives the same outcome. Each op is kept or dropped on its own draw and replayed in
// order on durable. Pending write A, truncate, write B drawn keep, drop, keep gives durable + A +
// B. Afterwards current equals durable and nothing is pending.
void MemFileSystem::PowerLoss(uint32_t seed, double keep) {
  std::lock_guard lock(mutex_);
  std::mt19937 rng(seed);
  std::bernoulli_distribution survives(keep);
  for (auto& [path, data] : files_) {
    std::vector<uint8_t> content = data->durable;
    for (const PendingOp& op : data->pending) {
      if (survives(rng)) Apply(content, op);
    }
    data->current = content;
    data->durable = std::move(content);
    data->pending.clear();
  }
}

// Stores an absolute count: after 5 writes, n = 2 sets 7, so the second write from now fails.
// Sticky also fails every write after it.
void FaultInjectingFileSystem::FailNthWrite(uint64_t n, bool sticky) {
  fail_write_ = n == 0 ? 0 : writes_ + n;
  sticky_write_ = sticky;
}

void FaultInjectingFileSystem::FailNthSync(uint64_t n, bool sticky) {
  fail_sync_ = n == 0 ? 0 : syncs_ + n;
  sticky_sync_ = sticky;
}

// Every write is counted, failed ones too. fired_ stays set once any failure has been injected.
std::error_code FaultInjectingFileSystem::OnWrite() {
  ++writes_;
  if (fail_write_ != 0 && (writes_ == fail_write_ || (sticky_write_ && writes_ > fail_write_))) {
    fired_ = true;
    return ErrnoError(EIO);
  }
  return {};
}

std::error_code FaultInjectingFileSystem::OnSync() {
  ++syncs_;
  if (fail_sync_ != 0 && (syncs_ == fail_sync_ || (sticky_sync_ && syncs_ > fail_sync_))) {
    fired_ = true;
    return ErrnoError(EIO);
  }
  return {};
}

// Errors of the base Open pass through unchanged. The FaultFile keeps a reference to this object,
// which must outlive it.
std::error_code FaultInjectingFileSystem::Open(const std::string& path, platform::OpenMode mode,
                                               platform::Sharing sharing,
                                               std::unique_ptr<platform::File>* out) {
  std::unique_ptr<platform::File> base;
  if (auto ec = base_.Open(path, mode, sharing, &base)) return ec;
  *out = std::make_unique<FaultFile>(std::move(base), *this);
  return {};
}

}  // namespace tessaril::testing
