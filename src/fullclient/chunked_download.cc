#include "fullclient/chunked_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "fullclient/full_downloader.h"
#include "fullclient/pipeline.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/path.h"

namespace tessaril::fullclient {

namespace {

constexpr uint8_t kTrailerMagic[4] = {'T', 'S', 'D', 'L'};
constexpr uint32_t kTrailerVersion = 1;
constexpr size_t kCompletedOffset = 8;
constexpr size_t kUrlOffset = 64;
constexpr size_t kUrlField = 128;
// The longest URL the field holds with its NUL.
constexpr size_t kMaxTrailerUrl = kUrlField - 1;

// The files are written with positional calls, so there is no file pointer
// to move; what a seek could refuse is a position the system's offsets
// cannot express (a negative offset to lseek). Checked where the
// positioning step of the download stands, so that an absurd size or chunk
// layout from the manifest fails there, with EINVAL.
std::error_code CheckSeek(uint64_t pos) {
  if (pos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return platform::ErrnoError(EINVAL);
  }
  return {};
}

uint32_t CodeOf(const std::error_code& ec) { return static_cast<uint32_t>(ec.value()); }

}  // namespace

std::vector<ChunkJob> ChunkJobsOf(const ManifestEntry& entry, uint32_t from) {
  std::vector<ChunkJob> jobs;
  const uint64_t d = entry.offset + 512;
  const uint64_t z = d + entry.fileSize - 1;
  const size_t count = entry.chunkChecksum.size();
  if (from < count) jobs.reserve(count - from);
  for (size_t i = from; i < count; ++i) {
    ChunkJob job;
    job.index = static_cast<uint32_t>(i);
    job.crc = entry.chunkChecksum[i];
    job.first = d + uint64_t{job.index} * entry.chunkSize;
    job.last = std::min<uint64_t>(job.first + entry.chunkSize - 1, z);
    jobs.push_back(job);
  }
  return jobs;
}

std::vector<uint8_t> MakeTrailer(uint32_t completed, const std::string& url) {
  std::vector<uint8_t> trailer(kTrailerSize, 0);
  std::memcpy(trailer.data(), kTrailerMagic, sizeof kTrailerMagic);
  platform::StoreLE32(trailer.data() + 4, kTrailerVersion);
  platform::StoreLE32(trailer.data() + kCompletedOffset, completed);
  // A URL too long for the field is not written at all (the field stays
  // empty) and ReadTrailer never matches it: such downloads do not resume,
  // rather than resume from a file that a different archive with the same
  // URL prefix left behind.
  if (url.size() <= kMaxTrailerUrl) std::memcpy(trailer.data() + kUrlOffset, url.data(), url.size());
  return trailer;
}

std::optional<uint32_t> ReadTrailer(const uint8_t* trailer, const std::string& url) {
  if (std::memcmp(trailer, kTrailerMagic, sizeof kTrailerMagic) != 0) return std::nullopt;
  if (platform::LoadLE32(trailer + 4) != kTrailerVersion) return std::nullopt;
  const uint8_t* field = trailer + kUrlOffset;
  const void* nul = std::memchr(field, 0, kUrlField);
  if (nul == nullptr) return std::nullopt;
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - field);
  if (url.size() > kMaxTrailerUrl || length != url.size()) return std::nullopt;
  if (!platform::EqualsIgnoreAsciiCase(std::string_view(reinterpret_cast<const char*>(field), length), url)) {
    return std::nullopt;
  }
  return platform::LoadLE32(trailer + kCompletedOffset);
}

// Errors: every failure goes through Fail, which records the first text
// (see pipeline.h) and sets error; the worker's failed fetch and the
// consumer's failed write may both happen, and the earlier one is shown.
struct ChunkedFileDownloader::Impl {
  Impl(std::shared_ptr<HttpConnection> connection_in, std::string url_in, std::string folder_in)
      : connection(std::move(connection_in)),
        archive_url(std::move(url_in)),
        client_folder(std::move(folder_in)),
        pipeline([this](const ChunkJob& job, std::vector<uint8_t>* bytes, std::string* error_text) {
          return FetchChunk(job, bytes, error_text);
        }) {}

  ~Impl() {
    file.reset();
    pipeline.Stop();
  }

  // Each call starts afresh: a downloader used again reports only its
  // new failure and queues only the new jobs.
  void SetEntry(const ManifestEntry& e) {
    pipeline.Reset();
    file.reset();
    entry = e;
    final_path = platform::ResolvePath(*fs, client_folder, entry.filePath);
    temp_path = final_path + kTempSuffix;
  }

  bool Fail(const char* identifier, const std::error_code& ec) {
    pipeline.Fail(WithCode(identifier, CodeOf(ec)));
    return false;
  }

  bool Prepare(const ManifestEntry& e, uint64_t* bytes_to_fetch, uint64_t* disk_needed);
  bool Download(const ManifestEntry& e, const std::function<void(uint64_t)>& progress);
  bool OpenResumeFile(uint32_t* completed);
  bool CreateResumeFile(uint32_t* completed);
  bool WriteTrailer(uint32_t completed);
  bool WriteChunk(uint32_t index, const std::vector<uint8_t>& bytes);
  bool Finalize();
  bool FetchChunk(const ChunkJob& job, std::vector<uint8_t>* bytes, std::string* error_text);

  std::shared_ptr<HttpConnection> connection;
  std::string archive_url;
  std::string client_folder;
  ManifestEntry entry;
  std::string final_path;
  std::string temp_path;
  platform::FileSystem* fs = &platform::DefaultFileSystem();
  std::unique_ptr<platform::File> file;
  // Last: its worker uses the members above and is joined first.
  SlotPipeline<ChunkJob> pipeline;
};

bool ChunkedFileDownloader::Impl::Prepare(const ManifestEntry& e, uint64_t* bytes_to_fetch,
                                          uint64_t* disk_needed) {
  SetEntry(e);
  if (fs->Exists(temp_path) && !fs->IsDirectory(temp_path)) {
    uint32_t completed = 0;
    if (!OpenResumeFile(&completed)) return false;
    // The product as 64 bits; a chunk list longer than the file (a publisher
    // error) must not wrap the figure around.
    const uint64_t done = uint64_t{completed} * entry.chunkSize;
    *bytes_to_fetch =
        completed >= entry.chunkChecksum.size() || done >= entry.fileSize ? 0 : entry.fileSize - done;
    *disk_needed = 0;
    file.reset();
    return true;
  }
  *bytes_to_fetch = entry.fileSize;
  *disk_needed = entry.fileSize;
  return true;
}

bool ChunkedFileDownloader::Impl::OpenResumeFile(uint32_t* completed) {
  file.reset();
  const std::string folder = platform::DirName(temp_path);
  if (!fs->IsDirectory(folder)) {
    if (auto ec = fs->CreateDirectories(folder)) return Fail(errors::kTempFolder, ec);
  }
  if (!fs->Exists(temp_path)) return CreateResumeFile(completed);
  if (auto ec = fs->Open(temp_path, platform::OpenMode::kReadWrite, platform::Sharing::kExclusive, &file)) {
    file.reset();
    return Fail(errors::kTempOpen, ec);
  }
  uint64_t size = 0;
  if (auto ec = file->Size(&size)) return Fail(errors::kTempSize, ec);
  bool valid = size >= kTrailerSize && size - kTrailerSize == entry.fileSize;
  if (valid) {
    if (auto ec = CheckSeek(entry.fileSize)) return Fail(errors::kTrailerSeek, ec);
    uint8_t trailer[kTrailerSize] = {};
    if (auto ec = file->ReadExactAt(entry.fileSize, trailer, sizeof trailer)) {
      return Fail(errors::kTrailerRead, ec);
    }
    std::optional<uint32_t> count = ReadTrailer(trailer, archive_url);
    // A count beyond the chunk list cannot come from this download: the
    // trailer is damaged, and resuming from it would skip chunks that were
    // never written.
    valid = count.has_value() && *count <= entry.chunkChecksum.size();
    if (valid) {
      *completed = *count;
      return true;
    }
  }
  // Not ours, or damaged: start over, silently.
  file.reset();
  return CreateResumeFile(completed);
}

bool ChunkedFileDownloader::Impl::CreateResumeFile(uint32_t* completed) {
  if (auto ec = fs->Open(temp_path, platform::OpenMode::kCreateTruncate, platform::Sharing::kExclusive, &file)) {
    file.reset();
    return Fail(errors::kTempCreate, ec);
  }
  if (auto ec = CheckSeek(entry.fileSize)) return Fail(errors::kFullSizeSeek, ec);
  // The file takes its full size at once, so that Prepare's disk figure
  // holds for a resumed download.
  if (auto ec = file->Truncate(entry.fileSize)) return Fail(errors::kFullSizeSet, ec);
  *completed = 0;
  return WriteTrailer(0);
}

bool ChunkedFileDownloader::Impl::WriteTrailer(uint32_t completed) {
  if (auto ec = CheckSeek(entry.fileSize)) return Fail(errors::kTrailerWriteSeek, ec);
  const std::vector<uint8_t> trailer = MakeTrailer(completed, archive_url);
  if (auto ec = file->WriteAt(entry.fileSize, trailer.data(), trailer.size())) {
    return Fail(errors::kTrailerWrite, ec);
  }
  // Best effort: a trailer lost in a crash only costs the chunks it counted.
  (void)file->Sync();
  return true;
}

bool ChunkedFileDownloader::Impl::WriteChunk(uint32_t index, const std::vector<uint8_t>& bytes) {
  const uint64_t pos = uint64_t{index} * entry.chunkSize;
  if (auto ec = CheckSeek(pos)) return Fail(errors::kChunkSeek, ec);
  if (auto ec = file->WriteAt(pos, bytes.data(), bytes.size())) return Fail(errors::kChunkWrite, ec);
  // The chunk must be durable before a trailer counts it: unsynced writes
  // reach the disk in any order, so a crash could otherwise keep the new
  // count without the bytes it counts, and the resumed file would have a
  // hole. A failed sync means the bytes may not be there: a write failure.
  if (auto ec = file->Sync()) return Fail(errors::kChunkWrite, ec);
  return WriteTrailer(index + 1);
}

bool ChunkedFileDownloader::Impl::Finalize() {
  if (auto ec = CheckSeek(entry.fileSize)) return Fail(errors::kFinalSizeSeek, ec);
  if (auto ec = file->Truncate(entry.fileSize)) return Fail(errors::kTrailerCut, ec);
  // The cut file is made durable before it gets its final name, so that a
  // crash cannot leave a final file that still carries its trailer.
  (void)file->Sync();
  if (fs == &platform::DefaultFileSystem()) {
    // Linux keeps no creation time; the modification time is the one that
    // counts. Access time untouched; the result is not checked.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(
        std::min<uint64_t>(entry.writeTime, static_cast<uint64_t>(std::numeric_limits<time_t>::max())));
    times[1].tv_nsec = 0;
    (void)::utimensat(AT_FDCWD, temp_path.c_str(), times, 0);
  }
  return true;
}

bool ChunkedFileDownloader::Impl::Download(const ManifestEntry& e,
                                           const std::function<void(uint64_t)>& progress) {
  SetEntry(e);
  if (fs->Exists(final_path) && !fs->IsDirectory(final_path)) {
    if (auto ec = fs->Remove(final_path)) return Fail(errors::kStaleDelete, ec);
  }
  uint32_t completed = 0;
  if (!OpenResumeFile(&completed)) return false;
  for (const ChunkJob& job : ChunkJobsOf(entry, completed)) pipeline.Push(job);
  pipeline.Start();

  ChunkJob job;
  std::vector<uint8_t> bytes;
  while (pipeline.Next(&job, &bytes)) {
    if (!WriteChunk(job.index, bytes)) return false;
    // The configured chunk size, also for a shorter last chunk.
    if (progress) progress(entry.chunkSize);
  }
  if (pipeline.Error()) return false;

  if (!Finalize()) return false;
  file.reset();
  if (auto ec = fs->Rename(temp_path, final_path)) return Fail(errors::kFinalRename, ec);
  (void)fs->SyncDir(platform::DirName(final_path));
  return true;
}

bool ChunkedFileDownloader::Impl::FetchChunk(const ChunkJob& job, std::vector<uint8_t>* bytes,
                                             std::string* error_text) {
  uint32_t code = 0;
  if (FetchVerifiedRange(connection, archive_url, job.first, job.last, job.crc, bytes, &code)) return true;
  *error_text = WithCode(errors::kChunkFetch, code);
  return false;
}

ChunkedFileDownloader::ChunkedFileDownloader(std::shared_ptr<HttpConnection> connection, std::string archive_url,
                                             std::string client_folder)
    : impl_(std::make_unique<Impl>(std::move(connection), std::move(archive_url), std::move(client_folder))) {}

ChunkedFileDownloader::~ChunkedFileDownloader() = default;

bool ChunkedFileDownloader::Prepare(const ManifestEntry& entry, uint64_t* bytes_to_fetch, uint64_t* disk_needed) {
  return impl_->Prepare(entry, bytes_to_fetch, disk_needed);
}

bool ChunkedFileDownloader::Download(const ManifestEntry& entry, const std::function<void(uint64_t)>& progress) {
  return impl_->Download(entry, progress);
}

const std::string& ChunkedFileDownloader::ErrorText() const { return impl_->pipeline.ErrorText(); }

void ChunkedFileDownloader::SetFileSystem(platform::FileSystem* fs) { impl_->fs = fs; }

}  // namespace tessaril::fullclient
