/*
 * Implements the keyless entry cipher. Compile-time code turns the standard permutation and S-box
 * tables into byte-indexed lookups. Transform runs one round over an 8-byte block, and Mixed and
 * HeadDecipher decide for each block whether to apply Transform, copy it or shuffle it. The tables
 * and the legacy constants are checked by static_assert, so a bad constant fails the build instead
 * of producing unreadable archives. Transform applied twice returns its input, which is why both
 * directions share it.
 */
#include "archive/pak_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/legacy_encoding.h"

namespace tessaril::archive {

namespace {

// FIPS 46-3 tables. Bit 1 is the most significant bit of the first byte.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kIPInverse[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Applies a 64-bit permutation table to a block held as a big-endian
// 64-bit number (bit 1 = most significant).
constexpr uint64_t Permute64(uint64_t in, const uint8_t (&table)[64]) {
  uint64_t out = 0;
  for (int i = 0; i < 64; ++i) {
    // Output bit i+1 takes input bit table[i]. Entries run 1..64, so the shift runs from 63 down
    // to 0, and bit 1 is the most significant.
    out = (out << 1) | ((in >> (64 - table[i])) & 1);
  }
  return out;
}

// A permutation as eight byte-indexed tables: the result is the OR of the
// entries for the eight input bytes, since every output bit comes from one
// input bit.
using ByteTables = std::array<std::array<uint64_t, 256>, 8>;

// Each entry is the permutation of a block whose only nonzero byte is `byte`, holding value v.
// Running Permute64 here at compile time cuts the per-block cost to eight lookups.
constexpr ByteTables MakeByteTables(const uint8_t (&table)[64]) {
  ByteTables t{};
  for (int byte = 0; byte < 8; ++byte) {
    for (int v = 0; v < 256; ++v) {
      t[byte][v] = Permute64(static_cast<uint64_t>(v) << (56 - 8 * byte), table);
    }
  }
  return t;
}

// S-box i followed by P, for each 6-bit input.
using SPTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SPTables MakeSPTables() {
  SPTables t{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      // The row is the outer two bits of the six-bit window and the column the middle four; for v
      // = 0b100001 that is row 3, column 0.
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 0xF;
      // The S-box nibble is placed where it sits in the full 32-bit S output (box 0 in the top
      // nibble), so kP can be applied to it alone. ORing the eight boxes' results later equals
      // applying P once to the whole output.
      uint32_t s = static_cast<uint32_t>(kS[box][row][col]) << (28 - 4 * box);
      uint32_t p = 0;
      for (int i = 0; i < 32; ++i) p = (p << 1) | ((s >> (32 - kP[i])) & 1);
      t[box][v] = p;
    }
  }
  return t;
}

// Built once at compile time: each byte table is 8 × 256 entries of 8 bytes, and kSPTables is 8 ×
// 64 entries of 4 bytes.
constexpr ByteTables kIPTables = MakeByteTables(kIP);
constexpr ByteTables kIPInverseTables = MakeByteTables(kIPInverse);
constexpr SPTables kSPTables = MakeSPTables();

// The expansion E takes, for S-box i, the six bits 4i..4i+5 of R (1-based,
// cyclic: bit 0 is bit 32). Check the table against that rule at compile time.
constexpr bool ExpansionIsCyclicWindows() {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The expected 1-based bit for position j of box i; for i = 0 this gives 32, 1, 2, 3, 4, 5.
      int bit = (4 * i + j + 31) % 32 + 1;
      if (kE[6 * i + j] != bit) return false;
    }
  }
  return true;
}
// RoundFunction never reads kE, so this assertion is what ties its rotate-and-shift windows to the
// table.
static_assert(ExpansionIsCyclicWindows());

// Gives the same result as Permute64(x, table) for the table that t was built from, with eight
// lookups instead of 64 bit steps.
inline uint64_t PermuteFast(uint64_t x, const ByteTables& t) {
  return t[0][x >> 56] | t[1][(x >> 48) & 0xFF] | t[2][(x >> 40) & 0xFF] |
         t[3][(x >> 32) & 0xFF] | t[4][(x >> 24) & 0xFF] | t[5][(x >> 16) & 0xFF] |
         t[6][(x >> 8) & 0xFF] | t[7][x & 0xFF];
}

// The n == 0 case avoids shifting a 32-bit value by 32, which is undefined.
inline uint32_t RotateLeft(uint32_t v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }

inline uint32_t RoundFunction(uint32_t r) {
  uint32_t f = 0;
  for (int i = 0; i < 8; ++i) {
    // Bits 4i..4i+5 (1-based, cyclic) moved to the top six bits.
    uint32_t six = RotateLeft(r, (4 * i + 31) % 32) >> 26;
    f |= kSPTables[i][six];
  }
  return f;
}

// Byte 0 becomes the most significant byte, matching the tables' bit 1.
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// All eight bytes are loaded before any are stored, so in and out may be the same block. Only L
// changes; R passes through unchanged. Running Transform twice therefore XORs the same f(R) back
// out, and the permutations cancel.
inline void Transform(const uint8_t* in, uint8_t* out) {
  uint64_t x = PermuteFast(LoadBE64(in), kIPTables);
  uint32_t l = static_cast<uint32_t>(x >> 32);
  uint32_t r = static_cast<uint32_t>(x);
  l ^= RoundFunction(r);
  StoreBE64(out, PermuteFast((uint64_t{l} << 32) | r, kIPInverseTables));
}

// Starts as the identity and exchanges each pair both ways, so a value in no pair maps to itself.
constexpr std::array<uint8_t, 256> MakeSubstitution() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(v);
  for (const auto& pair : legacy::kSubstitutionPairs) {
    t[pair[0]] = pair[1];
    t[pair[1]] = pair[0];
  }
  return t;
}
constexpr std::array<uint8_t, 256> kSubstitution = MakeSubstitution();

constexpr bool SubstitutionIsInvolution() {
  for (int v = 0; v < 256; ++v) {
    if (kSubstitution[kSubstitution[v]] != v) return false;
  }
  return true;
}
// If two pairs share a value, the later pair overwrites the earlier one, and this check fails the
// build.
static_assert(SubstitutionIsInvolution(), "substitution pairs must be disjoint");

constexpr bool ShuffleIsPermutation() {
  bool seen[7] = {};
  for (uint8_t from : legacy::kShuffleFrom) {
    // Seven entries, each below 7 and none repeated, so every position 0..6 appears exactly once.
    if (from >= 7 || seen[from]) return false;
    seen[from] = true;
  }
  return true;
}
static_assert(ShuffleIsPermutation());

// Deciphering shuffle: out[i] = in[kShuffleFrom[i]]; enciphering inverts it.
inline void Shuffle(const uint8_t* in, uint8_t* out, bool decipher) {
  // Enciphering writes to the positions that deciphering reads from, so the two directions undo
  // each other. in and out must not overlap, because out is written while in is still being read.
  for (int i = 0; i < 7; ++i) {
    if (decipher) {
      out[i] = in[legacy::kShuffleFrom[i]];
    } else {
      out[legacy::kShuffleFrom[i]] = in[i];
    }
  }
  // Byte 7 uses the same substitution in both directions, since the substitution is its own
  // inverse.
  out[7] = kSubstitution[in[7]];
}

// Worked example with digits = 5 (cycle 14): blocks 0..19 get T, and blocks 20..26 are copied,
// bringing copied to 7. Block 27 is shuffled and copied drops to 1. Block 28 gets T because 28 %
// 14 == 0, leaving copied unchanged. Blocks 29..34 are then copied, and block 35 is shuffled.
void Mixed(const uint8_t* src, uint8_t* dst, size_t n, uint32_t digits, bool decipher) {
  const uint32_t cycle = legacy::CycleLength(digits);
  const size_t blocks = n / 8;
  uint32_t copied = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const uint8_t* in = src + 8 * k;
    uint8_t* out = dst + 8 * k;
    // Blocks that get T are not counted in copied, so cycle blocks do not shorten the run of
    // copies.
    if (k < legacy::kHeadBlocks || k % cycle == 0) {
      Transform(in, out);
    } else if (copied != legacy::kShufflePeriod) {
      std::memcpy(out, in, 8);
      ++copied;
    } else {
      Shuffle(in, out, decipher);
      // Reset to 1, not 0, so every later shuffle follows kShufflePeriod - 1 copies.
      copied = 1;
    }
  }
  // The trailing n % 8 bytes are copied unchanged in both directions.
  if (n % 8 != 0) std::memcpy(dst + 8 * blocks, src + 8 * blocks, n % 8);
}

}  // namespace

// In-place use is allowed because Transform loads the whole block before storing.
void BlockTransform(uint8_t block[8]) { Transform(block, block); }

// Counts by repeated division: 0..9 give 1, 12345 gives 5, and 4294967295 gives 10.
uint32_t DecimalDigits(uint32_t v) {
  uint32_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

void MixedDecipher(const uint8_t* src, uint8_t* dst, size_t n, uint32_t digits) {
  Mixed(src, dst, n, digits, /*decipher=*/true);
}

void MixedEncipher(const uint8_t* src, uint8_t* dst, size_t n, uint32_t digits) {
  Mixed(src, dst, n, digits, /*decipher=*/false);
}

void HeadDecipher(const uint8_t* src, uint8_t* dst, size_t n) {
  // Returning early means memcpy is never called for an empty entry.
  if (n == 0) return;
  std::memcpy(dst, src, n);
  // min limits the transform to whole blocks: n = 100 gives 12 blocks transformed with the last 4
  // bytes left as copied, while n = 1000 gives 20.
  const size_t head = std::min<size_t>(n / 8, legacy::kHeadBlocks);
  // Works on dst after the copy, so src is read only once and blocks past the head stay as copied.
  for (size_t k = 0; k < head; ++k) Transform(dst + 8 * k, dst + 8 * k);
}

}  // namespace tessaril::archive
