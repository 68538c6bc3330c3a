/*
 * Backs ArchiveEntryFetcher with a SlotPipeline whose worker calls FetchEntry for each queued
 * manifest entry, while the public methods only forward to the pipeline. FetchEntry turns an entry
 * into an inclusive byte range of the archive, fetches it verified against the entry's checksum,
 * and on failure sets an error text that carries the fetch code.
 */
#include "fullclient/entry_fetcher.h"

#include "fullclient/full_downloader.h"
#include "fullclient/pipeline.h"

namespace tessaril::fullclient {

struct ArchiveEntryFetcher::Impl {
  Impl(std::shared_ptr<HttpConnection> connection_in, std::string url_in)
      : connection(std::move(connection_in)),
        archive_url(std::move(url_in)),
        pipeline([this](const ManifestEntry& entry, std::vector<uint8_t>* bytes, std::string* error_text) {
          // Runs on the pipeline's worker thread, so it may only touch the connection and URL,
          // which are fixed after construction.
          return FetchEntry(entry, bytes, error_text);
        }) {}

  // Stopping explicitly before the members go keeps the worker from using a destroyed connection
  // or URL.
  ~Impl() { pipeline.Stop(); }

  // The file's bytes follow its 512-byte TAR header.
  bool FetchEntry(const ManifestEntry& entry, std::vector<uint8_t>* bytes, std::string* error_text) {
    // An entry at offset 1024 with 100 bytes gives the range 1536 to 1635. fileSize must be at
    // least 1, because with 0 `last` would come before `first`. DownloadFiles saves empty files
    // itself and never enqueues them.
    const uint64_t first = entry.offset + 512;
    const uint64_t last = first + entry.fileSize - 1;
    uint32_t code = 0;
    if (FetchVerifiedRange(connection, archive_url, first, last, entry.checksum, bytes, &code)) return true;
    *error_text = WithCode(errors::kEntryFetch, code);
    return false;
  }

  std::shared_ptr<HttpConnection> connection;
  std::string archive_url;
  // Last: its worker uses the members above and is joined first.
  SlotPipeline<ManifestEntry> pipeline;
};

ArchiveEntryFetcher::ArchiveEntryFetcher(std::shared_ptr<HttpConnection> connection, std::string archive_url)
    : impl_(std::make_unique<Impl>(std::move(connection), std::move(archive_url))) {}

ArchiveEntryFetcher::~ArchiveEntryFetcher() = default;

void ArchiveEntryFetcher::Enqueue(const ManifestEntry& entry) { impl_->pipeline.Push(entry); }

void ArchiveEntryFetcher::Start() { impl_->pipeline.Start(); }

bool ArchiveEntryFetcher::Next(ManifestEntry* entry, std::vector<uint8_t>* bytes) {
  return impl_->pipeline.Next(entry, bytes);
}

bool ArchiveEntryFetcher::Error() const { return impl_->pipeline.Error(); }

const std::string& ArchiveEntryFetcher::ErrorText() const { return impl_->pipeline.ErrorText(); }

}  // namespace tessaril::fullclient
