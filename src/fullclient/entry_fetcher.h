// Fetching the small files of the full client: one ranged request each,
// verified against the file's CRC-32, handed to the caller in queue order
// while the next one is fetched (a worker thread and a single slot).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/manifest.h"

namespace tessaril::fullclient {

class ArchiveEntryFetcher {
 public:
  ArchiveEntryFetcher(std::shared_ptr<HttpConnection> connection, std::string archive_url);
  // Stops the worker (a fetch under way completes) and joins it.
  ~ArchiveEntryFetcher();

  // Only before Start.
  void Enqueue(const ManifestEntry& entry);
  void Start();
  // The next verified file; false when there is no more work or a fetch
  // failed (Error() tells which).
  bool Next(ManifestEntry* entry, std::vector<uint8_t>* bytes);
  bool Error() const;
  const std::string& ErrorText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaril::fullclient
