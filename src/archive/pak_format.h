// The resource archive format.
//
// The game keeps its resources in one large archive; patches ship as archives
// of the same format ("dpf", "def", "dsf"). All integers are little-endian and
// unsigned. Offsets stored in the file (data offsets, the table offset) count
// from the end of the 46-byte header: absolute position = stored value + 46.
//
//   [header: 46 bytes][entry data and free space, any order][table area]...
//
// Header, current form (the only form written):
//   0  14  magic "Vavur Uvuvere\0"
//   14 16  reserved (zero when new; left alone by in-place updates)
//   30  8  table offset
//   38  4  entry count
//   42  4  table version
// Header, legacy form (read only):
//   0  16  magic "Master of Magic\0"
//   16 14  reserved
//   30  4  table offset (32-bit)
//   34  4  count bias
//   38  4  biased count; entry count = biased - bias - kLegacyCountAddend
//   42  4  table version
//
// (version >> 8) & 0xFF selects the table layout:
//   3  [E:4][C:4][U:4][C bytes: zlib stream of U bytes of records][E bytes extra]
//   2  [C:4][U:4][C bytes: zlib stream]; above 0x200 an extra block of E
//      bytes and then its 4-byte length E lie directly in front of the table.
//   1  (0x100..0x103) uncompressed legacy records up to the end of the file.
//
// Record, layouts 2 and 3: name, zero byte, compressed size (4), stored size
// (4), real size (4), flags (1), data offset (4 in layout 2, 8 in layout 3).
// Record, layout 1: L (4), name area (L), compressed size + real size + A (4),
// stored size + B (4), real size (4), flags (1), data offset (4). The name area
// of 0x100 is the name with the 4-bit halves of every byte exchanged; of
// 0x101..0x103 it is 2 reserved bytes, L - 6 bytes of name (halves exchanged,
// then the block transform per 8 bytes), 4 reserved bytes.
//
// Entry data: stored size bytes at data offset + 46; deciphered when flag
// 0x02 or 0x04 is set; the first compressed size bytes count; with flag 0x01
// they are a zlib stream of real size bytes, else the first real size bytes
// are the content.
//
// Names are byte strings of at most 255 bytes in the client's code page. They
// are folded on loading (ASCII 'A'..'Z' to lower case, every other byte kept)
// and found by the key (djb2 hash over the folded bytes taken as signed
// chars, folded name). A name without any '.' marks a folder: its data is
// never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessaril::archive {

inline constexpr size_t kHeaderSize = 46;
inline constexpr char kCurrentMagic[14] = {'V', 'a', 'v', 'u', 'r', ' ', 'U',
                                           'v', 'u', 'v', 'e', 'r', 'e', '\0'};
inline constexpr char kLegacyMagic[16] = {'M', 'a', 's', 't', 'e', 'r', ' ', 'o',
                                          'f', ' ', 'M', 'a', 'g', 'i', 'c', '\0'};
// Header field positions.
inline constexpr size_t kTableOffsetPos = 30;
inline constexpr size_t kLegacyCountBiasPos = 34;
inline constexpr size_t kEntryCountPos = 38;
inline constexpr size_t kVersionPos = 42;

// The version every table this system writes carries.
inline constexpr uint32_t kWrittenVersion = 0x300;
inline constexpr uint32_t kMaxLayout1Version = 0x103;

inline constexpr size_t kLayout2TableHeader = 8;
inline constexpr size_t kLayout3TableHeader = 12;
// Record bytes after the name's zero byte.
inline constexpr size_t kLayout2RecordTail = 17;
inline constexpr size_t kLayout3RecordTail = 21;
// Layout-1 record bytes besides the name area.
inline constexpr size_t kLayout1RecordFixed = 21;
// Reserved bytes around a layout-1 name of versions 0x101..0x103.
inline constexpr size_t kLayout1NameLead = 2;
inline constexpr size_t kLayout1NameTrail = 4;

inline constexpr size_t kMaxNameLength = 255;

enum PakFlags : uint8_t {
  kFlagCompressed = 0x01,
  kFlagMixedCipher = 0x02,  // takes precedence over kFlagHeadCipher
  kFlagHeadCipher = 0x04,
  kFlagOpaque = 0x80,       // never deciphered or inflated; copied as stored
};

inline constexpr uint32_t TableLayout(uint32_t version) { return (version >> 8) & 0xFF; }

inline constexpr char FoldByte(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

inline void FoldName(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = FoldByte(p[i]);
}

// djb2 over the bytes taken as signed 8-bit values, wrapping at 32 bits.
inline uint32_t NameHash(std::string_view folded) {
  uint32_t h = 5381;
  for (char c : folded) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

// A file entry's name has a '.' somewhere; anything else marks a folder.
inline bool IsFileName(std::string_view name) { return name.find('.') != std::string_view::npos; }

// Key order: hash as unsigned, then the folded name byte by byte as unsigned
// (std::string_view compares chars as unsigned char).
inline int CompareKeys(uint32_t hash_a, std::string_view name_a, uint32_t hash_b,
                       std::string_view name_b) {
  if (hash_a != hash_b) return hash_a < hash_b ? -1 : 1;
  return name_a.compare(name_b);
}

}  // namespace tessaril::archive
