#include "archive/pak_reader.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "archive/legacy_encoding.h"
#include "archive/pak_cipher.h"
#include "platform/bytes.h"

namespace tessaril::archive {

using platform::LoadLE32;
using platform::LoadLE64;

namespace {

// Deflate cannot expand data by more than about 1032:1; a table header that
// claims more is damaged, and believing it would allocate gigabytes.
constexpr uint64_t kMaxInflateRatio = 1032;

// Folds the name in place and returns its hash.
uint32_t FoldAndHash(char* p, size_t n) {
  uint32_t h = 5381;
  for (size_t i = 0; i < n; ++i) {
    char c = FoldByte(p[i]);
    p[i] = c;
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

// Bytes readable and zero after an inflated table, for FoldHashToZero.
constexpr size_t kRecordSlack = 16;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// 33^k for the djb2 hash of eight bytes at once.
constexpr uint32_t Pow33(int k) { return k == 0 ? 1u : 33u * Pow33(k - 1); }

inline uint32_t SignedByte(uint64_t w, int k) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(static_cast<uint8_t>(w >> (8 * k)))));
}

// Folds the name that starts at p and ends at the next zero byte in place,
// eight bytes at a time, and returns its end (the zero byte) with the hash
// in *hash: the same results as FoldAndHash up to that byte. Reads up to 7
// bytes past the zero byte. Little-endian hosts only.
char* FoldHashToZero(char* p, uint32_t* hash) {
  uint32_t h = 5381;
  for (;;) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t zero = (w - kOnes) & ~w & kHighs;  // lowest set bit: first zero byte
    // High bit of every byte 0x41..0x5A ('A'..'Z').
    const uint64_t low7 = w & ~kHighs;
    uint64_t upper = (low7 + 0x3F * kOnes) & ~(low7 + 0x25 * kOnes) & ~w & kHighs;
    if (zero != 0) {
      const int n = __builtin_ctzll(zero) >> 3;
      upper &= (uint64_t{1} << (8 * n)) - 1;  // the record's binary fields stay as they are
      if (upper != 0) {  // stored only when changed: the record's fields are read next
        w ^= upper >> 2;
        std::memcpy(p, &w, 8);
      }
      for (int k = 0; k < n; ++k) h = h * 33 + SignedByte(w, k);
      *hash = h;
      return p + n;
    }
    if (upper != 0) {
      w ^= upper >> 2;
      std::memcpy(p, &w, 8);
    }
    h = h * Pow33(8) + SignedByte(w, 0) * Pow33(7) + SignedByte(w, 1) * Pow33(6) + SignedByte(w, 2) * Pow33(5) +
        SignedByte(w, 3) * Pow33(4) + SignedByte(w, 4) * Pow33(3) + SignedByte(w, 5) * Pow33(2) +
        SignedByte(w, 6) * 33 + SignedByte(w, 7);
    p += 8;
  }
}

uint8_t SwapNibbles(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

bool HasHeadCipherExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  // Names are folded already.
  return ext == ".gnd" || ext == ".gat" || ext == ".act" || ext == ".str";
}

bool KeyLess(const PakEntry& a, const PakEntry& b) {
  return CompareKeys(a.name_hash, a.name, b.name_hash, b.name) < 0;
}

// Sorts the entries by key and returns true, unless two of them have the same
// key (a name twice in one table): then it returns false and leaves them as
// they were, for std::sort with KeyLess, which has always decided which of
// the two a lookup finds.
//
// Entries are 48 bytes and names compare through pointers, so a comparison
// sort of the entries themselves is slow. Tables written after a merge are
// in key order already, and a merge appends its new entries to a sorted
// table: only what follows the longest sorted prefix is sorted. For that
// part 64-bit keys (hash << 32 | index) are radix-sorted on the hash and
// runs of equal hashes ordered by name; the result is merged with the prefix,
// into a new array or, when it is short, in place.
bool SortDistinctKeys(std::vector<PakEntry>& entries) {
  const size_t n = entries.size();
  size_t m = 1;
  for (; m < n; ++m) {
    const int c = CompareKeys(entries[m - 1].name_hash, entries[m - 1].name, entries[m].name_hash, entries[m].name);
    if (c == 0) return false;
    if (c > 0) break;
  }
  if (m >= n) return true;
  if (n > UINT32_MAX) return false;
  std::vector<uint64_t> keys(n - m);
  for (size_t i = m; i < n; ++i) keys[i - m] = uint64_t{entries[i].name_hash} << 32 | i;
  {
    // LSD radix sort on bits 32..63, 11 bits a pass.
    constexpr int kBits = 11;
    constexpr int kPasses = 3;
    constexpr size_t kBuckets = size_t{1} << kBits;
    std::vector<uint32_t> count(kPasses * kBuckets);  // all passes counted in one read
    for (uint64_t k : keys) {
      for (int p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((k >> (32 + p * kBits)) & (kBuckets - 1))];
    }
    std::vector<uint64_t> other(keys.size());
    for (int p = 0; p < kPasses; ++p) {
      const int shift = 32 + p * kBits;
      uint32_t* c = count.data() + p * kBuckets;
      if (c[(keys[0] >> shift) & (kBuckets - 1)] == keys.size()) continue;  // one bucket: no change
      uint32_t sum = 0;
      for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(c[b], sum);  // bucket starts
      for (uint64_t k : keys) other[c[(k >> shift) & (kBuckets - 1)]++] = k;
      keys.swap(other);
    }
  }
  auto entry = [&](uint64_t key) -> const PakEntry& { return entries[static_cast<uint32_t>(key)]; };
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
    if (j - i > 1) {
      const auto first = keys.begin() + static_cast<std::ptrdiff_t>(i);
      const auto last = keys.begin() + static_cast<std::ptrdiff_t>(j);
      std::sort(first, last, [&](uint64_t a, uint64_t b) { return entry(a).name < entry(b).name; });
      for (auto k = first + 1; k != last; ++k) {
        if (entry(*k).name == entry(*(k - 1)).name) return false;
      }
    }
    i = j;
  }
  const size_t k = keys.size();
  if (k <= m / 8) {
    // A few entries after a long sorted part (a merge's new ones): checked
    // against that part by binary search and merged in from the back,
    // without a second array of the whole table.
    std::vector<PakEntry> tail;
    tail.reserve(k);
    for (uint64_t key : keys) tail.push_back(entry(key));
    const auto sorted_end = entries.begin() + static_cast<std::ptrdiff_t>(m);
    for (const PakEntry& t : tail) {
      const auto it = std::lower_bound(entries.begin(), sorted_end, t, KeyLess);
      if (it != sorted_end && !KeyLess(t, *it)) return false;
    }
    size_t i = m;
    size_t j = k;
    size_t w = n;
    while (j > 0) {
      if (i > 0 && KeyLess(tail[j - 1], entries[i - 1])) {
        entries[--w] = entries[--i];
      } else {
        entries[--w] = tail[--j];
      }
    }
    return true;
  }
  // The reads are random, but independent of each other (unlike a walk
  // along the cycles of the permutation in place) and fetched ahead.
  std::vector<PakEntry> sorted(n);
  PakEntry* out = sorted.data();
  size_t a = 0;
  size_t b = 0;
  while (a < m && b < keys.size()) {
    const PakEntry& later = entry(keys[b]);
    const int c = CompareKeys(later.name_hash, later.name, entries[a].name_hash, entries[a].name);
    if (c == 0) return false;
    if (c < 0) {
      *out++ = later;
      ++b;
    } else {
      *out++ = entries[a++];
    }
  }
  for (; a < m; ++a) *out++ = entries[a];
  constexpr size_t kAhead = 16;
  for (; b < keys.size(); ++b) {
    if (b + kAhead < keys.size()) __builtin_prefetch(&entry(keys[b + kAhead]));
    *out++ = entry(keys[b]);
  }
  entries.swap(sorted);
  return true;
}

}  // namespace

NameKey NameKey::Of(std::string_view name) {
  NameKey key;
  key.folded.assign(name);
  key.hash = FoldAndHash(key.folded.data(), key.folded.size());
  return key;
}

std::string_view CDataPak::Table::AddName(std::string_view name) {
  if (name_blocks.empty() || block_size - block_used < name.size()) {
    block_size = std::max<size_t>(64 * 1024, name.size());
    name_blocks.push_back(std::make_unique<char[]>(block_size));
    block_used = 0;
  }
  char* dst = name_blocks.back().get() + block_used;
  std::memcpy(dst, name.data(), name.size());
  block_used += name.size();
  return {dst, name.size()};
}

bool CDataPak::Fail(std::string reason) {
  Reset();
  failure_ = std::move(reason);
  return false;
}

void CDataPak::Reset() {
  file_ = nullptr;
  version_ = 0;
  entry_count_ = 0;
  table_pos_ = 0;
  table_len_ = 0;
  header_ = {};
  table_ = Table();
  scratch_.clear();
  scratch_.shrink_to_fit();
}

bool CDataPak::Open(CPakFile* file) {
  Reset();
  failure_.clear();
  if (file == nullptr) return Fail("no file");
  const uint8_t* h = file->Read(0, kHeaderSize);
  if (h == nullptr) return Fail("shorter than an archive header");
  std::memcpy(header_.data(), h, kHeaderSize);
  file_ = file;

  if (std::memcmp(h, kCurrentMagic, sizeof kCurrentMagic) == 0) {
    table_pos_ = LoadLE64(h + kTableOffsetPos);
    entry_count_ = LoadLE32(h + kEntryCountPos);
  } else if (std::memcmp(h, kLegacyMagic, sizeof kLegacyMagic) == 0) {
    table_pos_ = LoadLE32(h + kTableOffsetPos);
    entry_count_ = LoadLE32(h + kEntryCountPos) - LoadLE32(h + kLegacyCountBiasPos) -
                   legacy::kCountAddend;
  } else {
    return Fail("not an archive (unknown magic)");
  }
  version_ = LoadLE32(h + kVersionPos);
  if (table_pos_ > file->GetSize() - kHeaderSize) return Fail("table offset beyond the end of the file");
  table_pos_ += kHeaderSize;

  Table table;
  const uint32_t layout = TableLayout(version_);
  bool ok;
  if (layout == 3 || layout == 2) {
    ok = LoadLayout23(layout, &table);
  } else if (layout == 1) {
    if (version_ > kMaxLayout1Version) return Fail("unknown table version");
    ok = LoadLayout1(&table);
  } else {
    return Fail("unknown table layout");
  }
  if (!ok) return false;

  table_ = std::move(table);
  for (const PakEntry& e : table_.entries) {
    if (!CheckEntry(e)) return false;
  }
  SortTable();
  return true;
}

bool CDataPak::LoadLayout23(uint32_t layout, Table* table) {
  const size_t head_len = layout == 3 ? kLayout3TableHeader : kLayout2TableHeader;
  const uint8_t* th = file_->Read(table_pos_, static_cast<uint32_t>(head_len));
  if (th == nullptr) return Fail("table header cut off");
  uint32_t extra = 0;
  if (layout == 3) {
    extra = LoadLE32(th);
    th += 4;
  }
  const uint32_t c = LoadLE32(th);
  const uint32_t u = LoadLE32(th + 4);
  table_len_ = head_len + uint64_t{c} + extra;
  if (table_len_ > file_->GetSize() - table_pos_) return Fail("table runs past the end of the file");
  if (u > uint64_t{c} * kMaxInflateRatio + 1024) return Fail("table claims an impossible size");

  const uint8_t* packed = file_->Read(table_pos_ + head_len, c);
  if (packed == nullptr) return Fail("table cut off");

  const size_t capacity = size_t{u} + 8;
  // Not zeroed (the inflater fills it), but with zeroed slack behind the
  // inflated bytes for ParseRecords.
  auto image = std::make_unique_for_overwrite<char[]>(capacity + kRecordSlack);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return Fail("out of memory");
  size_t inflated = 0;
  libdeflate_result r = libdeflate_zlib_decompress(d, packed, c, image.get(), capacity, &inflated);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return Fail("table does not inflate");
  std::memset(image.get() + inflated, 0, kRecordSlack);

  char* records = image.get();
  table->name_blocks.push_back(std::move(image));
  table->block_used = table->block_size = capacity;  // names live in place; nothing is added here
  return ParseRecords(records, inflated, layout, table);
}

bool CDataPak::ParseRecords(char* data, size_t size, uint32_t layout, Table* table) {
  const size_t tail = layout == 3 ? kLayout3RecordTail : kLayout2RecordTail;
  // The smallest record is an empty name, its zero byte and the tail.
  table->entries.reserve(std::min<size_t>(entry_count_, size / (tail + 1)));
  char* p = data;
  char* const end = data + size;
  for (uint32_t i = 0; i < entry_count_; ++i) {
    uint32_t hash = 0;
    char* zero;
    if constexpr (std::endian::native == std::endian::little) {
      // The zero bytes behind the table stop the scan at the latest there.
      zero = FoldHashToZero(p, &hash);
      if (zero >= end) return Fail("record runs past the table");
    } else {
      zero = static_cast<char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      if (zero == nullptr) return Fail("record runs past the table");
    }
    const size_t name_len = static_cast<size_t>(zero - p);
    if (name_len > kMaxNameLength) return Fail("name longer than 255 bytes");
    const auto* rec = reinterpret_cast<const uint8_t*>(zero + 1);
    if (static_cast<size_t>(end - (zero + 1)) < tail) return Fail("record runs past the table");

    PakEntry& e = table->entries.emplace_back();
    e.compressed_size = LoadLE32(rec);
    e.stored_size = LoadLE32(rec + 4);
    e.real_size = LoadLE32(rec + 8);
    e.flags = rec[12];
    e.data_offset = layout == 3 ? LoadLE64(rec + 13) : LoadLE32(rec + 13);
    if constexpr (std::endian::native != std::endian::little) hash = FoldAndHash(p, name_len);
    e.name_hash = hash;
    e.name = std::string_view(p, name_len);
    p = zero + 1 + tail;
  }
  return true;
}

bool CDataPak::LoadLayout1(Table* table) {
  const uint64_t area = file_->GetSize() - table_pos_;
  table_len_ = area;
  if (area > UINT32_MAX) return Fail("legacy table too large");
  const uint8_t* data = file_->Read(table_pos_, static_cast<uint32_t>(area));
  if (data == nullptr) return Fail("table cut off");

  table->entries.reserve(std::min<uint64_t>(entry_count_, area / (kLayout1RecordFixed + 1)));
  const uint8_t* p = data;
  const uint8_t* const end = data + area;
  char name[kMaxNameLength + 8];
  uint8_t block_name[8];
  for (uint32_t i = 0; i < entry_count_; ++i) {
    if (end - p < 4) return Fail("record runs past the table");
    const uint32_t l = LoadLE32(p);
    if (l > static_cast<uint64_t>(end - p) - 4 ||
        static_cast<uint64_t>(end - p) - 4 - l < kLayout1RecordFixed - 4) {
      return Fail("record runs past the table");
    }
    const uint8_t* area_bytes = p + 4;
    size_t name_len = 0;
    if (version_ == 0x100) {
      while (name_len < l && area_bytes[name_len] != 0) {
        if (name_len == kMaxNameLength) return Fail("name longer than 255 bytes");
        name[name_len] = static_cast<char>(SwapNibbles(area_bytes[name_len]));
        ++name_len;
      }
    } else {
      if (l < kLayout1NameLead + kLayout1NameTrail ||
          (l - kLayout1NameLead - kLayout1NameTrail) % 8 != 0) {
        return Fail("legacy name area of a wrong size");
      }
      const size_t n = l - kLayout1NameLead - kLayout1NameTrail;
      // Decode block by block; the name ends at its first zero byte.
      bool ended = false;
      for (size_t b = 0; b < n && !ended; b += 8) {
        for (size_t k = 0; k < 8; ++k) block_name[k] = SwapNibbles(area_bytes[kLayout1NameLead + b + k]);
        BlockTransform(block_name);
        for (size_t k = 0; k < 8; ++k) {
          if (block_name[k] == 0) {
            ended = true;
            break;
          }
          if (name_len == kMaxNameLength) return Fail("name longer than 255 bytes");
          name[name_len++] = static_cast<char>(block_name[k]);
        }
      }
    }
    const uint8_t* rec = area_bytes + l;
    PakEntry& e = table->entries.emplace_back();
    e.real_size = LoadLE32(rec + 8);
    e.compressed_size = LoadLE32(rec) - e.real_size - legacy::kCompressedAddend;
    e.stored_size = LoadLE32(rec + 4) - legacy::kStoredAddend;
    e.flags = rec[12];
    e.data_offset = LoadLE32(rec + 13);
    e.name_hash = FoldAndHash(name, name_len);
    e.name = table->AddName(std::string_view(name, name_len));
    e.flags |= HasHeadCipherExtension(e.name) ? kFlagHeadCipher : kFlagMixedCipher;
    p = rec + (kLayout1RecordFixed - 4);
  }
  return true;
}

bool CDataPak::CheckEntry(const PakEntry& e) {
  const bool larger = !(e.flags & kFlagOpaque) && e.compressed_size > e.stored_size;
  const uint64_t size = file_->GetSize();
  const bool outside = e.data_offset > size || e.stored_size > size - e.data_offset ||
                       e.data_offset + e.stored_size > size - kHeaderSize;
  if (!larger && !outside) return true;  // the usual case, without looking at the name
  // Folder markers are never read, so their sizes and offsets mean nothing.
  if (!IsFileName(e.name)) return true;
  if (larger) return Fail("entry larger than its stored data: " + std::string(e.name));
  return Fail("entry data outside the file: " + std::string(e.name));
}

void CDataPak::SortTable() {
  if (!SortDistinctKeys(table_.entries)) std::sort(table_.entries.begin(), table_.entries.end(), KeyLess);
}

bool CDataPak::Find(uint32_t hash, std::string_view folded, PakEntry* out) const {
  const auto& entries = table_.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), hash, [&](const PakEntry& e, uint32_t h) {
    return CompareKeys(e.name_hash, e.name, h, folded) < 0;
  });
  if (it == entries.end() || it->name_hash != hash || it->name != folded) return false;
  *out = *it;
  return true;
}

bool CDataPak::LeadingExtraExtent(uint64_t* pos, uint64_t* len) {
  if (file_ == nullptr || TableLayout(version_) != 2 || version_ <= 0x200) return false;
  if (table_pos_ < kHeaderSize + 4) return false;
  const uint8_t* v = file_->Read(table_pos_ - 4, 4);
  if (v == nullptr) return false;
  const uint32_t e = LoadLE32(v);
  if (table_pos_ - 4 - kHeaderSize < e) return false;
  *pos = table_pos_ - 4 - e;
  *len = uint64_t{e} + 4;
  return true;
}

void CDataPak::ReadExtra(std::vector<uint8_t>* out) {
  out->clear();
  if (file_ == nullptr) return;
  uint64_t pos = 0;
  uint64_t len = 0;
  const uint32_t layout = TableLayout(version_);
  if (layout == 2) {
    if (!LeadingExtraExtent(&pos, &len)) return;
    len -= 4;
  } else if (layout == 3) {
    const uint8_t* th = file_->Read(table_pos_, kLayout3TableHeader);
    if (th == nullptr) return;
    len = LoadLE32(th);
    pos = table_pos_ + kLayout3TableHeader + LoadLE32(th + 4);
  } else {
    return;
  }
  if (len == 0) return;
  const uint8_t* bytes = file_->Read(pos, static_cast<uint32_t>(len));
  if (bytes != nullptr) out->assign(bytes, bytes + len);
}

void CDataPak::CollectNames(NameList* names) const {
  const size_t before = names->size();
  for (const PakEntry& e : table_.entries) {
    if (IsFileName(e.name)) names->push_back(e.name);
  }
  auto mid = names->begin() + static_cast<std::ptrdiff_t>(before);
  std::sort(mid, names->end());
  std::inplace_merge(names->begin(), mid, names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
}

uint8_t* CDataPak::Scratch(size_t n) {
  if (scratch_.size() < n) scratch_.resize(n);
  return scratch_.data();
}

const uint8_t* CDataPakRead::ReadStoredView(PakEntry& entry) {
  if (file_ == nullptr) return nullptr;
  const bool opaque = entry.flags & kFlagOpaque;
  if (!opaque && entry.compressed_size > entry.stored_size) return nullptr;
  if (entry.data_offset > UINT64_MAX - kHeaderSize) return nullptr;
  const uint8_t* view = file_->Read(entry.data_offset + kHeaderSize, entry.stored_size);
  if (view == nullptr) return nullptr;
  entry.data_offset = 0;
  if (opaque) return view;

  const uint8_t* src = view;
  if (entry.stored_size == 0) {
    // Nothing to decipher.
  } else if (entry.flags & kFlagMixedCipher) {
    uint8_t* s = Scratch(entry.stored_size);
    MixedDecipher(view, s, entry.stored_size, DecimalDigits(entry.compressed_size));
    src = s;
  } else if (entry.flags & kFlagHeadCipher) {
    uint8_t* s = Scratch(entry.stored_size);
    HeadDecipher(view, s, entry.stored_size);
    src = s;
  }
  entry.stored_size = entry.compressed_size;
  entry.flags &= kFlagCompressed;
  return src;
}

bool CDataPakRead::ReadStored(PakEntry& entry, uint8_t* dest) {
  const uint8_t* src = ReadStoredView(entry);
  if (src == nullptr) return false;
  if (entry.CopySize() > 0) std::memcpy(dest, src, entry.CopySize());
  return true;
}

}  // namespace tessaril::archive
