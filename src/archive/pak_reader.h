// Reading archives: the table in memory, lookups by name, entry data out.
//
// CDataPak loads the header and table of an archive from a backing file
// (pak_file.h) and keeps the entries sorted by name key. CDataPakRead adds
// ReadStored, which copies an entry's stored bytes out in normalised form:
// deciphered, still compressed. CDataPakReadToMemory owns an in-memory image
// (a downloaded patch archive). The reader never inflates entry contents.
//
// Opening validates the table: every record lies inside the inflated table,
// names hold at most 255 bytes, layout-1 name areas are 8k + 6 bytes, and
// every file entry's data lies inside the file, after the header, with a
// compressed size no larger than its stored size. A damaged table makes Open
// fail; it never reads outside a buffer.
//
// Not thread-safe; a CDataPak is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/pak_file.h"
#include "archive/pak_format.h"

namespace tessaril::archive {

// One table entry in memory.
struct PakEntry {
  uint32_t stored_size = 0;      // bytes occupied in the file
  uint32_t compressed_size = 0;  // meaningful bytes of the deciphered data
  uint32_t real_size = 0;        // content length
  uint64_t data_offset = 0;      // from the end of the header; 0 = not placed
  uint8_t flags = 0;
  uint32_t name_hash = 0;
  // Folded name, at most 255 bytes. The bytes belong to the archive the
  // entry came from and live as long as its table.
  std::string_view name;

  // Bytes ReadStored delivers for this entry.
  uint32_t CopySize() const { return (flags & kFlagOpaque) ? stored_size : compressed_size; }
};

// The lookup key of a name: its folded form and hash.
struct NameKey {
  uint32_t hash = 0;
  std::string folded;

  static NameKey Of(std::string_view name);
};

// Names of file entries, sorted byte-wise without duplicates.
using NameList = std::vector<std::string_view>;

class CDataPak {
 public:
  CDataPak() = default;
  virtual ~CDataPak() = default;
  CDataPak(const CDataPak&) = delete;
  CDataPak& operator=(const CDataPak&) = delete;

  // Loads header and table from `file` (not owned; must outlive this
  // object's use of it). On failure the object is Reset and the reason is
  // kept for FailureReason().
  bool Open(CPakFile* file);
  void Reset();

  bool Find(const NameKey& key, PakEntry* out) const { return Find(key.hash, key.folded, out); }
  bool Find(std::string_view name, PakEntry* out) const { return Find(NameKey::Of(name), out); }
  // By a name that is folded already and its hash (NameHash), for names
  // taken from a loaded table: no key to build.
  bool Find(uint32_t hash, std::string_view folded, PakEntry* out) const;

  // The extra block; empty when the layout has none or it cannot be read.
  void ReadExtra(std::vector<uint8_t>* out);
  // Merges the names of all file entries into `names` (kept sorted, unique).
  // The views point into this archive's table.
  void CollectNames(NameList* names) const;

  bool IsOpen() const { return file_ != nullptr; }
  CPakFile* BackingFile() const { return file_; }
  uint32_t Version() const { return version_; }
  uint32_t EntryCount() const { return entry_count_; }
  uint64_t TablePosition() const { return table_pos_; }
  uint64_t TableAreaLength() const { return table_len_; }
  // The header as read, all 46 bytes.
  const std::array<uint8_t, kHeaderSize>& Header() const { return header_; }
  // Sorted by name key.
  const std::vector<PakEntry>& Entries() const { return table_.entries; }
  // Why the last Open failed, in a few words.
  const std::string& FailureReason() const { return failure_; }

 protected:
  // Entries and names of a table; swapped in whole when a load succeeds.
  struct Table {
    std::vector<PakEntry> entries;
    // Owns the name bytes: the inflated table (names folded in place) and,
    // for decoded or added names, further blocks.
    std::vector<std::unique_ptr<char[]>> name_blocks;
    size_t block_used = 0;
    size_t block_size = 0;

    std::string_view AddName(std::string_view name);
  };

  bool Fail(std::string reason);
  bool LoadLayout23(uint32_t layout, Table* table);
  bool LoadLayout1(Table* table);
  // `data` holds `size` inflated bytes followed by 16 zero bytes.
  bool ParseRecords(char* data, size_t size, uint32_t layout, Table* table);
  bool CheckEntry(const PakEntry& e);
  // Sorts table_ by name key.
  void SortTable();
  // Where the extra block of a layout-2 table lies in front of it, with its
  // 4-byte length; false when there is none.
  bool LeadingExtraExtent(uint64_t* pos, uint64_t* len);

  // Grows the scratch buffer to `n` bytes and returns it.
  uint8_t* Scratch(size_t n);

  CPakFile* file_ = nullptr;
  uint32_t version_ = 0;
  uint32_t entry_count_ = 0;
  uint64_t table_pos_ = 0;
  uint64_t table_len_ = 0;
  std::array<uint8_t, kHeaderSize> header_{};
  Table table_;
  // Receives deciphered data. Grown on demand to the largest enciphered
  // entry read so far, so an archive of plain entries never allocates it.
  std::vector<uint8_t> scratch_;
  std::string failure_;
};

class CDataPakRead : public CDataPak {
 public:
  // Copies the entry's stored data to `dest` in normalised form and
  // normalises `entry`: deciphered, CopySize() bytes; stored size becomes
  // the compressed size, flags keep only 0x01, data offset becomes 0. An
  // opaque entry (0x80) is copied as stored and keeps its flags and sizes
  // (data offset 0). `dest` holds at least entry.CopySize() bytes. Fails
  // only when the stored bytes cannot be read.
  bool ReadStored(PakEntry& entry, uint8_t* dest);

  // Like ReadStored without the copy: the normalised bytes stay in the
  // backing file's view or the scratch buffer, valid until the next read.
  const uint8_t* ReadStoredView(PakEntry& entry);
};

// A patch archive held completely in memory. Append the downloaded bytes to
// Image(), then Open().
class CDataPakReadToMemory : public CDataPakRead {
 public:
  explicit CDataPakReadToMemory(size_t expected_size = 0) { image_.Reserve(expected_size); }

  using CDataPak::Open;
  bool Open() { return Open(&image_); }
  CMemPakFile& Image() { return image_; }

 private:
  CMemPakFile image_;
};

}  // namespace tessaril::archive
