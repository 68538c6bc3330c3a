// Hand-made archives for the tool tests: a current-form header, data bytes
// exactly as given, and a layout-3 table whose records say whatever the test
// wants (overlaps, gaps, sizes that lie), for the damage no writer produces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/pak_format.h"
#include "archive/pak_reader.h"
#include "archive/pak_update.h"
#include "platform/bytes.h"

namespace tessaril::tools::craft {

struct Record {
  std::string name;
  uint64_t offset = 0;  // from the end of the header
  uint32_t stored = 0;
  uint32_t compressed = 0;
  uint32_t real = 0;
  uint8_t flags = 0;
};

// [header][data][table][trailing]. The table follows the data directly.
inline std::vector<uint8_t> Archive(const std::vector<uint8_t>& data, const std::vector<Record>& records,
                                    size_t trailing = 0, const std::vector<uint8_t>& extra = {}) {
  std::vector<uint8_t> image(archive::kHeaderSize, 0);
  image.insert(image.end(), data.begin(), data.end());
  std::vector<uint8_t> table;
  for (const Record& r : records) {
    archive::PakEntry e;
    e.name = r.name;
    e.data_offset = r.offset;
    e.stored_size = r.stored;
    e.compressed_size = r.compressed;
    e.real_size = r.real;
    e.flags = r.flags;
    archive::AppendRecord(e, &table);
  }
  std::vector<uint8_t> area;
  archive::BuildTableArea(table, extra, &area);
  const uint64_t table_pos = image.size();
  image.insert(image.end(), area.begin(), area.end());
  image.insert(image.end(), trailing, 0xEE);
  std::copy(std::begin(archive::kCurrentMagic), std::end(archive::kCurrentMagic), image.begin());
  platform::StoreLE64(image.data() + archive::kTableOffsetPos, table_pos - archive::kHeaderSize);
  platform::StoreLE32(image.data() + archive::kEntryCountPos, static_cast<uint32_t>(records.size()));
  platform::StoreLE32(image.data() + archive::kVersionPos, archive::kWrittenVersion);
  return image;
}

// Absolute position of the table area of an image made by Archive().
inline uint64_t TablePosition(const std::vector<uint8_t>& image) {
  return platform::LoadLE64(image.data() + archive::kTableOffsetPos) + archive::kHeaderSize;
}

}  // namespace tessaril::tools::craft
