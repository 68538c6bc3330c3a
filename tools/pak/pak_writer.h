// Producing archives in every form the reader accepts.
//
// The launcher itself only ever writes current-form, layout-3 archives (by
// merging and repacking). The publisher's tool and the tests also need the
// older forms: both header forms, table layouts 1, 2 and 3, enciphered and
// opaque entries. PakWriter builds such an archive image from contents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::tools {

enum class EntryCipher { kNone, kMixed, kHead };

struct PakWriterOptions {
  uint32_t layout = 3;        // 1, 2 or 3
  uint32_t version = 0;       // 0: 0x101 for layout 1, 0x201 for 2, 0x300 for 3
  bool legacy_header = false;  // "Master of Magic" header with 32-bit offset
  uint32_t legacy_count_bias = 0x2F41;
  int level = 6;              // zlib level of entry data; ignored with store
  bool store = false;         // entries uncompressed (flag 0x01 clear)
  EntryCipher cipher = EntryCipher::kNone;  // layouts 2 and 3; layout 1
                                            // always enciphers by extension
  std::vector<uint8_t> extra;  // extra block (layouts 2 above 0x200, and 3)
};

// A finished entry as it goes into the table.
struct WrittenEntry {
  std::string name;  // as given (folding is the reader's business)
  std::vector<uint8_t> stored;
  uint32_t compressed_size = 0;
  uint32_t real_size = 0;
  uint8_t flags = 0;
};

class PakWriter {
 public:
  explicit PakWriter(PakWriterOptions options = {});

  // Adds a file entry: compressed (unless store) and enciphered as the
  // options say. With `opaque` the content is stored as is with flag 0x80.
  void Add(std::string_view name, std::span<const uint8_t> content, bool opaque = false);
  void Add(std::string_view name, std::string_view content, bool opaque = false) {
    Add(name, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), opaque);
  }
  // A folder marker: a name without '.' and no data.
  void AddFolder(std::string_view name);
  // An entry exactly as given, for damaged or unusual archives in tests.
  void AddRaw(WrittenEntry entry);

  const std::vector<WrittenEntry>& Entries() const { return entries_; }

  // The whole archive image; empty when the options cannot be honoured
  // (an unknown layout, a legacy table beyond 4 GiB, a name of more than
  // 255 bytes), with the reason in *error.
  std::vector<uint8_t> Build(std::string* error = nullptr) const;

 private:
  PakWriterOptions options_;
  std::vector<WrittenEntry> entries_;
};

// Zlib-compresses `content` at `level` (the entry data format).
std::vector<uint8_t> Deflate(std::span<const uint8_t> content, int level);
// Inflates an entry's compressed bytes into exactly `real_size` bytes.
bool Inflate(std::span<const uint8_t> compressed, uint32_t real_size, std::vector<uint8_t>* out);

}  // namespace tessaril::tools
