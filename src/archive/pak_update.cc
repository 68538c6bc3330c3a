#include "archive/pak_update.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/bytes.h"
#include "platform/path.h"
#include "platform/trace.h"

namespace tessaril::archive {

using platform::StoreLE32;
using platform::StoreLE64;

namespace {

constexpr const char* kDeleteScripts[] = {
    "Corvane\\LuaFiles514\\Local\\DeleteFiles.lub",
    "Corvane\\LuaFiles514\\Local\\DeleteFiles.lua",
};

struct Extent {
  uint64_t position;
  uint64_t length;
  bool operator<(const Extent& o) const {
    return position != o.position ? position < o.position : length < o.length;
  }
};

// Written data is handed to the disk in steps of this many bytes while an
// update or repack goes on, so that the final sync has little left to wait
// for and the disk works while the table is compressed.
constexpr uint64_t kWritebackChunk = uint64_t{32} << 20;

// Plain entries that lie back to back in the old archive are copied to the
// repacked one in pieces of up to this many bytes: a few large copies are
// much faster than one per entry.
constexpr uint64_t kCopyRun = uint64_t{64} << 20;

// The 16 header bytes from position 30: table offset, entry count, version.
void StoreHeaderFields(uint8_t* p, uint64_t table_pos, uint32_t count) {
  StoreLE64(p, table_pos - kHeaderSize);
  StoreLE32(p + 8, count);
  StoreLE32(p + 12, kWrittenVersion);
}

// Builds a table area (BuildTableArea) on a second thread, so that the
// compression, which takes about as long as writing a gigabyte, overlaps the
// writing of entry data. `records` and `extra` must stay unchanged until
// Finish. Without a thread to be had it compresses in Finish instead.
class TableCompressor {
 public:
  TableCompressor(const std::vector<uint8_t>& records, const std::vector<uint8_t>& extra)
      : records_(records), extra_(extra) {
    try {
      thread_ = std::thread([this] { ok_ = BuildTableArea(records_, extra_, &area_); });
    } catch (const std::system_error&) {
      // compressed in Finish
    }
  }
  ~TableCompressor() {
    if (thread_.joinable()) thread_.join();
  }
  TableCompressor(const TableCompressor&) = delete;
  TableCompressor& operator=(const TableCompressor&) = delete;

  // The area; false when compression failed.
  bool Finish(std::vector<uint8_t>* area) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      ok_ = BuildTableArea(records_, extra_, &area_);
    }
    area->swap(area_);
    return ok_;
  }

 private:
  const std::vector<uint8_t>& records_;
  const std::vector<uint8_t>& extra_;
  std::vector<uint8_t> area_;
  bool ok_ = false;
  std::thread thread_;
};

bool KeyLessThan(const PakEntry& a, const PakEntry& b) {
  return CompareKeys(a.name_hash, a.name, b.name_hash, b.name) < 0;
}


}  // namespace

void AppendRecord(const PakEntry& e, std::vector<uint8_t>* out) {
  const size_t at = out->size();
  out->resize(at + e.name.size() + 1 + kLayout3RecordTail);
  uint8_t* p = out->data() + at;
  std::memcpy(p, e.name.data(), e.name.size());
  p += e.name.size();
  *p++ = 0;
  StoreLE32(p, e.compressed_size);
  StoreLE32(p + 4, e.stored_size);
  StoreLE32(p + 8, e.real_size);
  p[12] = e.flags;
  StoreLE64(p + 13, e.data_offset);
}

bool BuildTableArea(const std::vector<uint8_t>& records, const std::vector<uint8_t>& extra,
                    std::vector<uint8_t>* area) {
  if (records.size() > UINT32_MAX || extra.size() > UINT32_MAX) return false;
  uLongf packed = compressBound(static_cast<uLong>(records.size()));
  area->resize(kLayout3TableHeader + packed + extra.size());
  uint8_t* body = area->data() + kLayout3TableHeader;
  if (compress2(body, &packed, records.data(), static_cast<uLong>(records.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK ||
      packed > UINT32_MAX) {
    return false;
  }
  if (!extra.empty()) std::memcpy(body + packed, extra.data(), extra.size());
  area->resize(kLayout3TableHeader + packed + extra.size());
  StoreLE32(area->data(), static_cast<uint32_t>(extra.size()));
  StoreLE32(area->data() + 4, static_cast<uint32_t>(packed));
  StoreLE32(area->data() + 8, static_cast<uint32_t>(records.size()));
  return true;
}

CDataPakUpdate::CDataPakUpdate(platform::FileSystem& fs) : fs_(fs), file_(fs) {}

CDataPakUpdate::~CDataPakUpdate() { Close(); }

bool CDataPakUpdate::Failed(std::string what) {
  error_ = std::move(what);
  return false;
}

bool CDataPakUpdate::FailedIo(std::string what, const std::error_code& ec) {
  return Failed(ec ? what + ": " + ec.message() : what);
}

bool CDataPakUpdate::Open(const std::string& path) {
  error_.clear();
  file_.Close();
  Reset();
  extra_.clear();
  if (!file_.Open(path)) return FailedIo("cannot open " + path, file_.LastError());
  if (!CDataPak::Open(&file_)) {
    file_.Close();
    return Failed(path + ": " + FailureReason());
  }
  ReadExtra(&extra_);
  return true;
}

void CDataPakUpdate::AddSource(std::unique_ptr<CDataPakRead> source) {
  source->CollectNames(&source_names_);
  sources_.push_front(std::move(source));
}

void CDataPakUpdate::Close() {
  file_.Close();
  Reset();
  sources_.clear();
  source_names_.clear();
  new_entries_.clear();
  free_map_.clear();
  extra_.clear();
}

void CDataPakUpdate::BuildFreeMap() {
  std::vector<Extent> used;
  used.reserve(Entries().size() + 3);
  used.push_back({0, kHeaderSize});
  used.push_back({TablePosition(), TableAreaLength()});
  // A layout-2 extra block sits in front of its table; the old table is in
  // force until the header switch, so its extra block must survive too.
  uint64_t extra_pos = 0;
  uint64_t extra_len = 0;
  if (LeadingExtraExtent(&extra_pos, &extra_len)) used.push_back({extra_pos, extra_len});
  for (const PakEntry& e : Entries()) {
    if (IsFileName(e.name)) used.push_back({e.data_offset + kHeaderSize, e.stored_size});
  }
  std::sort(used.begin(), used.end());

  free_map_.clear();
  uint64_t end = 0;
  for (const Extent& x : used) {
    if (x.position > end) free_map_.insert({x.position - end, end});
    end = std::max(end, x.position + x.length);
  }
  if (file_.GetSize() > end) free_map_.insert({file_.GetSize() - end, end});
}

uint64_t CDataPakUpdate::Allocate(uint64_t n) {
  // Nothing to place: the end of the file, without splitting a block.
  if (n == 0) return file_.GetSize();
  auto it = free_map_.lower_bound({n, 0});
  if (it == free_map_.end()) return file_.GetSize();
  const FreeBlock block = *it;
  free_map_.erase(it);
  if (block.size != n) free_map_.insert({block.size - n, block.position + n});
  return block.position;
}

uint64_t CDataPakUpdate::FreeTotal() const {
  uint64_t total = 0;
  for (const FreeBlock& b : free_map_) total += b.size;
  return total;
}

void CDataPakUpdate::ChooseExtra(std::vector<uint8_t>* out) {
  for (auto& source : sources_) {
    source->ReadExtra(out);
    if (!out->empty()) return;
  }
  *out = extra_;
}

bool CDataPakUpdate::UpdatePakData(CNotifier* notifier, const std::vector<std::string>& delete_list) {
  CNotifier& progress = notifier != nullptr ? *notifier : default_notifier_;
  error_.clear();
  if (!IsOpen()) return Failed("the archive is not open");

  BuildFreeMap();
  auto& entries = table_.entries;

  // 1. Where every patch entry goes: the newest source that has its name,
  //    and a place, best-fit in the free space or at the end of the file.
  struct Move {
    CDataPakRead* from = nullptr;
    PakEntry source;  // as in its patch archive
    PakEntry placed;  // as it goes into our table
  };
  std::vector<Move> moves;
  moves.reserve(source_names_.size());
  // The file grows only as data is written; where its end will be by then.
  uint64_t end = file_.GetSize();
  for (std::string_view name : source_names_) {
    // Names from loaded tables are folded already: the name is its key.
    const uint32_t hash = NameHash(name);
    Move& m = moves.emplace_back();
    for (auto& source : sources_) {
      if (source->Find(hash, name, &m.source)) {
        m.from = source.get();
        break;
      }
    }
    if (m.from == nullptr) return Failed("patch entry vanished: " + std::string(name));
    m.placed = m.source;  // normalised as ReadStoredView will deliver it
    if (!(m.placed.flags & kFlagOpaque)) {
      m.placed.stored_size = m.placed.compressed_size;
      m.placed.flags &= kFlagCompressed;
    }
    uint64_t pos = Allocate(m.placed.stored_size);
    if (pos == file_.GetSize()) {  // no gap holds it: free blocks all lie before the end
      pos = end;
      end += m.placed.stored_size;
    }
    m.placed.data_offset = pos - kHeaderSize;
  }

  // 2. The new table, known before any data moves: replaced entries, new
  //    ones, key order, without the names of the delete list.
  for (const Move& m : moves) {
    PakEntry placed = m.placed;
    auto it = std::lower_bound(entries.begin(), entries.end(), placed, KeyLessThan);
    if (it != entries.end() && it->name_hash == placed.name_hash && it->name == placed.name) {
      placed.name = it->name;  // same bytes, kept in our own table
      *it = placed;
    } else {
      placed.name = table_.AddName(placed.name);
      new_entries_.push_back(placed);
    }
  }
  entries.insert(entries.end(), new_entries_.begin(), new_entries_.end());
  new_entries_.clear();
  SortTable();
  if (!delete_list.empty()) {
    const std::unordered_set<std::string_view> doomed(delete_list.begin(), delete_list.end());
    std::erase_if(entries, [&](const PakEntry& e) { return doomed.count(e.name) != 0; });
  }
  if (entries.size() > UINT32_MAX) return Failed("too many entries");

  // 3. The table is compressed on a second thread while the data is
  //    written: at the default level it takes about as long as writing a
  //    gigabyte.
  std::vector<uint8_t> records;
  size_t records_size = 0;
  for (const PakEntry& e : entries) records_size += e.name.size() + 1 + kLayout3RecordTail;
  records.reserve(records_size);
  for (const PakEntry& e : entries) AppendRecord(e, &records);
  std::vector<uint8_t> extra;
  ChooseExtra(&extra);
  TableCompressor compressor(records, extra);

  // 4. The data, into space no table in force uses.
  uint64_t done = 0;
  uint64_t unflushed = 0;
  for (Move& m : moves) {
    const uint8_t* bytes = m.from->ReadStoredView(m.source);
    if (bytes == nullptr) return Failed("cannot read patch entry " + std::string(m.placed.name));
    if (!file_.Write(m.placed.data_offset + kHeaderSize, bytes, m.placed.stored_size)) {
      return FailedIo("cannot write " + std::string(m.placed.name), file_.LastError());
    }
    // The disk gets going on the data now rather than at the final sync.
    unflushed += m.placed.stored_size;
    if (unflushed >= kWritebackChunk) {
      file_.StartWriteback();
      unflushed = 0;
    }
    progress.OnProgress(++done, moves.size());
  }
  platform::Trace("complete UpdatePakData");

  // 5. The table, then the header that puts it in force.
  std::vector<uint8_t> area;
  if (!compressor.Finish(&area)) return Failed("cannot compress the table");
  records = {};
  const uint64_t table_pos = Allocate(area.size());
  if (!file_.Write(table_pos, area.data(), area.size())) {
    return FailedIo("cannot write the table", file_.LastError());
  }
  // Everything the new table points at must be on disk before the header
  // points at it.
  if (!file_.Sync()) return FailedIo("cannot sync the archive", file_.LastError());

  std::array<uint8_t, kHeaderSize> header = header_;
  std::memcpy(header.data(), kCurrentMagic, sizeof kCurrentMagic);
  StoreHeaderFields(header.data() + kTableOffsetPos, table_pos, static_cast<uint32_t>(entries.size()));
  if (!file_.Write(0, header.data(), header.size())) {
    return FailedIo("cannot write the header", file_.LastError());
  }
  if (!file_.Sync()) return FailedIo("cannot sync the archive", file_.LastError());

  header_ = header;
  version_ = kWrittenVersion;
  entry_count_ = static_cast<uint32_t>(entries.size());
  table_pos_ = table_pos;
  table_len_ = area.size();
  extra_ = std::move(extra);

  // Only now: had the scripts gone before the switch, a failed update
  // would have lost the list for good.
  if (!delete_list.empty()) RemoveDeleteScripts();
  return true;
}

void CDataPakUpdate::RemoveDeleteScripts() {
  for (const char* script : kDeleteScripts) {
    const std::string path = platform::ResolvePath(fs_, client_folder_, script);
    if (fs_.Exists(path)) fs_.Remove(path);
  }
}

bool CDataPakUpdate::Repack(const std::string& path, CNotifier* notifier) {
  CNotifier& progress = notifier != nullptr ? *notifier : default_notifier_;
  error_.clear();
  if (!IsOpen()) return Failed("the archive is not open");

  CWritePakFile out(fs_);
  if (!out.Open(path)) return FailedIo("cannot open " + path, out.LastError());
  std::array<uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), kCurrentMagic, sizeof kCurrentMagic);
  if (!out.Write(0, header.data(), header.size())) {
    return FailedIo("cannot write " + path, out.LastError());
  }

  // Every file name once, in byte order, with the entry a lookup of it finds:
  // of a name held twice the first in key order, which a stable sort by
  // name keeps first. (The same as looking up each name CollectNames gives,
  // without the lookups.)
  std::vector<const PakEntry*> by_name;
  by_name.reserve(Entries().size());
  for (const PakEntry& e : Entries()) {
    if (IsFileName(e.name)) by_name.push_back(&e);
  }
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const PakEntry* a, const PakEntry* b) { return a->name < b->name; });
  by_name.erase(std::unique(by_name.begin(), by_name.end(),
                            [](const PakEntry* a, const PakEntry* b) { return a->name == b->name; }),
                by_name.end());
  std::vector<PakEntry> chosen;
  chosen.reserve(by_name.size());
  uint64_t total = 0;
  size_t records_size = 0;
  for (const PakEntry* e : by_name) {
    chosen.push_back(*e);
    total += e->CopySize();
    records_size += e->name.size() + 1 + kLayout3RecordTail;
  }
  by_name = {};

  // Where every entry goes, and so the new table, is known before any data
  // moves: the table is compressed on a second thread during the copy.
  std::vector<uint8_t> records;
  records.reserve(records_size);
  uint64_t p = kHeaderSize;
  for (const PakEntry& e : chosen) {
    PakEntry moved = e;  // as the copy below leaves it
    if (!(moved.flags & kFlagOpaque)) {
      moved.stored_size = moved.compressed_size;
      moved.flags &= kFlagCompressed;
    }
    moved.data_offset = p - kHeaderSize;
    AppendRecord(moved, &records);
    p += e.CopySize();
  }
  std::vector<uint8_t> extra;
  ChooseExtra(&extra);
  TableCompressor compressor(records, extra);

  p = kHeaderSize;
  uint64_t done = 0;
  uint64_t unflushed = 0;
  platform::File* source = file_.Handle();
  // Plain entries are kept as stored: copied file to file without passing
  // through memory, in pieces of entries that lie back to back in both
  // files. The pending piece: entries [run_first, i), run_bytes bytes from
  // run_from to run_to; their progress is reported once they are copied.
  size_t run_first = 0;
  uint64_t run_from = 0;
  uint64_t run_to = 0;
  uint64_t run_bytes = 0;
  auto written = [&](uint64_t bytes) {
    unflushed += bytes;
    if (unflushed >= kWritebackChunk) {
      out.StartWriteback();
      unflushed = 0;
    }
  };
  auto flush_run = [&](size_t end) {
    if (run_bytes > 0) {
      if (!out.CopyFrom(*source, run_from, run_to, run_bytes)) {
        return FailedIo("cannot copy " + std::string(chosen[run_first].name), out.LastError());
      }
      written(run_bytes);
    }
    for (; run_first < end; ++run_first) {
      done += chosen[run_first].CopySize();
      if (total != 0) progress.OnProgress(done, total);
    }
    run_bytes = 0;
    return true;
  };
  for (size_t i = 0; i < chosen.size(); ++i) {
    PakEntry& e = chosen[i];
    const bool plain = (e.flags & kFlagOpaque) || !(e.flags & (kFlagMixedCipher | kFlagHeadCipher));
    const uint64_t bytes = e.CopySize();
    if (plain) {
      const uint64_t from = e.data_offset + kHeaderSize;
      if (run_bytes > 0 && (from != run_from + run_bytes || run_bytes + bytes > kCopyRun)) {
        if (!flush_run(i)) return false;
      }
      if (run_bytes == 0) {
        run_from = from;
        run_to = p;
      }
      run_bytes += bytes;
    } else {
      if (!flush_run(i)) return false;
      const uint8_t* view = ReadStoredView(e);
      if (view == nullptr) return FailedIo("cannot read " + std::string(e.name), file_.LastError());
      if (!out.Write(p, view, bytes)) return FailedIo("cannot write " + path, out.LastError());
      written(bytes);
      run_first = i + 1;
      done += bytes;
      if (total != 0) progress.OnProgress(done, total);
    }
    p += bytes;
  }
  if (!flush_run(chosen.size())) return false;
  out.StartWriteback();

  std::vector<uint8_t> area;
  if (!compressor.Finish(&area)) return Failed("cannot compress the table");
  if (!out.Write(p, area.data(), area.size())) return FailedIo("cannot write " + path, out.LastError());
  // An older file of the same name may be longer; nothing may follow the table.
  if (!out.Truncate(p + area.size())) return FailedIo("cannot truncate " + path, out.LastError());
  if (!out.Sync()) return FailedIo("cannot sync " + path, out.LastError());
  uint8_t fields[16];
  StoreHeaderFields(fields, p, static_cast<uint32_t>(chosen.size()));
  if (!out.Write(kTableOffsetPos, fields, sizeof fields) || !out.Sync()) {
    return FailedIo("cannot write the header of " + path, out.LastError());
  }
  return true;
}

}  // namespace tessaril::archive
