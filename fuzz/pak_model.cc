/*
 * Reads an archive's header and table one field at a time so the fuzz targets can compare the
 * result with the reader's. ModelRead picks the header form by its magic, finds the table after
 * the 46-byte header and, by the version's layout byte, hands it to ReadLayout23 (zlib-compressed
 * records) or ReadLayout1 (length-prefixed records). Both append entries with folded names in
 * table order. ModelRead then hashes every name and checks each dotted name's sizes and data
 * range, refusing the whole archive on the first failure.
 */
#include "pak_model.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "archive/legacy_encoding.h"
#include "archive/pak_cipher.h"
#include "archive/pak_format.h"

namespace tessaril::fuzz {

namespace {

using namespace tessaril::archive;

constexpr uint64_t kMaxInflateRatio = 1032;  // the reader's cap: U <= C * 1032 + 1024

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

uint32_t Djb2(const std::string& folded) {
  uint32_t h = 5381;
  // Each byte is sign-extended before adding, so bytes of 0x80 and up count as negative: 0xE9 adds
  // 0xFFFFFFE9, and the sum wraps modulo 2^32.
  for (char c : folded) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

// Swaps the two nibbles: 0x4A becomes 0xA4.
uint8_t Swap(uint8_t b) { return static_cast<uint8_t>(b << 4 | b >> 4); }

// Only the text from the last dot counts, so "town.gat.bak" gives ".bak" and false; callers pass
// folded names, so ".GAT" also matches.
bool HeadCipherByExtension(const std::string& folded) {
  const size_t dot = folded.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = folded.substr(dot);
  return ext == ".gnd" || ext == ".gat" || ext == ".act" || ext == ".str";
}

bool ReadLayout23(const uint8_t* data, size_t size, uint64_t table_pos, uint32_t layout, uint32_t count,
                  std::vector<ModelEntry>* entries) {
  // A layout-3 table header starts with a 4-byte extra length; both layouts end with the
  // compressed size C and the inflated size U.
  const uint64_t head = layout == 3 ? 12 : 8;
  // ModelRead keeps table_pos <= size, so the subtraction cannot wrap.
  if (head > size - table_pos) return false;
  const uint8_t* th = data + table_pos;
  const uint64_t extra = layout == 3 ? Le32(th) : 0;
  const uint32_t c = Le32(th + head - 8);
  const uint32_t u = Le32(th + head - 4);
  // Each term is below 2^32, so the sum cannot overflow 64 bits.
  if (head + c + extra > size - table_pos) return false;
  if (u > uint64_t{c} * kMaxInflateRatio + 1024) return false;

  // Exactly as large as the reader's buffer (U + 8), nothing behind it.
  std::vector<uint8_t> records(size_t{u} + 8);
  size_t n = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const libdeflate_result r =
      libdeflate_zlib_decompress(d, th + head, c, records.data(), records.size(), &n);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return false;

  // Three 4-byte sizes, one flag byte and a 4-byte offset make 17; layout 3's 8-byte offset makes
  // 21.
  const size_t tail = layout == 3 ? 21 : 17;
  size_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t z = p;
    while (z < n && records[z] != 0) ++z;
    // A name whose NUL lies outside the inflated bytes refuses the archive.
    if (z == n) return false;
    if (z - p > kMaxNameLength) return false;
    if (n - (z + 1) < tail) return false;
    const uint8_t* rec = records.data() + z + 1;
    ModelEntry e;
    e.name = Fold(std::string(reinterpret_cast<const char*>(records.data() + p), z - p));
    e.compressed_size = Le32(rec);
    e.stored_size = Le32(rec + 4);
    e.real_size = Le32(rec + 8);
    e.flags = rec[12];
    e.data_offset = layout == 3 ? Le64(rec + 13) : Le32(rec + 13);
    entries->push_back(std::move(e));
    p = z + 1 + tail;
  }
  return true;
}

bool ReadLayout1(const uint8_t* data, size_t size, uint64_t table_pos, uint32_t version, uint32_t count,
                 std::vector<ModelEntry>* entries) {
  const uint8_t* p = data + table_pos;
  size_t left = size - table_pos;
  for (uint32_t i = 0; i < count; ++i) {
    if (left < 4) return false;
    const uint32_t l = Le32(p);
    // Each record is a 4-byte length l, a name area of l bytes, then 17 bytes of fields, all
    // inside what is left.
    if (l > left - 4 || left - 4 - l < 17) return false;
    const uint8_t* area = p + 4;
    std::string name;
    if (version == 0x100) {
      for (uint32_t k = 0; k < l && area[k] != 0; ++k) name.push_back(static_cast<char>(Swap(area[k])));
    } else {
      // The first 2 and last 4 bytes of the area are skipped; the rest is whole 8-byte blocks,
      // e.g. l = 22 gives two.
      if (l < 6 || (l - 6) % 8 != 0) return false;
      std::vector<uint8_t> plain(area + 2, area + 2 + (l - 6));
      for (uint8_t& b : plain) b = Swap(b);
      for (size_t b = 0; b < plain.size(); b += 8) BlockTransform(plain.data() + b);
      for (size_t k = 0; k < plain.size() && plain[k] != 0; ++k) name.push_back(static_cast<char>(plain[k]));
    }
    if (name.size() > kMaxNameLength) return false;
    const uint8_t* rec = area + l;
    ModelEntry e;
    e.name = Fold(name);
    e.real_size = Le32(rec + 8);
    // These stored values are offset by fixed addends; the uint32 subtraction wraps on small
    // stored values.
    e.compressed_size = Le32(rec) - e.real_size - legacy::kCompressedAddend;
    e.stored_size = Le32(rec + 4) - legacy::kStoredAddend;
    // Either 0x04 or 0x02 is always set, chosen by the name's extension.
    e.flags = static_cast<uint8_t>(rec[12] | (HeadCipherByExtension(e.name) ? 0x04 : 0x02));
    e.data_offset = Le32(rec + 13);
    entries->push_back(std::move(e));
    p = rec + 17;
    left -= 4 + l + 17;
  }
  return true;
}

}  // namespace

bool ModelRead(const uint8_t* data, size_t size, std::vector<ModelEntry>* entries) {
  entries->clear();
  if (size < 46) return false;
  uint64_t table_offset;
  uint32_t count;
  if (std::memcmp(data, "Vavur Uvuvere", 14) == 0) {  // the zero byte included
    table_offset = Le64(data + 30);
    count = Le32(data + 38);
  } else if (std::memcmp(data, "Master of Magic", 16) == 0) {
    table_offset = Le32(data + 30);
    // The legacy count is the difference of two header fields less an addend, computed in uint32.
    count = Le32(data + 38) - Le32(data + 34) - legacy::kCountAddend;
  } else {
    return false;
  }
  const uint32_t version = Le32(data + 42);
  // Keeps table_pos at most size, which both layout readers rely on.
  if (table_offset > size - 46) return false;
  const uint64_t table_pos = table_offset + 46;
  // The layout is the version's second byte: 0x0103 gives layout 1, 0x0200 layout 2.
  const uint32_t layout = (version >> 8) & 0xFF;
  bool ok;
  if (layout == 2 || layout == 3) {
    ok = ReadLayout23(data, size, table_pos, layout, count, entries);
  } else if (layout == 1 && version <= 0x103) {
    ok = ReadLayout1(data, size, table_pos, version, count, entries);
  } else {
    ok = false;
  }
  if (!ok) return false;

  for (ModelEntry& e : *entries) {
    e.name_hash = Djb2(e.name);
    if (e.name.find('.') == std::string::npos) continue;  // folder marker: never read
    // Entries with flag 0x80 are exempt from the size order.
    if (!(e.flags & 0x80) && e.compressed_size > e.stored_size) return false;
    // The data lies between the end of the header and the end of the file.
    if (e.data_offset > size || 46 + e.data_offset + e.stored_size > size) return false;
  }
  return true;
}

}  // namespace tessaril::fuzz
