// The full-client manifest: the list file that names the client archive,
// the ".index" member at the archive's end, and its JSON records.
//
// The client is published as one TAR archive (ustar headers) whose last
// member ".index" is a JSON array with one object per client file:
//   "filePath" (string, '\' or '/' separators), "fileSize", "writeTime"
//   (seconds since 1970), "offset" (of the file's 512-byte TAR header in the
//   archive), "checksum" (CRC-32 of the file), and for large files
//   "chunkChecksum" (CRC-32 per chunk) with "chunkSize".
// The ".index" header carries the CRC-32 of its data, big-endian, at header
// offset 508 (0: none given).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::fullclient {

struct ManifestEntry {
  std::string filePath;  // UTF-8
  uint64_t fileSize = 0;
  uint64_t writeTime = 0;
  uint64_t offset = 0;
  uint32_t checksum = 0;
  uint32_t chunkSize = 0;  // 0 without a chunk list
  std::vector<uint32_t> chunkChecksum;
  bool operator==(const ManifestEntry&) const = default;
};

// The archive URL of a list file's bytes: byte-order mark skipped, lines
// trimmed, blank lines and lines starting with "//" dropped, the last line
// wins. Empty when no line remains.
std::optional<std::string> ArchiveUrlOfListFile(std::string_view bytes);

// Tail bytes of the archive to fetch: the last 10 MiB, or all of a
// smaller archive.
inline constexpr uint64_t kManifestTail = 10485760;

// TAR header fields.
uint64_t TarOctal(const uint8_t* field, size_t n);
// The member size: octal, or base-256 (big-endian, low 64 bits) when the
// field's first byte is 0x80.
uint64_t TarSize(const uint8_t* header);
// The standard header checksum: the sum of all 512 bytes with the checksum
// field counted as blanks.
uint32_t TarChecksum(const uint8_t* header);

// Outcome of looking for the ".index" member in an archive's tail.
enum class TailScan {
  kFound,       // *data points at the member's bytes inside the tail
  kNotFound,    // no valid ".index" header
  kCrcMismatch  // found, but its data CRC is wrong
};

// Scans the tail backwards in 512-byte steps from its end (never looking at
// offset 0) for a ".index" header with a right checksum. A candidate whose
// data would run past the tail is skipped. With `stop_at_bad_crc` a CRC
// mismatch ends the scan (the last attempt); otherwise the scan goes on.
TailScan ScanTail(const std::vector<uint8_t>& tail, bool stop_at_bad_crc, std::string_view* data);

// Parses the manifest JSON into entries (emptying `out` first). On failure
// returns false and sets `error` to the message shown after the
// "56BC4CE5-..." identifier. Paths that are absolute or climb out of the
// client folder are refused.
bool ParseManifestJson(std::string_view json, std::vector<ManifestEntry>* out, std::string* error);

}  // namespace tessaril::fullclient
