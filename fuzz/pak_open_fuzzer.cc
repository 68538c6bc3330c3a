// Fuzz target: an arbitrary byte string opened as an archive.
//
// Whatever the bytes, opening and every read of an opened archive stay
// inside their buffers (the sanitizers watch that) and keep the reader's
// contract, checked here:
// - Open succeeds exactly when the plain model of pak_model.h accepts the
//   bytes, and then yields the same entries;
// - a failed Open leaves an empty reader with a reason;
// - the same bytes opened from a file (CReadPakFile over the in-memory file
//   system) give the same header, entries, extra block and entry bytes as
//   the memory image: both backing files deliver the same ranges;
// - every entry is found by its name and by its name in upper case;
// - CollectNames yields sorted, unique file names, each of which is found;
// - ReadStored succeeds for every file entry (Open checked where its data
//   lies) and normalises it. Folder markers are never read by the system;
//   here they are only viewed, which must fail or succeed quietly.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/pak_file.h"
#include "archive/pak_reader.h"
#include "fuzz_check.h"
#include "pak_model.h"
#include "support/mem_file_system.h"

using namespace tessaril::archive;

namespace {

bool SameEntry(const PakEntry& a, const PakEntry& b) {
  return a.stored_size == b.stored_size && a.compressed_size == b.compressed_size &&
         a.real_size == b.real_size && a.data_offset == b.data_offset && a.flags == b.flags &&
         a.name_hash == b.name_hash && a.name == b.name;
}

std::string UpperCase(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return s;
}

// Reads one entry as the merge would and checks the normalised result.
std::vector<uint8_t> ReadEntry(CDataPakRead& pak, PakEntry entry) {
  const PakEntry before = entry;
  std::vector<uint8_t> bytes(entry.CopySize());
  FUZZ_CHECK(pak.ReadStored(entry, bytes.data()));
  FUZZ_CHECK(entry.data_offset == 0);
  FUZZ_CHECK(entry.real_size == before.real_size && entry.compressed_size == before.compressed_size);
  if (before.flags & kFlagOpaque) {
    FUZZ_CHECK(entry.flags == before.flags && entry.stored_size == before.stored_size);
  } else {
    FUZZ_CHECK(entry.flags == (before.flags & kFlagCompressed));
    FUZZ_CHECK(entry.stored_size == entry.compressed_size);
  }
  return bytes;
}

void CheckOpened(CDataPakRead& pak, const uint8_t* data, size_t size) {
  FUZZ_CHECK(pak.IsOpen());
  FUZZ_CHECK(std::memcmp(pak.Header().data(), data, kHeaderSize) == 0);
  FUZZ_CHECK(pak.TablePosition() >= kHeaderSize && pak.TablePosition() <= size);

  const std::vector<PakEntry>& entries = pak.Entries();
  for (size_t i = 1; i < entries.size(); ++i) {
    const PakEntry& a = entries[i - 1];
    const PakEntry& b = entries[i];
    FUZZ_CHECK(CompareKeys(a.name_hash, a.name, b.name_hash, b.name) <= 0);
  }
  for (const PakEntry& e : entries) {
    FUZZ_CHECK(e.name.size() <= kMaxNameLength);
    FUZZ_CHECK(e.name_hash == NameHash(e.name));
    PakEntry found;
    FUZZ_CHECK(pak.Find(e.name, &found));
    FUZZ_CHECK(found.name == e.name);
    PakEntry found_upper;
    FUZZ_CHECK(pak.Find(UpperCase(e.name), &found_upper));
    FUZZ_CHECK(SameEntry(found, found_upper));
  }

  NameList names;
  pak.CollectNames(&names);
  for (size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(IsFileName(names[i]));
    if (i > 0) FUZZ_CHECK(names[i - 1] < names[i]);
    PakEntry found;
    FUZZ_CHECK(pak.Find(names[i], &found));
  }

  std::vector<uint8_t> extra;
  pak.ReadExtra(&extra);
  FUZZ_CHECK(extra.size() <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDataPakReadToMemory mem(size);
  mem.Image().Append(data, size);
  const bool opened = mem.Open();

  std::vector<tessaril::fuzz::ModelEntry> model;
  FUZZ_CHECK(tessaril::fuzz::ModelRead(data, size, &model) == opened);
  if (opened) {
    // The order of equal keys is left open; compare as sorted lists.
    std::vector<tessaril::fuzz::ModelEntry> read;
    for (const PakEntry& e : mem.Entries()) {
      read.push_back({e.stored_size, e.compressed_size, e.real_size, e.data_offset, e.flags, e.name_hash,
                      std::string(e.name)});
    }
    std::sort(read.begin(), read.end());
    std::sort(model.begin(), model.end());
    FUZZ_CHECK(read == model);
  }

  tessaril::testing::MemFileSystem fs;
  fs.SetContent("input.pak", std::vector<uint8_t>(data, data + size));
  CReadPakFile file(fs);
  FUZZ_CHECK(file.Open("input.pak"));
  CDataPakRead disk;
  FUZZ_CHECK(disk.Open(&file) == opened);

  if (!opened) {
    for (CDataPak* pak : {static_cast<CDataPak*>(&mem), static_cast<CDataPak*>(&disk)}) {
      FUZZ_CHECK(!pak->IsOpen() && pak->Entries().empty() && pak->EntryCount() == 0);
      FUZZ_CHECK(!pak->FailureReason().empty());
    }
    return 0;
  }

  CheckOpened(mem, data, size);
  CheckOpened(disk, data, size);
  FUZZ_CHECK(mem.Version() == disk.Version() && mem.EntryCount() == disk.EntryCount());
  FUZZ_CHECK(mem.TablePosition() == disk.TablePosition());
  FUZZ_CHECK(mem.TableAreaLength() == disk.TableAreaLength());
  std::vector<uint8_t> mem_extra, disk_extra;
  mem.ReadExtra(&mem_extra);
  disk.ReadExtra(&disk_extra);
  FUZZ_CHECK(mem_extra == disk_extra);

  const std::vector<PakEntry>& entries = mem.Entries();
  FUZZ_CHECK(entries.size() == disk.Entries().size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const PakEntry& e = entries[i];
    FUZZ_CHECK(SameEntry(e, disk.Entries()[i]));
    if (IsFileName(e.name)) {
      FUZZ_CHECK(ReadEntry(mem, e) == ReadEntry(disk, e));
    } else {
      PakEntry marker = e;
      mem.ReadStoredView(marker);
      marker = e;
      disk.ReadStoredView(marker);
    }
  }
  return 0;
}
