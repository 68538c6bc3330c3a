// The entry cipher: the fast block transform against a slow bit-by-bit DES
// round written here from the FIPS 46-3 tables, and the two schemes.
#include "archive/pak_cipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "archive/legacy_encoding.h"

namespace tessaril::archive {
namespace {

using Block = std::array<uint8_t, 8>;

// ---- Reference: DES as FIPS 46-3 writes it, one bit at a time. ----

const int kRefIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// RefTransform and RefDesZeroKey both apply kRefFP last to undo kRefIP, so a wrong entry here
// would fail the known-answer test as well as the match against BlockTransform.
const int kRefFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                        38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                        36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                        34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Lists 48 one-based positions in R, some of them twice, so Select(r, kRefE, 48) widens the 32-bit
// half into eight 6-bit groups, one for each S-box.
const int kRefE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                       12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                       22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const int kRefP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Each box's 64 values are four rows of 16 stored flat, which is why RefF reads entry row * 16 +
// col.
const int kRefS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

using Bits = std::vector<int>;  // index 0 holds bit 1

// Bits are taken most significant first within each byte, so position 1 in the tables is the top
// bit of b[0]. For example, b[0] = 0x80 and all other bytes zero gives bits[0] = 1 and every other
// bit 0.
Bits ToBits(const Block& b) {
  Bits bits(64);
  for (int i = 0; i < 64; ++i) bits[i] = (b[i / 8] >> (7 - i % 8)) & 1;
  return bits;
}

// Inverse of ToBits. It ORs into a zeroed block, so each entry of bits must be 0 or 1.
Block FromBits(const Bits& bits) {
  Block b{};
  for (int i = 0; i < 64; ++i) b[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
  return b;
}

// Table entries are one-based, hence the -1. n is the output length and can exceed in.size(): E
// maps 32 bits to 48.
Bits Select(const Bits& in, const int* table, int n) {
  Bits out(n);
  for (int i = 0; i < n; ++i) out[i] = in[table[i] - 1];
  return out;
}

// f(R, K) with the round key K all zero bits.
Bits RefF(const Bits& r) {
  // With a zero round key the XOR with the key drops out, so the expanded bits go straight into
  // the S-boxes.
  Bits e = Select(r, kRefE, 48);
  Bits s(32);
  for (int box = 0; box < 8; ++box) {
    const int* g = &e[6 * box];
    // The row comes from a group's outer bits and the column from its middle four. For example,
    // the group 1 0 0 0 0 1 gives row 3, column 0, index 48.
    int row = g[0] * 2 + g[5];
    int col = g[1] * 8 + g[2] * 4 + g[3] * 2 + g[4];
    int v = kRefS[box][row * 16 + col];
    // Each 4-bit S-box output is written most significant bit first.
    for (int k = 0; k < 4; ++k) s[4 * box + k] = (v >> (3 - k)) & 1;
  }
  return Select(s, kRefP, 32);
}

// The transform as defined: IP, L ^= f(R), no exchange, IP^-1.
Block RefTransform(const Block& in) {
  // R is left unchanged and the XOR into L depends only on R, so applying this twice restores L.
  // IsItsOwnInverse depends on that property of the fast version.
  Bits x = Select(ToBits(in), kRefIP, 64);
  Bits l(x.begin(), x.begin() + 32), r(x.begin() + 32, x.end());
  Bits f = RefF(r);
  for (int i = 0; i < 32; ++i) l[i] ^= f[i];
  l.insert(l.end(), r.begin(), r.end());
  return FromBits(Select(l, kRefFP, 64));
}

// Full 16-round DES with the all-zero key, to check the reference tables
// against the published known answer.
Block RefDesZeroKey(const Block& in) {
  Bits x = Select(ToBits(in), kRefIP, 64);
  Bits l(x.begin(), x.begin() + 32), r(x.begin() + 32, x.end());
  // Every subkey of an all-zero key is zero, so the same zero-key f serves all sixteen rounds.
  for (int round = 0; round < 16; ++round) {
    Bits f = RefF(r);
    Bits next_r(32);
    for (int i = 0; i < 32; ++i) next_r[i] = l[i] ^ f[i];
    l = r;
    r = next_r;
  }
  r.insert(r.end(), l.begin(), l.end());  // R16 L16
  return FromBits(Select(r, kRefFP, 64));
}

// Takes the block by value, so the caller's copy is untouched while BlockTransform rewrites these
// 8 bytes in place.
Block Fast(Block b) {
  BlockTransform(b.data());
  return b;
}

// Checks the reference tables against an outside answer before they serve as the oracle for
// BlockTransform.
TEST(BlockTransform, ReferenceTablesGiveTheKnownDesAnswer) {
  // DES, key 0000000000000000, plaintext 0000000000000000.
  EXPECT_EQ(RefDesZeroKey(Block{}), (Block{0x8C, 0xA6, 0x4D, 0xE9, 0xC1, 0xB1, 0x23, 0xA7}));
}

TEST(BlockTransform, MatchesTheBitByBitReference) {
  // A fixed seed gives the same blocks on every run, so any mismatch can be reproduced.
  std::mt19937_64 rng(46);
  std::vector<Block> blocks = {Block{}, Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               Block{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  for (int i = 0; i < 64; ++i) {  // every single bit
    Block b{};
    // Sets exactly bit i in ToBits numbering. For example, i = 9 gives b[1] = 0x40.
    b[i / 8] = static_cast<uint8_t>(0x80 >> (i % 8));
    blocks.push_back(b);
  }
  for (int i = 0; i < 3000; ++i) {
    uint64_t v = rng();
    Block b;
    std::memcpy(b.data(), &v, 8);
    blocks.push_back(b);
  }
  // ASSERT stops at the first mismatching block instead of reporting thousands of them.
  for (const Block& b : blocks) ASSERT_EQ(Fast(b), RefTransform(b));
}

TEST(BlockTransform, IsItsOwnInverse) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    uint64_t v = rng();
    Block b;
    std::memcpy(b.data(), &v, 8);
    ASSERT_EQ(Fast(Fast(b)), b);
  }
}

TEST(DecimalDigits, CountsDigits) {
  // Covers each change in digit count, zero (one digit) and the largest uint32_t (ten digits).
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1},         {9, 1},           {10, 2},
                                                 {99, 2},        {100, 3},         {123456, 6},
                                                 {999999999, 9}, {1000000000, 10}, {UINT32_MAX, 10}};
  for (auto [v, d] : cases) EXPECT_EQ(DecimalDigits(v), d) << v;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Byte i is i * 37 + 11 mod 256. Because 37 is odd, the eight bytes of any block are distinct,
  // so any shuffle that moves bytes differs from a plain copy.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

// What happened to each block: 'T' transformed, 'C' copied, 'S' shuffled.
std::string Classify(const std::vector<uint8_t>& src, const std::vector<uint8_t>& dst) {
  std::string out;
  // Only whole blocks are classified, and a trailing n % 8 bytes are ignored. 'T' is tested first,
  // so a block that the transform leaves unchanged counts as transformed.
  for (size_t k = 0; k + 8 <= src.size(); k += 8) {
    Block in, got;
    std::memcpy(in.data(), &src[k], 8);
    std::memcpy(got.data(), &dst[k], 8);
    if (got == Fast(in)) {
      out += 'T';
    } else if (got == in) {
      out += 'C';
    } else {
      out += 'S';
    }
  }
  return out;
}

struct SchemeCase {
  const char* what;
  size_t blocks;
  uint32_t digits;
};

TEST(MixedScheme, FollowsTheBlockPattern) {
  const uint32_t h = legacy::kHeadBlocks;
  const uint32_t m = legacy::kShufflePeriod;
  const SchemeCase cases[] = {
      {"one block", 1, 9},
      {"cycle 1 transforms everything", h + 40, 1},
      {"cycle of 4 digits", h + 60, 4},
      {"cycle of 7 digits", h + 100, 7},
      {"ten digits", h + 100, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = Pattern(8 * c.blocks);
    std::vector<uint8_t> dst(src.size());
    MixedDecipher(src.data(), dst.data(), src.size(), c.digits);
    // Expected pattern computed from the scheme's rule.
    const uint32_t cycle = legacy::CycleLength(c.digits);
    std::string expected;
    uint32_t copied = 0;
    for (size_t k = 0; k < c.blocks; ++k) {
      // The first h blocks and every block whose index is a multiple of the cycle are transformed.
      // Otherwise blocks are copied until m copies have been counted; the next one is shuffled and
      // the count restarts at 1. The count carries across transformed blocks. With m = 4 the
      // untransformed run reads CCCCSCCCS.
      if (k < h || k % cycle == 0) {
        expected += 'T';
      } else if (copied != m) {
        expected += 'C';
        ++copied;
      } else {
        expected += 'S';
        copied = 1;
      }
    }
    EXPECT_EQ(Classify(src, dst), expected);
    // k % 1 is always 0, so a cycle of 1 leaves nothing to copy or shuffle.
    if (cycle == 1) {
      EXPECT_EQ(expected.find_first_not_of('T'), std::string::npos);
    }
  }
}

TEST(MixedScheme, ShuffledBlockMovesBytesAndSubstitutesTheLast) {
  const uint32_t digits = 9;  // a cycle longer than the shuffle period
  // The run of untransformed blocks inside one cycle must be long enough to hold m copies and then
  // a shuffle.
  ASSERT_GT(legacy::CycleLength(digits), legacy::kShufflePeriod + 1);
  // Find the first shuffled block from the rule and check its bytes.
  auto src = Pattern(8 * (legacy::kHeadBlocks + 2 * legacy::CycleLength(digits)));
  std::vector<uint8_t> dst(src.size());
  MixedDecipher(src.data(), dst.data(), src.size(), digits);
  const std::string kinds = Classify(src, dst);
  const size_t k = kinds.find('S');
  ASSERT_NE(k, std::string::npos) << kinds;
  // The first seven output bytes are source bytes picked by kShuffleFrom.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dst[8 * k + i], src[8 * k + legacy::kShuffleFrom[i]]);
  const uint8_t last = src[8 * k + 7];
  uint8_t want = last;
  // The last byte is swapped in both directions through each pair and stays unchanged when no pair
  // holds it. If two pairs matched, the later one would decide.
  for (const auto& pair : legacy::kSubstitutionPairs) {
    if (last == pair[0]) want = pair[1];
    if (last == pair[1]) want = pair[0];
  }
  EXPECT_EQ(dst[8 * k + 7], want);
}

TEST(MixedScheme, EncipherThenDecipherGivesTheInput) {
  for (uint32_t digits = 1; digits <= 10; ++digits) {
    // Lengths range from one block to many cycles, plus a trailing partial block of 5 bytes.
    for (size_t n : {size_t{8}, size_t{64}, size_t{8 * 300}, size_t{8 * 1000 + 5}}) {
      auto src = Pattern(n);
      std::vector<uint8_t> enc(n), dec(n);
      MixedEncipher(src.data(), enc.data(), n, digits);
      MixedDecipher(enc.data(), dec.data(), n, digits);
      ASSERT_EQ(dec, src) << digits << " " << n;
    }
  }
}

TEST(HeadScheme, TransformsOnlyTheHead) {
  const size_t h = legacy::kHeadBlocks;
  // Past kHeadBlocks every block is expected to be copied unchanged.
  const std::pair<size_t, std::string> cases[] = {
      {1, "T"},
      {2, "TT"},
      {h, std::string(h, 'T')},
      {h + 5, std::string(h, 'T') + "CCCCC"},
  };
  for (const auto& [blocks, expected] : cases) {
    auto src = Pattern(8 * blocks);
    std::vector<uint8_t> dst(src.size());
    HeadDecipher(src.data(), dst.data(), src.size());
    EXPECT_EQ(Classify(src, dst), expected);
  }
}

TEST(Schemes, TrailingPartialBlockIsCopiedAndNothingOutsideIsTouched) {
  // Covers less than one block, one block plus 5 bytes, and 30 blocks plus 7 bytes.
  for (size_t n : {size_t{3}, size_t{13}, size_t{8 * 30 + 7}}) {
    auto src = Pattern(n);
    // Guard bytes around the destination catch writes outside it.
    std::vector<uint8_t> buf(n + 16, 0xEE);
    MixedDecipher(src.data(), buf.data() + 8, n, 5);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8), std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(std::vector<uint8_t>(buf.end() - 8, buf.end()), std::vector<uint8_t>(8, 0xEE));
    // The trailing n % 8 bytes must appear unchanged at the same offset in the destination.
    EXPECT_TRUE(std::equal(src.end() - static_cast<long>(n % 8), src.end(),
                           buf.begin() + 8 + static_cast<long>(n - n % 8)));
    std::fill(buf.begin(), buf.end(), 0xEE);
    HeadDecipher(src.data(), buf.data() + 8, n);
    // For HeadDecipher only the guard byte next to each end of the destination is checked.
    EXPECT_EQ(buf[7], 0xEE);
    EXPECT_EQ(buf[8 + n], 0xEE);
  }
}

}  // namespace
}  // namespace tessaril::archive
