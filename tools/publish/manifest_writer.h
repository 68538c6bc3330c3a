// The full-client manifest as the publisher writes it: the JSON array that
// becomes the data of the archive's last member, ".index".
//
// One object per client file, in archive order:
//   {"filePath":"Data\\map 1.bin","fileSize":N,"writeTime":T,"offset":O,
//    "checksum":C[,"chunkSize":S,"chunkChecksum":[C0,C1,...]]}
// filePath is relative to the client folder with '\' separators (the
// installer also accepts '/'), UTF-8; writeTime is seconds since 1970;
// offset is the position of the file's 512-byte TAR header in the archive;
// every checksum is a CRC-32 (zlib's crc32 from 0). Files of at least the
// chunk threshold carry one CRC per chunk of chunkSize bytes, the last chunk
// possibly shorter: ceil(fileSize / chunkSize) entries. Numbers are plain
// decimal integers. The array is written compactly, one object per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::tools {

struct ManifestRecord {
  std::string path;  // '/' separators, as found below the client folder
  uint64_t size = 0;
  uint64_t write_time = 0;
  uint64_t offset = 0;
  uint32_t checksum = 0;
  uint32_t chunk_size = 0;  // 0: no chunk list
  std::vector<uint32_t> chunk_checksums;
};

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool IsValidUtf8(std::string_view s);

// Appends `s` as a JSON string literal: '"' and '\' escaped, control
// characters as \u00XX, everything else as it is. `s` must be valid UTF-8.
void AppendJsonString(std::string_view s, std::string* out);

// The manifest of `records` (see the top of this file).
std::string ManifestJson(const std::vector<ManifestRecord>& records);

// CRC-32 of a file and of each of its chunks, fed with the file's bytes in
// pieces of any size, so that one pass over the file computes both.
class FileCrc {
 public:
  // chunk_size 0: no chunk CRCs.
  explicit FileCrc(uint32_t chunk_size) : chunk_size_(chunk_size) {}

  void Update(const uint8_t* data, size_t n);
  // The whole file's CRC, valid at any point.
  uint32_t crc() const { return crc_; }
  // The CRCs of all chunks, the last one possibly short. Call once, after
  // the last Update.
  std::vector<uint32_t> TakeChunkCrcs();

 private:
  uint32_t chunk_size_;
  uint32_t crc_ = 0;
  uint32_t chunk_crc_ = 0;
  uint64_t chunk_fill_ = 0;  // bytes of the current chunk seen so far
  std::vector<uint32_t> chunks_;
};

}  // namespace tessaril::tools
