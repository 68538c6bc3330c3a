// A tiny ustar writer for manifest tests: archives of named members, the
// ".index" header with its data CRC at offset 508, and the means to damage
// a header (and re-seal its checksum) in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/manifest.h"

namespace tessaril::testing {

inline constexpr size_t kTarBlock = 512;

// Writes the header checksum field from the header's bytes.
inline void SealTarHeader(uint8_t* h) {
  std::memset(h + 148, ' ', 8);
  char field[9];
  std::snprintf(field, sizeof field, "%06o", fullclient::TarChecksum(h));
  std::memcpy(h + 148, field, 7);  // six digits and a NUL; the blank stays
}

inline void SetTarOctal(uint8_t* field, size_t n, uint64_t value) {
  std::string digits(n - 1, '0');
  for (size_t i = n - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  std::memcpy(field, digits.data(), n - 1);
  field[n - 1] = 0;
}

inline void SetBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A sealed ustar header for a regular file; `data_crc` goes to offset 508.
// The name is copied as given, up to 100 bytes (a 100-byte name has no NUL).
inline std::vector<uint8_t> TarHeader(std::string_view name, uint64_t size, uint32_t data_crc = 0) {
  std::vector<uint8_t> h(kTarBlock, 0);
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  SetTarOctal(h.data() + 100, 8, 0644);
  SetTarOctal(h.data() + 108, 8, 0);
  SetTarOctal(h.data() + 116, 8, 0);
  SetTarOctal(h.data() + 124, 12, size);
  SetTarOctal(h.data() + 136, 12, 1700000000);
  h[156] = '0';
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  SetBigEndian32(h.data() + 508, data_crc);
  SealTarHeader(h.data());
  return h;
}

// Builds an archive member by member. Offsets are those of the headers.
class TarBuilder {
 public:
  // A member with its data padded to whole blocks; its header's offset.
  size_t Add(std::string_view name, const std::vector<uint8_t>& data, uint32_t data_crc = 0) {
    return AddRaw(TarHeader(name, data.size(), data_crc), data);
  }
  // The ".index" member with the right data CRC.
  size_t AddIndex(std::string_view json) {
    const std::vector<uint8_t> data(json.begin(), json.end());
    return Add(".index", data, fullclient::Crc32(0, data.data(), data.size()));
  }
  size_t AddRaw(const std::vector<uint8_t>& header, const std::vector<uint8_t>& data) {
    const size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.resize((bytes_.size() + kTarBlock - 1) / kTarBlock * kTarBlock, 0);
    return at;
  }
  void AddZeroBlocks(size_t n) { bytes_.resize(bytes_.size() + n * kTarBlock, 0); }
  // The archive with the two zero blocks that end a TAR archive.
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out = bytes_;
    out.resize(out.size() + 2 * kTarBlock, 0);
    return out;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tessaril::testing
