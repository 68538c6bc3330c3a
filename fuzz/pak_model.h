// A plain reading of an archive's table, independent of the reader's code,
// for differential checks in the fuzz targets.
//
// It follows the format rules one field at a time, with none of the
// reader's shortcuts (no word-at-a-time scans, no slack bytes behind the
// inflated table, no custom sort), and applies the reader's documented
// validation: records inside the inflated table, names of at most 255
// bytes, layout-1 name areas of 8k + 6 bytes, file entries' data inside
// the file after the header with compressed size <= stored size (opaque
// entries excepted), and the reader's cap on the claimed inflated size.
// Where both read the same bytes they must agree on whether the archive
// opens and on every entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaril::fuzz {

struct ModelEntry {
  uint32_t stored_size = 0;
  uint32_t compressed_size = 0;
  uint32_t real_size = 0;
  uint64_t data_offset = 0;
  uint8_t flags = 0;
  uint32_t name_hash = 0;
  std::string name;  // folded
  auto operator<=>(const ModelEntry&) const = default;
};

// The entries of the archive in `data`, in table order; false when the
// reader must refuse it.
bool ModelRead(const uint8_t* data, size_t size, std::vector<ModelEntry>* entries);

}  // namespace tessaril::fuzz
