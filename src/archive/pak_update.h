// Updating the main archive in place, and repacking it.
//
// CDataPakUpdate merges patch archives into the main archive: every file
// entry of every patch replaces the entry of the same name or is added, the
// names of the delete list are removed, and a new table is written. New data
// goes best-fit into free space (bytes no table entry, header or table
// uses) or to the end of the file; the file never shrinks.
//
// Crash safety: until the header is rewritten the file's old header, table
// and entries stay untouched, since every write lands in space that was free
// when the merge began or beyond the old end. The file is synced after all
// entry and table writes and before the header switch, the header (magic,
// reserved bytes as they were, new fields) is one 46-byte write, and a second
// sync makes it durable. Whatever the moment of a crash, the archive opens
// with either its complete old or its complete new table. Writes are not
// written through; the two syncs replace a disk round trip per write.
//
// Repack writes a compacted copy (entries back to back in name order, then
// the table), truncated after its table and synced before its header fields
// are written, so the copy is either complete or does not open.
//
// Both compress the new table on a short-lived second thread while the entry
// data is written, and start the disk on the written data as they go.
//
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/notifier.h"
#include "archive/pak_file.h"
#include "archive/pak_reader.h"

namespace tessaril::archive {

// A run of free bytes in the main archive. Ordered by size, then position.
struct FreeBlock {
  uint64_t size = 0;
  uint64_t position = 0;  // absolute
  auto operator<=>(const FreeBlock&) const = default;
};

class CDataPakUpdate : public CDataPakRead {
 public:
  explicit CDataPakUpdate(platform::FileSystem& fs = platform::DefaultFileSystem());
  ~CDataPakUpdate() override;

  // Opens (creating when missing) and loads the main archive, held
  // exclusively until Close.
  bool Open(const std::string& path);

  // Adds a loaded patch archive; it takes precedence over those added
  // before. Ownership passes. May be called before Open.
  void AddSource(std::unique_ptr<CDataPakRead> source);

  // Merges all sources, removes the entries named by `delete_list` (exact,
  // already folded names) and switches the archive to the new table. With
  // a non-empty delete list the delete script files below the client folder
  // are removed once the new table is in force. `notifier` may be null.
  // On failure the file keeps its previous table, while the object's table
  // may already be the new one: Open the archive again before another
  // update.
  bool UpdatePakData(CNotifier* notifier, const std::vector<std::string>& delete_list);

  // Sum of the free-space map: meaningful after UpdatePakData.
  uint64_t FreeTotal() const;

  // Writes a compacted copy of the archive to `path`.
  bool Repack(const std::string& path, CNotifier* notifier = nullptr);

  // Closes the file and drops table, sources and every other state.
  void Close();

  // Folder below which the delete script files live (default: current).
  void SetClientFolder(std::string folder) { client_folder_ = std::move(folder); }

  // Internal steps of UpdatePakData, open for tests.
  void BuildFreeMap();
  uint64_t Allocate(uint64_t n);
  const std::set<FreeBlock>& FreeMap() const { return free_map_; }

  size_t SourceCount() const { return sources_.size(); }
  uint64_t FileSize() const { return file_.GetSize(); }
  // What the last failed operation could not do, for messages.
  const std::string& LastError() const { return error_; }

 private:
  bool Failed(std::string what);
  bool FailedIo(std::string what, const std::error_code& ec);
  // Chooses the extra block: newest source's non-empty one, else our own.
  void ChooseExtra(std::vector<uint8_t>* out);
  void RemoveDeleteScripts();

  platform::FileSystem& fs_;
  CWritePakFile file_;
  std::deque<std::unique_ptr<CDataPakRead>> sources_;  // newest first
  NameList source_names_;  // views into the sources' tables
  std::vector<PakEntry> new_entries_;
  std::set<FreeBlock> free_map_;
  CNotifier default_notifier_;
  std::vector<uint8_t> extra_;
  std::string client_folder_ = ".";
  std::string error_;
};

// Appends a layout-3 record for `e` to `out`.
void AppendRecord(const PakEntry& e, std::vector<uint8_t>* out);

// The table area as written: E, C and U, the records compressed with zlib at
// the default level, the extra block. False when zlib fails or a length
// does not fit the format.
bool BuildTableArea(const std::vector<uint8_t>& records, const std::vector<uint8_t>& extra,
                    std::vector<uint8_t>* area);

}  // namespace tessaril::archive
