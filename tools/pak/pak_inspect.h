// Read-only examination of an archive: where its bytes lie, how much of the
// file is free, and whether each entry really delivers its content.
//
// The free-space figure follows the updater's accounting exactly (header,
// table area, a layout-2 extra block in front of the table, and the data of
// every file entry are used; every other byte is free), so the tool reports
// what the next merge would find, without opening the archive for writing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archive/pak_reader.h"

namespace tessaril::tools {

// A reader that also reveals the extents of its header and table.
class CDataPakInspect : public archive::CDataPakRead {
 public:
  // A byte range of the file in use, with what uses it ("header", "table",
  // "extra block" or an entry's name).
  struct Extent {
    uint64_t position = 0;  // absolute
    uint64_t length = 0;
    std::string what;
    bool is_entry = false;
  };

  // Header, table area, a leading extra block and the stored data of every
  // file entry (folder markers hold no data), in table order.
  std::vector<Extent> UsedExtents();
};

// Free bytes of a file of `file_size` bytes in which `used` is in use,
// counted like CDataPakUpdate::BuildFreeMap.
uint64_t FreeBytes(std::vector<CDataPakInspect::Extent> used, uint64_t file_size);

// Receives content bytes; false stops the producer (the sink keeps its own
// reason).
using ContentSink = std::function<bool(const uint8_t* bytes, size_t n)>;

// Inflates a zlib stream into exactly `real_size` bytes, handing them to
// `sink` in pieces. False with the reason in *why when the stream is
// damaged, ends early, runs longer, or the sink refuses.
bool InflateExact(std::span<const uint8_t> compressed, uint32_t real_size, const ContentSink& sink,
                  std::string* why);

// The content of a file entry: deciphered, inflated when flag 0x01 is set,
// else the first real size bytes; an opaque entry's content is its stored
// bytes as they are. False with a reason when the data cannot be read or
// does not yield its real size.
bool ReadContent(archive::CDataPakRead& pak, archive::PakEntry entry, const ContentSink& sink,
                 std::string* why);
bool ReadContent(archive::CDataPakRead& pak, const archive::PakEntry& entry, std::vector<uint8_t>* out,
                 std::string* why);

struct CheckResult {
  bool ok = false;
  std::string fault;  // the first fault found, one line
  size_t files = 0;
  size_t folders = 0;
  uint64_t free_bytes = 0;
};

// Verifies an opened archive: extents pairwise disjoint and apart from the
// header and table, every file entry yields its real size. Extents are
// checked first (in position order), then contents (in name order).
CheckResult CheckArchive(CDataPakInspect& pak);

// File entries' and folder markers' names in byte order.
std::vector<archive::PakEntry> EntriesByName(const archive::CDataPak& pak);

}  // namespace tessaril::tools
