/*
 * Builds resource-archive images in memory. Add compresses or stores each content, enciphers it
 * when the options or the layout-1 name rule say so, and keeps it as a WrittenEntry in entries_;
 * AddFolder and AddRaw append entries unchanged. Build is const and can run at any time: it lays
 * all stored bytes after a zeroed header, appends the table in layout 1, 2 or 3 form, and only
 * then fills the header, because the header needs the table position. Deflate and Inflate wrap
 * zlib's one-shot calls in the entry data format.
 */
#include "pak/pak_writer.h"

#include <zlib.h>

#include <cstring>

#include "archive/legacy_encoding.h"
#include "archive/pak_cipher.h"
#include "archive/pak_format.h"
#include "archive/pak_update.h"
#include "platform/bytes.h"
#include "platform/path.h"

namespace tessaril::tools {

using namespace tessaril::archive;
using platform::StoreLE32;
using platform::StoreLE64;

namespace {

// Only the text from the last dot on is compared, ignoring ASCII case: "MAP.GND" matches,
// "map.gnd.bak" does not, and a name without a dot never matches.
bool HasHeadCipherExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  for (const char* e : {".gnd", ".gat", ".act", ".str"}) {
    if (platform::EqualsIgnoreAsciiCase(ext, e)) return true;
  }
  return false;
}

// Swaps the two halves of a byte, so 0x3A becomes 0xA3; applying it twice restores the byte.
uint8_t SwapNibbles(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out->insert(out->end(), b, b + 4);
}

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[8];
  StoreLE64(b, v);
  out->insert(out->end(), b, b + 8);
}

// The name area of a layout-1 record.
std::vector<uint8_t> LegacyNameArea(std::string_view name, uint32_t version) {
  std::vector<uint8_t> area;
  // Version 0x100 stores only the nibble-swapped name and a nibble-swapped terminator, with no
  // padding. Other versions pad name plus NUL to whole 8-byte blocks ("a.gat" is 6 bytes, so one
  // block), transform each block, swap nibbles and frame the result with 0xA5 lead and 0x5A trail
  // bytes.
  if (version == 0x100) {
    for (char c : name) area.push_back(SwapNibbles(static_cast<uint8_t>(c)));
    area.push_back(0);
    return area;
  }
  std::vector<uint8_t> plain(name.begin(), name.end());
  plain.push_back(0);
  plain.resize((plain.size() + 7) / 8 * 8, 0);
  for (size_t b = 0; b < plain.size(); b += 8) BlockTransform(plain.data() + b);
  area.assign(kLayout1NameLead, 0xA5);
  for (uint8_t v : plain) area.push_back(SwapNibbles(v));
  area.insert(area.end(), kLayout1NameTrail, 0x5A);
  return area;
}

// Stores the message only when the caller passed a place for it; returns false in every case.
bool Error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

// compressBound gives zlib's worst-case output size; the buffer is then cut to the real length. An
// empty vector means compress2 failed.
std::vector<uint8_t> Deflate(std::span<const uint8_t> content, int level) {
  uLongf n = compressBound(static_cast<uLong>(content.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, content.data(), static_cast<uLong>(content.size()), level) != Z_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

// Succeeds only when zlib returns Z_OK and produced exactly real_size bytes; more output than
// real_size makes uncompress fail. *out stays sized real_size even on failure.
bool Inflate(std::span<const uint8_t> compressed, uint32_t real_size, std::vector<uint8_t>* out) {
  out->resize(real_size);
  uLongf n = real_size;
  // uncompress needs a non-null destination even for empty content.
  uint8_t dummy = 0;
  int r = uncompress(real_size ? out->data() : &dummy, &n, compressed.data(),
                     static_cast<uLong>(compressed.size()));
  return r == Z_OK && n == real_size;
}

PakWriter::PakWriter(PakWriterOptions options) : options_(std::move(options)) {
  // Version 0 picks the first version of the layout, e.g. layout 2 gives 0x201; any layout other
  // than 1 or 2 gets 0x300, and Build rejects a bad layout later.
  if (options_.version == 0) {
    options_.version = options_.layout == 1 ? 0x101 : options_.layout == 2 ? 0x201 : 0x300;
  }
}

void PakWriter::Add(std::string_view name, std::span<const uint8_t> content, bool opaque) {
  WrittenEntry e;
  e.name = std::string(name);
  e.real_size = static_cast<uint32_t>(content.size());
  // Opaque content skips both compression and cipher, so its compressed size equals its real size.
  if (opaque) {
    e.stored.assign(content.begin(), content.end());
    e.compressed_size = e.real_size;
    e.flags = kFlagOpaque;
    entries_.push_back(std::move(e));
    return;
  }
  if (options_.store) {
    e.stored.assign(content.begin(), content.end());
  } else {
    e.stored = Deflate(content, options_.level);
    e.flags = kFlagCompressed;
  }
  // Recorded before cipher padding, so stored data can exceed compressed_size by up to 7 bytes: 13
  // compressed bytes become 16 stored bytes while 13 stays in the table.
  e.compressed_size = static_cast<uint32_t>(e.stored.size());

  EntryCipher cipher = options_.cipher;
  // In layout 1 the cipher in the options is ignored; the name's extension alone picks head or
  // mixed.
  if (options_.layout == 1) cipher = HasHeadCipherExtension(name) ? EntryCipher::kHead : EntryCipher::kMixed;
  if (cipher != EntryCipher::kNone) {
    std::vector<uint8_t> plain = std::move(e.stored);
    // Both ciphers work on whole 8-byte blocks, so the data is zero-padded first; the mixed cipher
    // also gets a value from the unpadded compressed size.
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    e.stored.resize(plain.size());
    if (cipher == EntryCipher::kMixed) {
      MixedEncipher(plain.data(), e.stored.data(), plain.size(), DecimalDigits(e.compressed_size));
    } else {
      HeadEncipher(plain.data(), e.stored.data(), plain.size());
    }
    // Layout 1 carries no cipher flags: the reader derives them from the name.
    if (options_.layout != 1) e.flags |= cipher == EntryCipher::kMixed ? kFlagMixedCipher : kFlagHeadCipher;
  }
  entries_.push_back(std::move(e));
}

// A folder has no data, zero sizes and zero flags, so Build gives it offset 0.
void PakWriter::AddFolder(std::string_view name) {
  WrittenEntry e;
  e.name = std::string(name);
  entries_.push_back(std::move(e));
}

void PakWriter::AddRaw(WrittenEntry entry) { entries_.push_back(std::move(entry)); }

std::vector<uint8_t> PakWriter::Build(std::string* error) const {
  const uint32_t layout = options_.layout;
  const uint32_t version = options_.version;
  // The version must belong to the requested layout: layout 2 with version 0x300 is rejected, as
  // is layout 1 above kMaxLayout1Version.
  if (layout < 1 || layout > 3 || TableLayout(version) != layout ||
      (layout == 1 && version > kMaxLayout1Version)) {
    Error(error, "unsupported layout or version");
    return {};
  }
  std::vector<uint8_t> image(kHeaderSize, 0);
  std::vector<uint64_t> offsets;
  for (const WrittenEntry& e : entries_) {
    if (e.name.size() > kMaxNameLength) {
      Error(error, "name longer than 255 bytes: " + e.name);
      return {};
    }
    // Offsets count from the end of the header. Entries without data get 0, so entries of 10, 0
    // and 5 bytes get offsets 0, 0 and 10.
    offsets.push_back(e.stored.empty() ? 0 : image.size() - kHeaderSize);
    image.insert(image.end(), e.stored.begin(), e.stored.end());
  }

  // Layouts 1 and 2, and the legacy header even with layout 3, keep offsets within 32 bits.
  const bool narrow = layout != 3 || options_.legacy_header;
  std::vector<uint8_t> records;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const WrittenEntry& e = entries_[i];
    if (narrow && offsets[i] > UINT32_MAX) {
      Error(error, "archive too large for a 32-bit table");
      return {};
    }
    const auto stored_size = static_cast<uint32_t>(e.stored.size());
    // A layout-1 record is the length-prefixed name area, then compressed size plus real size plus
    // an addend, stored size plus its own addend, real size, flags and a 32-bit offset.
    if (layout == 1) {
      std::vector<uint8_t> area = LegacyNameArea(e.name, version);
      Put32(&records, static_cast<uint32_t>(area.size()));
      records.insert(records.end(), area.begin(), area.end());
      Put32(&records, e.compressed_size + e.real_size + legacy::kCompressedAddend);
      Put32(&records, stored_size + legacy::kStoredAddend);
      Put32(&records, e.real_size);
      records.push_back(e.flags);
      Put32(&records, static_cast<uint32_t>(offsets[i]));
    } else {
      // Other layouts use a NUL-terminated plain name with unbiased sizes; only layout 3 writes a
      // 64-bit offset.
      records.insert(records.end(), e.name.begin(), e.name.end());
      records.push_back(0);
      Put32(&records, e.compressed_size);
      Put32(&records, stored_size);
      Put32(&records, e.real_size);
      records.push_back(e.flags);
      if (layout == 3) {
        Put64(&records, offsets[i]);
      } else {
        Put32(&records, static_cast<uint32_t>(offsets[i]));
      }
    }
  }

  // Layout 2 above 0x200 places the extra block before the table and follows it with its 32-bit
  // length, so table_pos lands after both; version 0x200 has no extra block.
  if (layout == 2 && version > 0x200) {
    image.insert(image.end(), options_.extra.begin(), options_.extra.end());
    Put32(&image, static_cast<uint32_t>(options_.extra.size()));
  }
  const uint64_t table_pos = image.size();
  if (layout == 3) {
    std::vector<uint8_t> area;
    if (!BuildTableArea(records, options_.extra, &area)) {
      Error(error, "cannot compress the table");
      return {};
    }
    image.insert(image.end(), area.begin(), area.end());
  } else if (layout == 2) {
    // The layout-2 table is the deflated length, the raw length, then the deflated records.
    std::vector<uint8_t> packed = Deflate(records, Z_DEFAULT_COMPRESSION);
    Put32(&image, static_cast<uint32_t>(packed.size()));
    Put32(&image, static_cast<uint32_t>(records.size()));
    image.insert(image.end(), packed.begin(), packed.end());
  } else {
    image.insert(image.end(), records.begin(), records.end());
  }

  // Measured from the header's end, like the entry offsets.
  const uint64_t table_offset = table_pos - kHeaderSize;
  const auto count = static_cast<uint32_t>(entries_.size());
  uint8_t* h = image.data();
  // The legacy header holds a 32-bit table offset and stores the bias in its own field; the count
  // field holds the entry count plus that bias plus legacy::kCountAddend.
  if (options_.legacy_header) {
    if (table_offset > UINT32_MAX) {
      Error(error, "archive too large for the legacy header");
      return {};
    }
    std::memcpy(h, kLegacyMagic, sizeof kLegacyMagic);
    StoreLE32(h + kTableOffsetPos, static_cast<uint32_t>(table_offset));
    StoreLE32(h + kLegacyCountBiasPos, options_.legacy_count_bias);
    StoreLE32(h + kEntryCountPos, count + options_.legacy_count_bias + legacy::kCountAddend);
  } else {
    std::memcpy(h, kCurrentMagic, sizeof kCurrentMagic);
    StoreLE64(h + kTableOffsetPos, table_offset);
    StoreLE32(h + kEntryCountPos, count);
  }
  // Both header forms carry the version at the same position.
  StoreLE32(h + kVersionPos, version);
  return image;
}

}  // namespace tessaril::tools
