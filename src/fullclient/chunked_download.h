// Downloading one large file of the full client chunk by chunk, with resume.
//
// Chunks are fetched with ranged requests from the client archive, checked
// against their CRC-32 and written in order into "<final path>.tsdownload",
// at their final positions. A 256-byte trailer after the file's bytes
// records how many leading chunks are on disk:
//   0 "TSDL", 4 version 1, 8 completed chunks (little-endian), 12 zero (52),
//   64 the archive URL (NUL-terminated, 128 bytes), 192 zero (64).
// A download that stops resumes at the first missing chunk; a temporary
// file of the wrong size, magic, version or archive URL starts over. When
// all chunks are in, the trailer is cut off, the file gets its time and
// moves to its final name.
//
// One worker thread fetches the next chunk while the caller writes the
// current one; they meet in a single slot (see pipeline.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/manifest.h"

namespace tessaril::platform {
class FileSystem;
}

namespace tessaril::fullclient {

inline constexpr size_t kTrailerSize = 256;
inline constexpr char kTempSuffix[] = ".tsdownload";

struct ChunkJob {
  uint32_t index = 0;
  uint32_t crc = 0;
  uint64_t first = 0;  // first archive byte
  uint64_t last = 0;   // last archive byte, inclusive
};

// The jobs of `entry` from chunk `from` on.
std::vector<ChunkJob> ChunkJobsOf(const ManifestEntry& entry, uint32_t from);

// The trailer for `completed` chunks of a download from `url`.
std::vector<uint8_t> MakeTrailer(uint32_t completed, const std::string& url);
// The completed count of a trailer that belongs to a download from `url`
// (URL compared without regard to ASCII case); nothing when it does not.
// The url field holds at most 127 bytes and its NUL: MakeTrailer leaves it
// empty for a longer URL, and ReadTrailer never matches one, so such a
// download starts over instead of resuming. The count is not checked
// against a chunk list here; the downloader treats a count beyond it as a
// damaged trailer.
std::optional<uint32_t> ReadTrailer(const uint8_t* trailer, const std::string& url);

class ChunkedFileDownloader {
 public:
  ChunkedFileDownloader(std::shared_ptr<HttpConnection> connection, std::string archive_url,
                        std::string client_folder);
  ~ChunkedFileDownloader();

  // The resume state before any download: bytes still to fetch and disk
  // space still needed. A damaged or foreign temporary file is replaced by
  // a fresh one at full size here.
  bool Prepare(const ManifestEntry& entry, uint64_t* bytes_to_fetch, uint64_t* disk_needed);
  // Downloads the file completely; `progress` gets the chunk size once per
  // written chunk.
  bool Download(const ManifestEntry& entry, const std::function<void(uint64_t)>& progress);

  // After a false result: the error box text. When the worker's fetch and
  // a file write of the caller fail at nearly the same time, the text of
  // the first failure stays.
  const std::string& ErrorText() const;

  // Test hook: the file system to work on instead of the POSIX one (not
  // owned; it outlives the downloader). File times are set only on the
  // POSIX file system.
  void SetFileSystem(platform::FileSystem* fs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaril::fullclient
