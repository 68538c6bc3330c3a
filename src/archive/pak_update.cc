#include "archive/pak_update.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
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

// The 16 header bytes from position 30: table offset, entry count, version.
void StoreHeaderFields(uint8_t* p, uint64_t table_pos, uint32_t count) {
  StoreLE64(p, table_pos - kHeaderSize);
  StoreLE32(p + 8, count);
  StoreLE32(p + 12, kWrittenVersion);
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
  const uint64_t total = source_names_.size();
  uint64_t done = 0;
  auto& entries = table_.entries;
  for (std::string_view name : source_names_) {
    const NameKey key = NameKey::Of(name);
    PakEntry entry;
    CDataPakRead* from = nullptr;
    for (auto& source : sources_) {
      if (source->Find(key, &entry)) {
        from = source.get();
        break;
      }
    }
    if (from == nullptr) return Failed("patch entry vanished: " + std::string(name));
    const uint8_t* bytes = from->ReadStoredView(entry);
    if (bytes == nullptr) return Failed("cannot read patch entry " + std::string(name));
    const uint64_t pos = Allocate(entry.stored_size);
    if (!file_.Write(pos, bytes, entry.stored_size)) {
      return FailedIo("cannot write " + std::string(name), file_.LastError());
    }
    entry.data_offset = pos - kHeaderSize;

    auto it = std::lower_bound(entries.begin(), entries.end(), key, [](const PakEntry& e, const NameKey& k) {
      return CompareKeys(e.name_hash, e.name, k.hash, k.folded) < 0;
    });
    if (it != entries.end() && it->name_hash == key.hash && it->name == key.folded) {
      entry.name = it->name;  // same bytes, kept in our own table
      *it = entry;
    } else {
      entry.name = table_.AddName(entry.name);
      new_entries_.push_back(entry);
    }
    progress.OnProgress(++done, total);
  }
  platform::Trace("complete UpdatePakData");

  entries.insert(entries.end(), new_entries_.begin(), new_entries_.end());
  new_entries_.clear();
  SortTable();

  if (!delete_list.empty()) {
    const std::unordered_set<std::string_view> doomed(delete_list.begin(), delete_list.end());
    std::erase_if(entries, [&](const PakEntry& e) { return doomed.count(e.name) != 0; });
  }

  std::vector<uint8_t> records;
  size_t records_size = 0;
  for (const PakEntry& e : entries) records_size += e.name.size() + 1 + kLayout3RecordTail;
  records.reserve(records_size);
  for (const PakEntry& e : entries) AppendRecord(e, &records);
  std::vector<uint8_t> extra;
  ChooseExtra(&extra);
  std::vector<uint8_t> area;
  if (entries.size() > UINT32_MAX || !BuildTableArea(records, extra, &area)) {
    return Failed("cannot compress the table");
  }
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

  NameList names;
  CollectNames(&names);
  std::vector<PakEntry> chosen;
  chosen.reserve(names.size());
  uint64_t total = 0;
  size_t records_size = 0;
  for (std::string_view name : names) {
    PakEntry& e = chosen.emplace_back();
    if (!Find(NameKey::Of(name), &e)) return Failed("entry vanished: " + std::string(name));
    total += e.CopySize();
    records_size += name.size() + 1 + kLayout3RecordTail;
  }

  std::vector<uint8_t> records;
  records.reserve(records_size);
  uint64_t p = kHeaderSize;
  uint64_t done = 0;
  platform::File* source = file_.Handle();
  for (PakEntry& e : chosen) {
    const bool plain = (e.flags & kFlagOpaque) || !(e.flags & (kFlagMixedCipher | kFlagHeadCipher));
    const uint64_t bytes = e.CopySize();
    if (plain) {
      // Kept as stored: copied file to file without passing through memory.
      const uint64_t from = e.data_offset + kHeaderSize;
      if (!out.CopyFrom(*source, from, p, bytes)) {
        return FailedIo("cannot copy " + std::string(e.name), out.LastError());
      }
      e.data_offset = 0;
      if (!(e.flags & kFlagOpaque)) {
        e.stored_size = e.compressed_size;
        e.flags &= kFlagCompressed;
      }
    } else {
      const uint8_t* view = ReadStoredView(e);
      if (view == nullptr) return FailedIo("cannot read " + std::string(e.name), file_.LastError());
      if (!out.Write(p, view, bytes)) return FailedIo("cannot write " + path, out.LastError());
    }
    e.data_offset = p - kHeaderSize;
    AppendRecord(e, &records);
    p += bytes;
    done += bytes;
    if (total != 0) progress.OnProgress(done, total);
  }

  std::vector<uint8_t> extra;
  ChooseExtra(&extra);
  std::vector<uint8_t> area;
  if (!BuildTableArea(records, extra, &area)) return Failed("cannot compress the table");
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
