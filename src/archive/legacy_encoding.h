// Constants of the legacy archive encodings and of the keyless entry cipher.
//
// Producer and reader must agree on every value here: the archive tool
// writes legacy archives and enciphered entries with them, the reader
// undoes them. They live in this one header and nowhere else.
#pragma once

#include <array>
#include <cstdint>

namespace tessaril::archive::legacy {

// Legacy header: entry count = biased count - count bias - kCountAddend.
inline constexpr uint32_t kCountAddend = 7;

// Layout-1 records: the compressed size is stored as compressed size + real
// size + kCompressedAddend, the stored size as stored size + kStoredAddend.
inline constexpr uint32_t kCompressedAddend = 0x2E5C;
inline constexpr uint32_t kStoredAddend = 0x0BE7;

// Number of leading 8-byte blocks that always get the block transform.
inline constexpr uint32_t kHeadBlocks = 20;

// Mixed scheme: blocks copied between two shuffled blocks.
inline constexpr uint32_t kShufflePeriod = 7;

// Mixed scheme: the cycle length for an entry whose compressed size has
// `digits` decimal digits. 1 for small entries (every block transformed),
// then the digit count plus an addend that rises with the digit count.
inline constexpr uint32_t CycleLength(uint32_t digits) {
  if (digits < 3) return 1;
  if (digits < 5) return digits + 1;
  if (digits < 7) return digits + 9;
  return digits + 15;
}

// Mixed scheme: a shuffled block's bytes 0..6 are taken from these
// positions of the stored block (deciphering); byte 7 keeps its place.
inline constexpr std::array<uint8_t, 7> kShuffleFrom = {3, 4, 6, 0, 1, 5, 2};

// Mixed scheme: value pairs exchanged in byte 7 of a shuffled block; every
// other value stays. Applying it twice gives the value back.
inline constexpr std::array<std::array<uint8_t, 2>, 7> kSubstitutionPairs = {{
    {0x00, 0x2B},
    {0x6C, 0x80},
    {0x01, 0x68},
    {0x48, 0x77},
    {0x60, 0xFF},
    {0xB9, 0xC0},
    {0xEB, 0xFE},
}};

}  // namespace tessaril::archive::legacy
