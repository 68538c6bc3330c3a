#include "archive/pak_reader.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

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
  auto image = std::make_unique<char[]>(capacity);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return Fail("out of memory");
  size_t inflated = 0;
  libdeflate_result r = libdeflate_zlib_decompress(d, packed, c, image.get(), capacity, &inflated);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return Fail("table does not inflate");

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
    auto* zero = static_cast<char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) return Fail("record runs past the table");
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
    e.name_hash = FoldAndHash(p, name_len);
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
  // Folder markers are never read, so their sizes and offsets mean nothing.
  if (!IsFileName(e.name)) return true;
  if (!(e.flags & kFlagOpaque) && e.compressed_size > e.stored_size) {
    return Fail("entry larger than its stored data: " + std::string(e.name));
  }
  const uint64_t size = file_->GetSize();
  if (e.data_offset > size || e.stored_size > size - e.data_offset ||
      e.data_offset + e.stored_size > size - kHeaderSize) {
    return Fail("entry data outside the file: " + std::string(e.name));
  }
  return true;
}

void CDataPak::SortTable() { std::sort(table_.entries.begin(), table_.entries.end(), KeyLess); }

bool CDataPak::Find(const NameKey& key, PakEntry* out) const {
  const auto& entries = table_.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key, [](const PakEntry& e, const NameKey& k) {
    return CompareKeys(e.name_hash, e.name, k.hash, k.folded) < 0;
  });
  if (it == entries.end() || it->name_hash != key.hash || it->name != key.folded) return false;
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
