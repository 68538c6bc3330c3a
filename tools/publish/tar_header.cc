#include "publish/tar_header.h"

#include <algorithm>
#include <cstring>

namespace tessaril::tools {

namespace {

constexpr size_t kModeOffset = 100;
constexpr size_t kUidOffset = 108;
constexpr size_t kGidOffset = 116;
constexpr size_t kSizeOffset = 124;
constexpr size_t kMtimeOffset = 136;
constexpr size_t kChecksumOffset = 148;
constexpr size_t kTypeOffset = 156;
constexpr size_t kMagicOffset = 257;
constexpr size_t kDevMajorOffset = 329;
constexpr size_t kDevMinorOffset = 337;
constexpr size_t kPrefixOffset = 345;

// `width` - 1 octal digits, zero-filled, then a NUL. The caller makes sure
// the value fits.
void PutOctal(TarHeader* h, size_t offset, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0;) {
    (*h)[offset + i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  (*h)[offset + width - 1] = 0;
}

// A 12-byte number field: octal while it fits, else base-256 (0x80, then
// the value big-endian in the remaining 11 bytes), which GNU tar, Python's
// tarfile and the installer all read.
void PutNumber(TarHeader* h, size_t offset, uint64_t value) {
  if (value < kTarOctalLimit) {
    PutOctal(h, offset, 12, value);
    return;
  }
  (*h)[offset] = 0x80;
  for (size_t i = 11; i >= 1; --i) {
    (*h)[offset + i] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

bool SplitTarPath(std::string_view path, std::string_view* prefix, std::string_view* name) {
  if (path.size() <= kTarNameField) {
    *prefix = {};
    *name = path;
    return true;
  }
  // The longest prefix that fits leaves the shortest name; any '/' whose
  // two sides fit would do.
  const size_t last = std::min(path.size() - 2, kTarPrefixField);  // the name must not be empty
  for (size_t i = last + 1; i-- > 0;) {
    if (path[i] != '/') continue;
    if (path.size() - i - 1 > kTarNameField) break;  // shorter prefixes only make the name longer
    if (i == 0) break;                               // an empty prefix would read as a path "/name"
    *prefix = path.substr(0, i);
    *name = path.substr(i + 1);
    return true;
  }
  return false;
}

bool MakeTarHeader(const TarMember& member, TarHeader* header, std::string* error) {
  std::string_view prefix, name;
  if (member.path.empty()) {
    *error = "empty member name";
    return false;
  }
  bool fits = SplitTarPath(member.path, &prefix, &name);
  // A folder's typeflag marks it already; its trailing '/' may go when
  // that alone keeps the path from fitting.
  if (!fits && member.type == kTarFolder && member.path.size() > 1 && member.path.back() == '/') {
    fits = SplitTarPath(std::string_view(member.path).substr(0, member.path.size() - 1), &prefix, &name);
  }
  if (!fits) {
    *error = "the path does not fit a ustar header (at most 155 bytes before a '/' and 100 after it)";
    return false;
  }
  TarHeader& h = *header;
  h.fill(0);
  // An empty view may have no data pointer at all, which memcpy must not get.
  if (!name.empty()) std::memcpy(h.data(), name.data(), name.size());
  if (!prefix.empty()) std::memcpy(h.data() + kPrefixOffset, prefix.data(), prefix.size());
  PutOctal(&h, kModeOffset, 8, member.mode & 07777);
  PutOctal(&h, kUidOffset, 8, 0);
  PutOctal(&h, kGidOffset, 8, 0);
  PutNumber(&h, kSizeOffset, member.size);
  PutNumber(&h, kMtimeOffset, member.mtime);
  h[kTypeOffset] = static_cast<uint8_t>(member.type);
  std::memcpy(h.data() + kMagicOffset, "ustar\0" "00", 8);
  PutOctal(&h, kDevMajorOffset, 8, 0);
  PutOctal(&h, kDevMinorOffset, 8, 0);
  h[kTarDataCrcOffset] = static_cast<uint8_t>(member.data_crc >> 24);
  h[kTarDataCrcOffset + 1] = static_cast<uint8_t>(member.data_crc >> 16);
  h[kTarDataCrcOffset + 2] = static_cast<uint8_t>(member.data_crc >> 8);
  h[kTarDataCrcOffset + 3] = static_cast<uint8_t>(member.data_crc);
  // Six digits, NUL, blank: the layout every reader accepts.
  PutOctal(&h, kChecksumOffset, 7, TarHeaderChecksum(h));
  h[kChecksumOffset + 7] = ' ';
  return true;
}

uint32_t TarHeaderChecksum(const TarHeader& header) {
  uint32_t sum = 8 * uint32_t{' '};
  for (size_t i = 0; i < kTarBlock; ++i) {
    if (i < kChecksumOffset || i >= kChecksumOffset + 8) sum += header[i];
  }
  return sum;
}

}  // namespace tessaril::tools
