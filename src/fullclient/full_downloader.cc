/*
 * Carries out FullDownloader's install once the archive is known. DownloadFiles sorts every
 * manifest entry by its local state and checks free space, then downloads the chunked files one
 * after another. After that it takes small files from the fetcher while a background task
 * re-checks the chunked ones, and it writes the held-back marker files last. CheckFile and
 * CalcFileCrc decide whether a local file matches its entry. SaveFile writes a fetched file, sets
 * its modification time and records it in uninstall.lst. Each failure shows its box where it
 * happens, so callers only pass false upward.
 */
#include "fullclient/full_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>

#include "fullclient/chunked_download.h"
#include "fullclient/entry_fetcher.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tessaril::fullclient {

namespace {

// Kept free beyond what the files take.
constexpr uint64_t kFreeSpaceMargin = 838860800;  // 800 MiB
// Files are checked in pieces that stay in the CPU's cache between the read
// and the CRC: a 16 MiB buffer (the allowed maximum) halves the throughput
// from the page cache, because every piece then goes through main memory
// twice.
constexpr size_t kCheckBuffer = size_t{256} << 10;

// Tries each start offset with an ASCII case-insensitive compare: a 10-byte text and a 3-byte word
// give offsets 0 to 7.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (platform::EqualsIgnoreAsciiCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TB: 512 gives "512 Bytes" whatever
// `decimals` is, and 943718400 with 2 decimals gives "900.00 MB".
std::string FormatByteSize(uint64_t bytes, int decimals) {
  static const char* const kUnits[] = {"Bytes", "KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes);
  int unit = 0;
  while (x >= 1024 && unit < 4) {
    x /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", unit == 0 ? 0 : decimals, x, kUnits[unit]);
  return text;
}

FullDownloader::FullDownloader(DownloadOwner* owner, DownloadSettings settings)
    : owner_(owner), settings_(std::move(settings)) {}

FullDownloader::~FullDownloader() = default;

void FullDownloader::SetFreeSpaceQuery(std::function<bool(const std::string&, uint64_t*)> query) {
  free_space_ = std::move(query);
}

// These values reach only sessions created afterwards, through SetTimeouts in Run and the step
// functions.
void FullDownloader::SetSessionTimeouts(long connect_s, long stall_s) {
  connect_s_ = connect_s;
  stall_s_ = stall_s;
}

std::string FullDownloader::DisplayName() const {
  const size_t dot = archive_url_.rfind('.');
  const size_t slash = archive_url_.find_last_of("/\\");
  // Cuts off the extension: "dl/full.tar" gives "dl/full", but when the last dot lies before the
  // last slash, as in "a.b/full", the URL comes back whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return archive_url_;
  return archive_url_.substr(0, dot);
}

std::string FullDownloader::PathOf(const std::string& file_path) const {
  return platform::ResolvePath(platform::DefaultFileSystem(), client_folder_, file_path);
}

bool FullDownloader::Run() {
  client_folder_ = platform::CurrentDirectory();
  // The running launcher must be recognized in the manifest, so an empty name falls back to the
  // executable's base name.
  if (settings_.self_name.empty()) settings_.self_name = platform::BaseName(platform::ExecutablePath());
  SetProgress(0);
  ShowStatus(16);
  // Only HttpException is caught here; the steps show their own boxes for every other failure and
  // just return false. Session and connection are released only on success.
  try {
    session_ = std::make_shared<HttpSession>();
    session_->SetTimeouts(connect_s_, stall_s_);
    if (!GetFullClientURL()) {
      ShowStatus(17);
      return false;
    }
    ShowStatus(23, DisplayName());
    connection_ = std::make_shared<HttpConnection>(session_, archive_url_);
    if (!FetchManifest()) {
      ShowStatus(17);
      return false;
    }
    if (!DownloadFiles()) {
      ShowStatus(24, DisplayName());
      return false;
    }
  } catch (const HttpException& e) {
    ShowErrorCode(errors::kSession, e.code());
    ShowStatus(17);
    return false;
  }
  connection_.reset();
  session_.reset();
  SetProgress(100);
  return true;
}

bool FullDownloader::DownloadFiles() {
  ArchiveEntryFetcher fetcher(connection_, archive_url_);
  std::vector<const ManifestEntry*> large;
  uint64_t disk_needed = 0;
  total_bytes_ = 0;

  // Nothing is downloaded in this pass except empty files; it sums the disk space and the bytes
  // still to fetch, so progress counts only what remains.
  for (const ManifestEntry& entry : entries_) {
    switch (CheckFile(entry)) {
      case FileState::kFailed:
        return false;
      case FileState::kCurrent:
        continue;
      case FileState::kStale:
        break;
    }
    if (entry.fileSize == 0) {
      if (!SaveFile(entry, {})) return false;
    } else if (entry.chunkChecksum.empty()) {
      fetcher.Enqueue(entry);
      disk_needed += entry.fileSize;
      total_bytes_ += entry.fileSize;
    } else {
      large.push_back(&entry);
      // Prepare reads or recreates the temporary file to report the resume state; a fresh
      // downloader is made again for Download below.
      ChunkedFileDownloader chunked(connection_, archive_url_, client_folder_);
      uint64_t to_fetch = 0;
      uint64_t disk = 0;
      if (!chunked.Prepare(entry, &to_fetch, &disk)) {
        ShowError(chunked.ErrorText());
        return false;
      }
      total_bytes_ += to_fetch;
      disk_needed += disk;
    }
  }
  // One check covers every file plus the margin before any byte is fetched: 1 GiB still needed
  // requires 1824 MiB free.
  if (!CheckDiskSpace(disk_needed + kFreeSpaceMargin)) return false;

  uint64_t done = 0;
  auto progress = [&](uint64_t bytes) {
    done += bytes;
    // When nothing is left to fetch because all files are current or empty, the percentage stays
    // put and no division by zero happens.
    if (total_bytes_ == 0) return;
    SetProgress(static_cast<float>(static_cast<double>(done) / static_cast<double>(total_bytes_) * 100.0));
  };
  // Large files go first and one at a time; each is listed in uninstall.lst only after its
  // download completes.
  for (const ManifestEntry* entry : large) {
    ChunkedFileDownloader chunked(connection_, archive_url_, client_folder_);
    if (!chunked.Download(*entry, progress)) {
      ShowError(chunked.ErrorText());
      return false;
    }
    AppendUninstallList(*entry);
  }

  // The large files are read again while the small ones arrive: they are
  // complete and closed, and the small files are other files.
  auto recheck = std::async(std::launch::async, [this, &large] {
    for (const ManifestEntry* entry : large) {
      const FileState state = CheckFile(*entry);
      if (state != FileState::kCurrent) return state;
    }
    return FileState::kCurrent;
  });
  // Every way out waits for the check, which reads our members.
  struct Join {
    std::future<FileState>& task;
    ~Join() {
      // After get() the future is no longer valid, so the destructor waits only on exits that have
      // not taken the result.
      if (task.valid()) task.wait();
    }
  } join{recheck};

  // Markers stay in memory and are written only after every other file is saved and the re-check
  // passed, so a marker on disk implies a complete client.
  std::vector<std::pair<ManifestEntry, std::vector<uint8_t>>> markers;
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  while (fetcher.Next(&entry, &bytes)) {
    const bool is_marker = platform::EqualsIgnoreAsciiCase(entry.filePath, settings_.inf_file_name);
    const bool is_self = platform::EqualsIgnoreAsciiCase(entry.filePath, settings_.self_name);
    if (is_marker) {
      markers.emplace_back(entry, bytes);
    } else if (is_self) {
      // The running executable is never overwritten: the self-updater
      // takes the new one from here.
      ManifestEntry renamed = entry;
      renamed.filePath = settings_.patch_up_name;
      if (!SaveFile(renamed, bytes)) return false;
    } else if (!SaveFile(entry, bytes)) {
      return false;
    }
    // The word may appear anywhere in the path, in any case, and this is tested for every fetched
    // file, including markers and the renamed launcher.
    if (ContainsIgnoringCase(entry.filePath, "Corvane")) needs_restart_ = true;
    progress(entry.fileSize);
  }
  if (fetcher.Error()) {
    // The re-check must finish before the fetch error's box is shown and the function returns.
    recheck.wait();
    ShowError(fetcher.ErrorText());
    return false;
  }

  switch (recheck.get()) {
    case FileState::kFailed:
      return false;  // its box is shown
    case FileState::kStale:
      ShowError(errors::kRecheck);
      return false;
    case FileState::kCurrent:
      break;
  }
  for (const auto& [marker, content] : markers) {
    if (!SaveFile(marker, content)) return false;
  }
  return true;
}

FullDownloader::FileState FullDownloader::CheckFile(const ManifestEntry& entry) {
  bool exists = false;
  uint64_t size = 0;
  uint32_t crc = 0;
  // A missing or non-regular file comes back with exists false and so counts as stale; only a
  // failed open, stat or read gives kFailed.
  if (!CalcFileCrc(PathOf(entry.filePath), &exists, &size, &crc)) return FileState::kFailed;
  return exists && size == entry.fileSize && crc == entry.checksum ? FileState::kCurrent : FileState::kStale;
}

bool FullDownloader::CalcFileCrc(const std::string& path, bool* exists, uint64_t* size, uint32_t* crc) {
  *exists = false;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means a path component is a file, so the target is as absent as with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return true;  // missing
    ShowErrorCode(errors::kCheckOpen, static_cast<uint32_t>(errno));
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    ShowErrorCode(errors::kCheckSize, static_cast<uint32_t>(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;  // a folder of that name is no file
  *exists = true;
  *size = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // For a file under 256 KiB the buffer is one byte longer than the file, so a 100-byte file is
  // read into 101 bytes in one call, and the next call returns 0.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(*size, kCheckBuffer)) + 1);
  uint64_t total = 0;
  uint32_t c = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ShowErrorCode(errors::kCheckRead, static_cast<uint32_t>(errno));
      return false;
    }
    if (n == 0) break;
    c = Crc32(c, buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  // A byte count other than fstat's size means the file changed length during the read, so its CRC
  // is not used.
  if (total != *size) {
    ShowErrorCode(errors::kCheckLength, kLengthMismatch);
    return false;
  }
  *crc = c;
  return true;
}

bool FullDownloader::SaveFile(const ManifestEntry& entry, const std::vector<uint8_t>& bytes) {
  auto& fs = platform::DefaultFileSystem();
  const std::string path = PathOf(entry.filePath);
  const std::string folder = platform::DirName(path);
  if (!fs.IsDirectory(folder)) {
    if (auto ec = fs.CreateDirectories(folder)) {
      ShowErrorCode(errors::kSaveFolder, static_cast<uint32_t>(ec.value()));
      return false;
    }
  }
  // O_TRUNC replaces an existing file's content; an empty `bytes` leaves an empty file.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    ShowErrorCode(errors::kSaveCreate, static_cast<uint32_t>(errno));
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 would repeat forever, so it fails with EIO.
    if (n <= 0) {
      ShowErrorCode(errors::kSaveWrite, static_cast<uint32_t>(n < 0 ? errno : EIO));
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // Linux keeps no creation time: the write time becomes the modification
  // time; the access time stays.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.writeTime), 0}};
  ::futimens(fd.get(), times);
  // The path is listed before the close result is checked.
  AppendUninstallList(entry);
  if (int err = fd.Close()) {
    ShowErrorCode(errors::kSaveWrite, static_cast<uint32_t>(err));
    return false;
  }
  return true;
}

void FullDownloader::AppendUninstallList(const ManifestEntry& entry) {
  // Paths beginning with ".." are never listed.
  if (entry.filePath.starts_with("..")) return;
  // Opened on first use in append mode and kept open for the downloader's lifetime; after a failed
  // open, each later call tries again and skips its entry if it fails.
  if (!uninstall_list_.is_open()) {
    uninstall_list_.open(platform::JoinPath(client_folder_, "uninstall.lst"), std::ios::app | std::ios::binary);
  }
  if (!uninstall_list_) return;
  // CRLF line ends; the flush after each line keeps the list on disk if the process stops.
  uninstall_list_ << entry.filePath << "\r\n";
  uninstall_list_.flush();
}

bool FullDownloader::CheckDiskSpace(uint64_t needed) {
  uint64_t free_bytes = 0;
  // The test hook replaces the file system query; a hook failure carries no errno, so EIO is
  // reported.
  if (free_space_) {
    if (!free_space_(client_folder_, &free_bytes)) {
      ShowErrorCode(errors::kFreeSpace, static_cast<uint32_t>(EIO));
      return false;
    }
  } else if (auto ec = platform::DefaultFileSystem().FreeSpace(client_folder_, &free_bytes)) {
    ShowErrorCode(errors::kFreeSpace, static_cast<uint32_t>(ec.value()));
    return false;
  }
  if (free_bytes >= needed) return true;
  // `needed` already includes the margin: 100 MiB of files shows "(900.00 MB)".
  const std::string text = owner_ != nullptr ? owner_->FormatMsg(32, "") : std::string("Not Enough Disk Space");
  ShowError(text + " (" + FormatByteSize(needed, 2) + ")");
  return false;
}

}  // namespace tessaril::fullclient
