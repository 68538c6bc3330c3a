// POSIX ustar member headers, as the full-client archive writes them.
//
// A member is a 512-byte header block followed by its data, padded with
// zeros to a multiple of 512 bytes; the archive ends with two zero blocks.
// Header fields (offset, size):
//     0 name (100)      NUL-terminated unless it fills the field
//   100 mode (8)        octal, 7 digits + NUL
//   108 uid, gid (8+8)  0
//   124 size (12)       11 octal digits + NUL, or base-256 when the size
//                       needs more: byte 124 is 0x80 and bytes 125..135 are
//                       the value, big-endian
//   136 mtime (12)      seconds since 1970, encoded like size
//   148 checksum (8)    6 octal digits, NUL, blank: the unsigned sum of all
//                       512 bytes with this field counted as blanks
//   156 typeflag (1)    '0' file, '5' folder
//   257 magic "ustar\0", version "00"; uname, gname empty
//   345 prefix (155)    leading part of a path longer than 100 bytes; the
//                       full path is prefix + '/' + name
//   508 data CRC (4)    in the header's padding: CRC-32 of the member's
//                       data, big-endian; set only on the ".index" member,
//                       0 everywhere else (the installer's "no CRC given")
// The checksum is computed last, so it covers the data CRC bytes too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaril::tools {

inline constexpr size_t kTarBlock = 512;
inline constexpr size_t kTarNameField = 100;
inline constexpr size_t kTarPrefixField = 155;
inline constexpr size_t kTarDataCrcOffset = 508;
// Sizes and times from this value on do not fit 11 octal digits.
inline constexpr uint64_t kTarOctalLimit = uint64_t{1} << 33;  // 8^11

inline constexpr char kTarFile = '0';
inline constexpr char kTarFolder = '5';

using TarHeader = std::array<uint8_t, kTarBlock>;

struct TarMember {
  // Path with '/' separators; a folder's ends in '/'.
  std::string path;
  char type = kTarFile;
  uint32_t mode = 0644;  // permission bits
  uint64_t size = 0;
  uint64_t mtime = 0;     // seconds since 1970
  uint32_t data_crc = 0;  // 0: none
};

// Splits `path` into the ustar name and prefix fields: the path itself when
// it fits the name field, else at a '/' so that the prefix holds at most 155
// bytes and the rest, not empty, at most 100. False when no such '/' exists.
bool SplitTarPath(std::string_view path, std::string_view* prefix, std::string_view* name);

// The header of `member`. False with `*error` set when the path cannot be
// stored in a ustar header (empty, or no fitting split).
bool MakeTarHeader(const TarMember& member, TarHeader* header, std::string* error);

// The standard checksum: the sum of all bytes with the checksum field
// (148..155) counted as blanks.
uint32_t TarHeaderChecksum(const TarHeader& header);

// Zero bytes that pad `size` data bytes to the next block.
inline uint64_t TarPadding(uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

}  // namespace tessaril::tools
