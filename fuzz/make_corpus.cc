// Writes the seed corpora of the archive fuzz targets.
//
//   make_corpus OUT_DIR     (OUT_DIR is normally fuzz/corpus)
//
// OUT_DIR/pak_open/ gets small archives of every form the reader accepts
// (both header forms; layouts 1, 2 and 3 with their versions; stored,
// compressed, mixed and head cipher, opaque entries, folder markers, odd
// names, an empty table) and a few damaged ones that Open must refuse.
// OUT_DIR/pak_update/ gets patch archives for the merge target, named to
// meet the entries of its main archives (data\a.txt, data\map\town.gat,
// data\gone.txt). Existing files of the same names are overwritten; other
// files (crash reproducers added by hand) are left alone. The output is
// deterministic, so regenerating changes nothing unless this program or
// the writer changed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/legacy_encoding.h"
#include "archive/pak_format.h"
#include "archive/pak_reader.h"
#include "pak/pak_writer.h"
#include "platform/bytes.h"

using namespace tessaril::archive;
using tessaril::platform::LoadLE32;
using tessaril::platform::StoreLE32;
using tessaril::tools::EntryCipher;
using tessaril::tools::PakWriter;
using tessaril::tools::PakWriterOptions;
using tessaril::tools::WrittenEntry;

namespace {

namespace fs = std::filesystem;

// Seeds stay small so that the fuzzer spends its time on mutations.
constexpr size_t kMaxSeedSize = 4096;

fs::path g_out;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_corpus: %s\n", what.c_str());
  std::exit(1);
}

// Writes one seed. Seeds named "bad_..." must be refused by Open, all
// others must open, so that each seed covers what its name says.
void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= kMaxSeedSize) Die(name + " is too large for a seed");
  CDataPakReadToMemory pak(bytes.size());
  pak.Image().Append(bytes.data(), bytes.size());
  const bool opens = pak.Open();
  if (opens != (name.rfind("bad_", 0) != 0)) {
    Die(name + (opens ? " opens" : " does not open: " + pak.FailureReason()));
  }
  if (!opens) std::printf("%s/%s: %s\n", target.c_str(), name.c_str(), pak.FailureReason().c_str());
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Die("cannot write " + (dir / name).string());
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Deterministic bytes that do not compress, for entries that need many
// cipher blocks.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::vector<uint8_t> Build(const PakWriter& w) {
  std::string error;
  std::vector<uint8_t> image = w.Build(&error);
  if (image.empty()) Die("cannot build an archive: " + error);
  return image;
}

// A few entries that exercise both cipher schemes by extension in layout 1.
void AddTypical(PakWriter* w) {
  w->Add("Data\\Readme.TXT", "Welcome to the island of Tessaril.\n");
  w->Add("data\\map\\town.gnd", "ground mesh of the town, head cipher by extension");
  w->AddFolder("data\\map");
}

PakWriterOptions Options(uint32_t layout, uint32_t version, bool legacy_header) {
  PakWriterOptions o;
  o.layout = layout;
  o.version = version;
  o.legacy_header = legacy_header;
  return o;
}

void OpenSeeds() {
  const std::string t = "pak_open";

  // Layout 1: every version, both header forms.
  for (uint32_t version : {0x100u, 0x101u, 0x102u, 0x103u}) {
    for (bool legacy : {true, false}) {
      PakWriter w(Options(1, version, legacy));
      AddTypical(&w);
      char name[64];
      std::snprintf(name, sizeof name, "l1_v%x_%s.pak", version, legacy ? "legacy_header" : "current_header");
      Write(t, name, Build(w));
    }
  }

  // Layout 2: no extra block in 0x200, one in front of the table above.
  {
    PakWriterOptions o = Options(2, 0x200, false);
    o.store = true;
    PakWriter w(o);
    AddTypical(&w);
    Write(t, "l2_v200_store.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(2, 0x201, true);
    o.cipher = EntryCipher::kMixed;
    o.extra = Bytes("extra block in front of the table");
    PakWriter w(o);
    AddTypical(&w);
    Write(t, "l2_v201_extra_mixed_legacy_header.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(2, 0x2A7, false);
    o.cipher = EntryCipher::kHead;
    PakWriter w(o);  // extra block of length 0
    AddTypical(&w);
    Write(t, "l2_v2a7_empty_extra_head.pak", Build(w));
  }

  // Layout 3 in its variants.
  {
    PakWriterOptions o = Options(3, 0x300, false);
    o.cipher = EntryCipher::kMixed;
    o.extra = Bytes("extra block after the records");
    PakWriter w(o);
    AddTypical(&w);
    // Over 100 compressed bytes: the mixed scheme's longer cycles.
    w.Add("data\\texture\\noise.bmp", Noise(700, 1));
    Write(t, "l3_extra_mixed.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(3, 0x300, false);
    o.cipher = EntryCipher::kHead;
    PakWriter w(o);
    // Longer than the head: the bytes after it are stored plain.
    w.Add("model\\big.act", Noise(400, 2));
    w.Add("data\\small.str", "a");
    Write(t, "l3_head.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(3, 0x3FF, true);
    o.store = true;
    o.extra = Bytes("x");
    PakWriter w(o);
    AddTypical(&w);
    w.Add("sound\\empty.wav", "");
    Write(t, "l3_v3ff_store_legacy_header.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.Add("data\\blob.bin", Bytes("opaque: copied as stored"), /*opaque=*/true);
    w.Add("data\\odd.bin", Noise(13, 3), /*opaque=*/true);
    w.Add("data\\plain.txt", "next to opaque entries");
    // An opaque entry may claim any compressed size.
    w.AddRaw(WrittenEntry{"data\\claims.bin", Bytes("0123456789"), 5000, 10, kFlagOpaque | kFlagMixedCipher});
    Write(t, "l3_opaque.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.AddFolder("data");
    w.AddFolder("data\\texture");
    w.AddFolder("");
    w.Add("data\\a.b\\c", "a file: its only '.' is in a folder part");
    // A folder marker's sizes mean nothing and are never checked.
    w.AddRaw(WrittenEntry{"data\\ghost", {}, 0xFFFFFFFF, 0xFFFFFFFF, 0x03});
    Write(t, "l3_folders.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.Add("Data\\A.BMP", "upper case");
    w.Add("data\\a.bmp", "lower case: the same key");
    w.Add("data\\\xB0\xA1\xB0\xA2.txt", "double-byte name, 0xB0 hashes as -80");
    w.Add(std::string(251, 'n') + ".txt", "a name of 255 bytes");
    w.Add("data/forward/slash.txt", "separators stay as written");
    Write(t, "l3_names.pak", Build(w));
  }
  for (bool legacy : {false, true}) {
    PakWriter w(Options(legacy ? 1 : 3, 0, legacy));
    Write(t, legacy ? "l1_empty.pak" : "l3_empty.pak", Build(w));
  }

  // Damaged archives, each refused by Open for one reason.
  Write(t, "bad_short.pak", std::vector<uint8_t>(kCurrentMagic, kCurrentMagic + sizeof kCurrentMagic));
  {
    std::vector<uint8_t> h(kHeaderSize, 0);
    std::copy(kCurrentMagic, kCurrentMagic + sizeof kCurrentMagic, h.begin());
    StoreLE32(h.data() + kVersionPos, 0x300);
    Write(t, "bad_header_only.pak", h);  // the table header is missing
  }
  {
    PakWriter w(Options(1, 0x103, false));
    AddTypical(&w);
    std::vector<uint8_t> image = Build(w);
    StoreLE32(image.data() + kVersionPos, 0x104);
    Write(t, "bad_version_104.pak", image);
    StoreLE32(image.data() + kVersionPos, 0x400);
    Write(t, "bad_layout_4.pak", image);
  }
  {
    PakWriterOptions o = Options(3, 0x300, false);
    o.extra = Bytes("extra");
    PakWriter w(o);
    AddTypical(&w);
    const std::vector<uint8_t> image = Build(w);
    std::vector<uint8_t> cut(image.begin(), image.end() - 8);
    Write(t, "bad_table_cut.pak", cut);
    std::vector<uint8_t> flipped = image;
    flipped[image.size() - 12] ^= 0x40;  // inside the compressed records
    Write(t, "bad_table_flipped.pak", flipped);
    std::vector<uint8_t> more = image;
    StoreLE32(more.data() + kEntryCountPos, LoadLE32(more.data() + kEntryCountPos) + 1);
    Write(t, "bad_count_too_big.pak", more);
    std::vector<uint8_t> huge = image;
    const uint64_t table = LoadLE32(huge.data() + kTableOffsetPos) + kHeaderSize;
    StoreLE32(huge.data() + table + 8, 0x7FFFFFFF);  // U
    Write(t, "bad_table_claims_2gib.pak", huge);
  }
  {
    // Layout 1 keeps its records plain: the last four bytes are the last
    // record's data offset.
    PakWriter w(Options(1, 0x100, true));
    w.Add("data\\a.txt", "data that is moved out of the file");
    std::vector<uint8_t> image = Build(w);
    StoreLE32(image.data() + image.size() - 4, 0x1000);
    Write(t, "bad_data_outside.pak", image);
  }
  {
    PakWriter w(Options(1, 0x101, false));
    w.Add("data\\a.txt", "name area of a wrong size");
    std::vector<uint8_t> image = Build(w);
    const uint64_t table = LoadLE32(image.data() + kTableOffsetPos) + kHeaderSize;
    StoreLE32(image.data() + table, LoadLE32(image.data() + table) - 1);
    Write(t, "bad_l1_name_area.pak", image);
  }
  {
    PakWriter w(Options(1, 0x101, true));
    w.Add("data\\a.txt", "a count bias larger than the biased count");
    std::vector<uint8_t> image = Build(w);
    StoreLE32(image.data() + kLegacyCountBiasPos, LoadLE32(image.data() + kEntryCountPos) + 1);
    Write(t, "bad_legacy_count_underflow.pak", image);
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.AddRaw(WrittenEntry{"data\\a.txt", Bytes("short"), 100, 100, kFlagCompressed});
    Write(t, "bad_compressed_over_stored.pak", Build(w));
  }
}

// Patches for the merge target. Its main archives hold data\a.txt,
// data\map\town.gat, data\gone.txt (deleted by every merge),
// sound\bell.wav and, in the current form, the opaque data\blob.bin.
void UpdateSeeds() {
  const std::string t = "pak_update";
  {
    PakWriterOptions o;
    o.extra = Bytes("patch extra");
    PakWriter w(o);
    w.Add("DATA\\A.TXT", "replaced by a patch that spells the name in upper case");
    w.Add("data\\new\\added.txt", "added by the patch");
    Write(t, "l3_replace_and_add.pak", Build(w));
  }
  {
    PakWriter w(Options(1, 0x101, true));
    w.Add("data\\map\\town.gat", Noise(300, 4));
    w.Add("data\\map\\town.gnd", "new ground");
    w.Add("data\\gone.txt", "shipped, and still deleted by the list");
    Write(t, "l1_legacy_patch.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(2, 0x201, false);
    o.cipher = EntryCipher::kMixed;
    o.extra = Bytes("extra in front");
    PakWriter w(o);
    w.Add("sound\\bell.wav", Noise(500, 5));
    w.AddFolder("sound");
    Write(t, "l2_extra_mixed_patch.pak", Build(w));
  }
  {
    PakWriterOptions o = Options(3, 0x300, false);
    o.cipher = EntryCipher::kHead;
    o.store = true;
    PakWriter w(o);
    w.Add("data\\a.txt", std::vector<uint8_t>(200, 'h'));
    w.Add("sound\\empty.wav", "");
    Write(t, "l3_head_store_patch.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.Add("data\\blob.bin", Bytes("another opaque blob"), /*opaque=*/true);
    w.AddRaw(WrittenEntry{"data\\claims.bin", Bytes("01234567"), 4000, 8, kFlagOpaque | kFlagHeadCipher});
    Write(t, "l3_opaque_patch.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, false));
    w.AddFolder("data");
    w.AddFolder("brand\\new");
    w.Add("A.txt", "two names, one key");
    w.Add("a.TXT", "the other one");
    Write(t, "l3_folders_and_duplicates_patch.pak", Build(w));
  }
  {
    PakWriter w(Options(3, 0x300, true));
    Write(t, "l3_empty_patch.pak", Build(w));
  }
  {
    PakWriter w;
    w.Add("data\\a.txt", "cut off");
    std::vector<uint8_t> image = Build(w);
    image.resize(image.size() - 3);
    Write(t, "bad_cut_patch.pak", image);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  OpenSeeds();
  UpdateSeeds();
  return 0;
}
