// A libFuzzer custom mutator for archives (linked into the libFuzzer builds
// only; the replay programs need none).
//
// The records of layout-2 and layout-3 tables are a zlib stream with a
// checksum, so byte mutations of an archive almost never reach the record
// parser: the table stops inflating. Half of the time this mutator inflates
// the table of an input that has one, lets libFuzzer mutate the records,
// compresses them again and writes them back with fixed lengths; the other
// half, and for every other input, it mutates the bytes as they are.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "archive/pak_format.h"
#include "platform/bytes.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using namespace tessaril::archive;
using tessaril::platform::LoadLE32;
using tessaril::platform::LoadLE64;
using tessaril::platform::StoreLE32;

// Room for records to grow by mutation.
constexpr size_t kRecordSlack = 256;
// Tables larger than this are left to the byte mutations.
constexpr uLong kMaxRecords = 1 << 20;

// Mutates the records of the table of `data`; 0 when it has no table of
// layout 2 or 3 that inflates, or the result would exceed `max_size`.
size_t MutateTable(uint8_t* data, size_t size, size_t max_size) {
  if (size < kHeaderSize) return 0;
  uint64_t table_offset;
  if (std::memcmp(data, kCurrentMagic, sizeof kCurrentMagic) == 0) {
    table_offset = LoadLE64(data + kTableOffsetPos);
  } else if (std::memcmp(data, kLegacyMagic, sizeof kLegacyMagic) == 0) {
    table_offset = LoadLE32(data + kTableOffsetPos);
  } else {
    return 0;
  }
  const uint32_t layout = TableLayout(LoadLE32(data + kVersionPos));
  if (layout != 2 && layout != 3) return 0;
  const size_t head = layout == 3 ? kLayout3TableHeader : kLayout2TableHeader;
  if (table_offset > size - kHeaderSize || size - kHeaderSize - table_offset < head) return 0;
  const size_t pos = kHeaderSize + static_cast<size_t>(table_offset);
  const uint8_t* th = data + pos;
  const uint32_t extra = layout == 3 ? LoadLE32(th) : 0;
  const uint32_t c = LoadLE32(th + head - 8);
  const uint32_t u = LoadLE32(th + head - 4);
  if (u > kMaxRecords || uint64_t{c} + extra > size - pos - head) return 0;

  std::vector<uint8_t> records(u + kRecordSlack);
  uLongf n = u;
  if (uncompress(records.data(), &n, data + pos + head, c) != Z_OK || n != u) return 0;
  const size_t mutated = LLVMFuzzerMutate(records.data(), n, records.size());

  uLongf packed_size = compressBound(static_cast<uLong>(mutated));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, records.data(), static_cast<uLong>(mutated), Z_BEST_SPEED) != Z_OK) {
    return 0;
  }
  // [before the table][new table header and records][extra][after the table]
  const size_t tail_at = pos + head + c;
  const size_t tail = size - tail_at;
  const size_t new_size = pos + head + packed_size + tail;
  if (new_size > max_size) return 0;
  std::vector<uint8_t> rest(data + tail_at, data + size);
  uint8_t* p = data + pos;
  if (layout == 3) p += 4;  // E stays
  StoreLE32(p, static_cast<uint32_t>(packed_size));
  StoreLE32(p + 4, static_cast<uint32_t>(mutated));
  std::memcpy(data + pos + head, packed.data(), packed_size);
  if (!rest.empty()) std::memcpy(data + pos + head + packed_size, rest.data(), rest.size());
  return new_size;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0) {
    const size_t n = MutateTable(data, size, max_size);
    if (n != 0) return n;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
