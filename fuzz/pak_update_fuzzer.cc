// Fuzz target: an arbitrary byte string merged as a patch archive.
//
// The input is opened as a patch (inputs that do not open end there) and
// merged into each of two small valid main archives held in the in-memory
// file system: one of the current form with free space left by an earlier
// merge, and one of the oldest form (legacy header, layout 1, enciphered
// entries). Checked for each:
// - the merge does not crash, whatever the patch holds;
// - afterwards the main archive opens: with the merged table on success,
//   with its old table, unchanged, on failure;
// - a merged archive holds exactly the main's and the patch's file names,
//   minus the delete list; every entry's bytes come from the patch when it
//   has the name, else from the old main; folder markers are the main's;
//   the extra block is the patch's when it has one, else the main's;
// - a repacked copy of the merged archive opens and holds the same.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/pak_reader.h"
#include "archive/pak_update.h"
#include "fuzz_check.h"
#include "pak/pak_writer.h"
#include "support/mem_file_system.h"

using namespace tessaril::archive;
using tessaril::testing::MemFileSystem;
using tessaril::tools::PakWriter;
using tessaril::tools::PakWriterOptions;

namespace {

// Named by the delete list of every merge; the patch may carry it too.
constexpr char kDoomed[] = "data\\gone.txt";

// What a merged archive must hold for one file name.
struct Content {
  uint32_t real_size = 0;
  uint32_t compressed_size = 0;
  uint8_t flags = 0;  // normalised
  std::vector<uint8_t> bytes;
  bool operator==(const Content&) const = default;
};

struct Snapshot {
  std::map<std::string, Content> files;
  std::set<std::string> folders;
  std::vector<uint8_t> extra;
};

Snapshot Take(CDataPakRead& pak) {
  Snapshot s;
  NameList names;
  pak.CollectNames(&names);
  for (std::string_view name : names) {
    PakEntry e;
    FUZZ_CHECK(pak.Find(name, &e));
    Content c;
    c.bytes.resize(e.CopySize());
    FUZZ_CHECK(pak.ReadStored(e, c.bytes.data()));
    c.real_size = e.real_size;
    c.compressed_size = e.compressed_size;
    c.flags = e.flags;
    s.files.emplace(name, std::move(c));
  }
  for (const PakEntry& e : pak.Entries()) {
    if (!IsFileName(e.name)) s.folders.emplace(e.name);
  }
  pak.ReadExtra(&s.extra);
  return s;
}

void CheckSame(const Snapshot& a, const Snapshot& b) {
  FUZZ_CHECK(a.files == b.files);
  FUZZ_CHECK(a.folders == b.folders);
  FUZZ_CHECK(a.extra == b.extra);
}

Snapshot TakeFromFile(MemFileSystem& fs, const std::string& path) {
  CReadPakFile file(fs);
  FUZZ_CHECK(file.Open(path));
  CDataPakRead pak;
  FUZZ_CHECK(pak.Open(&file));
  return Take(pak);
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

void AddMainEntries(PakWriter* w) {
  w->Add("data\\a.txt", "the main archive's a.txt, replaced by many patches");
  w->Add("Data\\Map\\Town.GAT", "ground of the town; head cipher in a legacy archive");
  w->Add(kDoomed, "removed by the delete list");
  w->Add("sound\\bell.wav", std::vector<uint8_t>(300, 0x42));
  w->AddFolder("data");
  w->AddFolder("data\\map");
}

struct MainArchive {
  std::vector<uint8_t> image;
  Snapshot snapshot;
};

// Bytes that do not compress.
std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (uint8_t& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// With `free_space` the main archive has been merged once already, so that
// it has gaps (the replaced and deleted entries' data, the old table) that
// the merge fills best-fit.
MainArchive MakeMain(const PakWriterOptions& options, bool with_opaque, bool free_space) {
  PakWriter w(options);
  AddMainEntries(&w);
  if (with_opaque) w.Add("data\\blob.bin", Bytes("kept as stored"), /*opaque=*/true);
  if (free_space) {
    w.Add("data\\big.bin", Noise(1200));
    w.Add("data\\spare.txt", Noise(100));
  }
  MainArchive main;
  main.image = w.Build();
  FUZZ_CHECK(!main.image.empty());
  if (free_space) {
    PakWriter patch;
    patch.Add("data\\big.bin", "small now");
    auto source = std::make_unique<CDataPakReadToMemory>();
    const std::vector<uint8_t> patch_image = patch.Build();
    source->Image().Append(patch_image.data(), patch_image.size());
    FUZZ_CHECK(source->Open());
    MemFileSystem fs;
    fs.SetContent("main.pak", main.image);
    CDataPakUpdate update(fs);
    FUZZ_CHECK(update.Open("main.pak"));
    update.AddSource(std::move(source));
    FUZZ_CHECK(update.UpdatePakData(nullptr, {"data\\spare.txt"}));
    update.BuildFreeMap();
    FUZZ_CHECK(update.FreeTotal() > 1200);
    update.Close();
    main.image = fs.Content("main.pak");
  }
  CDataPakReadToMemory pak;
  pak.Image().Append(main.image.data(), main.image.size());
  FUZZ_CHECK(pak.Open());
  main.snapshot = Take(pak);
  return main;
}

const std::vector<MainArchive>& Mains() {
  static const std::vector<MainArchive> mains = [] {
    std::vector<MainArchive> m;
    PakWriterOptions current;
    current.extra = Bytes("main extra");
    m.push_back(MakeMain(current, /*with_opaque=*/true, /*free_space=*/true));
    PakWriterOptions legacy;
    legacy.layout = 1;
    legacy.version = 0x101;
    legacy.legacy_header = true;
    m.push_back(MakeMain(legacy, /*with_opaque=*/false, /*free_space=*/false));
    return m;
  }();
  return mains;
}

void MergeInto(const MainArchive& main, const uint8_t* data, size_t size, const Snapshot& patch) {
  MemFileSystem fs;
  fs.SetContent("main.pak", main.image);
  auto source = std::make_unique<CDataPakReadToMemory>(size);
  source->Image().Append(data, size);
  FUZZ_CHECK(source->Open());

  bool merged = false;
  {
    CDataPakUpdate update(fs);
    FUZZ_CHECK(update.Open("main.pak"));
    update.AddSource(std::move(source));
    merged = update.UpdatePakData(nullptr, {kDoomed});
  }

  const Snapshot after = TakeFromFile(fs, "main.pak");
  if (!merged) {
    CheckSame(after, main.snapshot);
    return;
  }

  Snapshot expected = main.snapshot;
  for (const auto& [name, content] : patch.files) expected.files[name] = content;
  expected.files.erase(kDoomed);
  if (!patch.extra.empty()) expected.extra = patch.extra;
  CheckSame(after, expected);

  CDataPakUpdate update(fs);
  FUZZ_CHECK(update.Open("main.pak"));
  FUZZ_CHECK(update.Repack("repacked.pak"));
  update.Close();
  Snapshot repacked = TakeFromFile(fs, "repacked.pak");
  expected.folders.clear();  // repacking drops folder markers
  CheckSame(repacked, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDataPakReadToMemory patch(size);
  patch.Image().Append(data, size);
  if (!patch.Open()) return 0;
  const Snapshot expected = Take(patch);
  for (const MainArchive& main : Mains()) MergeInto(main, data, size, expected);
  return 0;
}
