// Publishing a client folder as the archive that the full-client installer
// downloads (tar_header.h, manifest_writer.h).
//
// The archive holds, in this order:
//   - a member for every folder and every regular file below the client
//     folder, depth first, the entries of each folder in byte order of their
//     names, a folder before its content; names relative to the client
//     folder with '/' separators;
//   - the ".index" member: the manifest JSON, with its CRC-32 in the header
//     (offset 508);
//   - two zero blocks, nothing after them.
// So the archive's length is a multiple of 512 and the ".index" header lies
// at a multiple of 512 from the end, where the installer's backward scan of
// the last 10 MiB finds it.
//
// Refused, each with a one-line reason naming the path: symbolic links and
// anything else that is neither a folder nor a regular file, names that are
// not UTF-8 or hold '\' (the manifest's separator), a path starting with a
// letter and ':' (a drive to the installer), paths that do not fit a
// ustar header (255 bytes in the best case, see SplitTarPath), two paths
// that differ only in ASCII letter case where one is a file (the installer
// resolves paths without regard to case), an entry named ".index" at the
// top, a folder without any file, and a manifest too large to lie inside
// the installer's 10 MiB tail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessaril::tools {

// The installer fetches this many bytes from the archive's end to find the
// manifest.
inline constexpr uint64_t kInstallerTail = 10485760;
// The installer keeps the archive URL in a 128-byte field with its NUL.
inline constexpr size_t kMaxArchiveUrlBytes = 127;

inline constexpr uint32_t kDefaultChunkSize = 4u << 20;
inline constexpr uint64_t kDefaultChunkMin = 16u << 20;

struct PublishOptions {
  std::string dir;  // the client folder
  std::string out;  // the archive to write
  uint32_t chunk_size = kDefaultChunkSize;
  // Files of at least this many bytes (and not empty) get chunk CRCs.
  uint64_t chunk_min = kDefaultChunkMin;
  // With a list file: its path and the archive URL it names.
  std::string list;
  std::string url;
};

struct PublishSummary {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t file_bytes = 0;
  uint64_t manifest_bytes = 0;
  uint64_t archive_bytes = 0;
};

// Bytes of file data copied so far and in all; called often, from the
// calling thread.
using PublishProgress = std::function<void(uint64_t done, uint64_t total)>;

// Why `url` cannot go into a list file ("" when it can): empty, longer than
// kMaxArchiveUrlBytes, holding control characters, starting or ending with
// white space (the installer trims lines), or starting with "//" (a comment
// line to the installer).
std::string ArchiveUrlProblem(std::string_view url);

// Writes the archive of `options.dir` to `options.out` and, when
// `options.list` is set, the list file: one line, the URL and LF. Each file
// is written beside its target and renamed over it after a sync, so a
// failure leaves an existing archive or list file as it was. The archive
// and list file themselves are never published when they lie inside the
// folder. Every file is read once; its CRCs are computed while it is
// copied. False with `*error` set (one line) on failure.
bool Publish(const PublishOptions& options, const PublishProgress& progress, PublishSummary* summary,
             std::string* error);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary archive or list
// file being written before the process ends. For programs; call once.
void RemoveTemporaryFilesOnSignals();

}  // namespace tessaril::tools
