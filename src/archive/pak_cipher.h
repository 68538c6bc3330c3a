// The keyless entry cipher of older archives.
//
// The block transform T is one DES round (FIPS 46-3 tables IP, E, S1..S8, P
// and IP^-1) with an all-zero round key and no exchange of the halves, which
// makes it its own inverse. Blocks are 8 bytes.
//
// Mixed scheme (entry flag 0x02), over n bytes with the digit count d of the
// entry's compressed size: with c = CycleLength(d), block k gets T when
// k < kHeadBlocks or k % c == 0; of the remaining blocks, kShufflePeriod are
// copied, then one is shuffled (bytes 0..6 rearranged, byte 7 substituted),
// and so on, so the first shuffled block follows kShufflePeriod copies and
// every later one kShufflePeriod - 1.
//
// Head scheme (entry flag 0x04): the first kHeadBlocks blocks get T, the
// rest is copied.
//
// A trailing partial block (n not a multiple of 8, which well-formed
// archives never have) is copied unchanged. Source and destination are
// separate buffers of n bytes; nothing outside them is touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaril::archive {

// T applied in place to one 8-byte block.
void BlockTransform(uint8_t block[8]);

// Number of decimal digits of v (1 for 0..9, up to 10).
uint32_t DecimalDigits(uint32_t v);

void MixedDecipher(const uint8_t* src, uint8_t* dst, size_t n, uint32_t digits);
void HeadDecipher(const uint8_t* src, uint8_t* dst, size_t n);

// The producer's side, for the archive tool and the tests.
void MixedEncipher(const uint8_t* src, uint8_t* dst, size_t n, uint32_t digits);
inline void HeadEncipher(const uint8_t* src, uint8_t* dst, size_t n) { HeadDecipher(src, dst, n); }

}  // namespace tessaril::archive
