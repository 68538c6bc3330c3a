// tessaril-pak run as a program: every command through its command line,
// exit status and output, against archives built independently of the tool
// (PakWriter, hand-made tables) and read back with the archive library.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "archive/pak_file.h"
#include "archive/pak_format.h"
#include "archive/pak_reader.h"
#include "pak/pak_writer.h"
#include "pak_craft.h"
#include "support/program.h"
#include "support/test_util.h"

namespace tessaril::tools {
namespace {

namespace fs = std::filesystem;
namespace tt = tessaril::testing;
using tt::Bytes;
using tt::RandomBytes;
using tt::TempDir;
using Tree = std::map<std::string, std::vector<uint8_t>>;

// ---------------------------------------------------------------------------
// Running the program

using Result = tt::ProgramResult;

// BuiltProgram locates the built tessaril-pak. Each runner below puts its path first in the
// argument list.
std::string ToolPath() { return tt::BuiltProgram("tessaril-pak"); }

// Runs the tool with stdout and stderr in files (neither is a terminal).
Result RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), ToolPath());
  return tt::RunProgram(args);
}

// Runs the tool on a pseudo-terminal; stdout and stderr both go to it.
Result RunOnTerminal(std::vector<std::string> args) {
  args.insert(args.begin(), ToolPath());
  return tt::RunOnTerminal(args);
}

// Every failure must exit with status 1 and print exactly one stderr line, starting with the
// program name. A message with an embedded newline therefore fails the count.
void ExpectFailure(const Result& r, const std::string& fragment) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("tessaril-pak: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << "expected \"" << fragment << "\" in: " << r.err;
}

// ASSERT_EQ in a helper returns only from the helper, so the calling test keeps running after a
// failed command.
void ExpectSuccess(const Result& r) { ASSERT_EQ(r.status, 0) << r.err << r.out; }

// ---------------------------------------------------------------------------
// Files, folders and archives

void WriteTree(const std::string& root, const Tree& tree) {
  // Parent folders are created as needed, so tree keys may hold '/' at any depth.
  for (const auto& [rel, bytes] : tree) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    tt::WriteFile(p.string(), bytes);
  }
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  // Only regular files are collected, so empty folders never appear in the result and folder
  // markers must be checked separately.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = tt::ReadFile(e.path().string());
  }
  return tree;
}

std::string Fold(std::string s) {
  // Folding uses the archive library's own FoldByte, so expectations follow the same case rule as
  // the code under test.
  for (char& c : s) c = archive::FoldByte(c);
  return s;
}

// The entry name a file of the tree gets.
std::string EntryName(const std::string& rel) {
  std::string name = Fold(rel);
  // Only '/' becomes '\'. A file name that already holds '\' keeps it.
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The tree as extraction writes it: names folded.
Tree Folded(const Tree& tree) {
  Tree folded;
  for (const auto& [rel, bytes] : tree) folded[Fold(rel)] = bytes;
  return folded;
}

// Contents of every file entry, read with the archive library (not the tool).
std::map<std::string, std::vector<uint8_t>> Contents(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> contents;
  archive::CReadPakFile file;
  if (!file.Open(path)) {
    ADD_FAILURE() << "cannot open " << path;
    return contents;
  }
  archive::CDataPakRead pak;
  if (!pak.Open(&file)) {
    ADD_FAILURE() << path << ": " << pak.FailureReason();
    return contents;
  }
  // Folder markers fail IsFileName and are skipped, so the map holds file entries only.
  for (archive::PakEntry e : pak.Entries()) {
    if (!archive::IsFileName(e.name)) continue;
    const std::string name(e.name);
    std::vector<uint8_t> stored(e.CopySize());
    if (!pak.ReadStored(e, stored.data())) {
      ADD_FAILURE() << "cannot read " << name;
      continue;
    }
    std::vector<uint8_t>& out = contents[name];
    // Opaque entries are compared as stored, compressed entries are inflated to real_size, and
    // plain entries are cut to real_size.
    if (e.flags & archive::kFlagOpaque) {
      out = stored;
    } else if (e.flags & archive::kFlagCompressed) {
      EXPECT_TRUE(Inflate(stored, e.real_size, &out)) << name;
    } else {
      out.assign(stored.begin(), stored.begin() + e.real_size);
    }
  }
  return contents;
}

// Contents keyed like Contents() for a tree of files.
std::map<std::string, std::vector<uint8_t>> Expected(const Tree& tree) {
  std::map<std::string, std::vector<uint8_t>> expected;
  for (const auto& [rel, bytes] : tree) expected[EntryName(rel)] = bytes;
  return expected;
}

// An empty image marks a failed build. The writer's error is shown with the failure, and the empty
// image is still returned.
std::vector<uint8_t> Build(PakWriter& w) {
  std::string error;
  std::vector<uint8_t> image = w.Build(&error);
  EXPECT_FALSE(image.empty()) << error;
  return image;
}

// Returns the first capture group of the first match as a number, or nullopt when the pattern does
// not occur. Used to compare numbers printed by two different commands.
std::optional<uint64_t> Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return std::stoull(m[1].str());
}

// ---------------------------------------------------------------------------
// A strict reader for the JSON the list command prints: an array of flat
// objects with string and unsigned integer values. Every byte must belong
// to valid JSON (UTF-8 included); \u00XX escapes of XX >= 0x80 decode to
// the single byte XX, the tool's way of showing bytes that are not UTF-8.

using JsonObject = std::map<std::string, std::string>;  // numbers kept as text

// Reads by recursive descent over the whole output. s_ is a reference, so the string must outlive
// the reader. ReadArray succeeds only when nothing but whitespace follows the closing bracket.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  // An empty array is accepted. After each object, either ']' ends the array or ',' must follow.
  bool ReadArray(std::vector<JsonObject>* out) {
    Space();
    if (!Eat('[')) return false;
    Space();
    if (Eat(']')) return End();
    for (;;) {
      JsonObject o;
      if (!ReadObject(&o)) return false;
      out->push_back(std::move(o));
      Space();
      if (Eat(']')) return End();
      if (!Eat(',')) return false;
    }
  }

 private:
  bool End() {
    Space();
    return i_ == s_.size();
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool ReadObject(JsonObject* o) {
    Space();
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      Space();
      std::string key;
      std::string value;
      if (!ReadString(&key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      // A value is either a string or an unsigned decimal integer. Signs, fractions, exponents,
      // true, false and null are all refused.
      if (i_ < s_.size() && s_[i_] == '"') {
        if (!ReadString(&value)) return false;
      } else {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        // A value with no digits, or a leading zero followed by more digits as in 012, is not a
        // valid number.
        if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return false;
        value = s_.substr(start, i_ - start);
      }
      // Duplicate keys are refused, so each key of an object has one value.
      if (o->count(key) != 0) return false;
      (*o)[key] = value;
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool ReadString(std::string* out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw bytes below 0x20 are not allowed inside a JSON string.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        switch (e) {
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case '/': *out += '/'; break;
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          case 'u': {
            if (i_ + 4 > s_.size()) return false;
            int v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = Hex(s_[i_++]);
              if (h < 0) return false;
              v = v * 16 + h;
            }
            if (v > 0xFF) return false;  // the tool escapes only single bytes
            *out += static_cast<char>(v);
            break;
          }
          default: return false;
        }
        continue;
      }
      // Raw bytes from 0x80 must form valid UTF-8.
      size_t n = 1;
      if (c >= 0x80) {
        // The lead byte sets the sequence length: 0xF0..0xF4 start four bytes, any other byte from
        // 0xE0 starts three, and 0xC2..0xDF start two. Bytes 0x80..0xC1 fail. For example, 0xC3
        // 0xA9 is one two-byte sequence.
        n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (n == 0 || i_ + n > s_.size()) return false;
        for (size_t k = 1; k < n; ++k) {
          // Each continuation byte must have the bit form 10xxxxxx.
          if ((static_cast<uint8_t>(s_[i_ + k]) & 0xC0) != 0x80) return false;
        }
      }
      out->append(s_, i_, n);
      i_ += n;
    }
    // Reaching the end of the text before a closing quote fails.
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

// The JSON listing must exit 0 and parse under the strict reader. If it does not, the raw output
// is shown.
std::vector<JsonObject> ListJson(const std::string& archive_path) {
  const Result r = RunTool({"list", archive_path, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<JsonObject> objects;
  EXPECT_TRUE(JsonReader(r.out).ReadArray(&objects)) << "not valid JSON:\n" << r.out;
  return objects;
}

// ---------------------------------------------------------------------------
// create -> list -> extract -> check, in every form

Tree SampleTree() {
  // Ten files covering empty, one-byte, incompressible and compressible content, mixed case that
  // folds, names that are not UTF-8 or that hold quotes and spaces, and two folders that differ
  // only in case.
  return {
      {"Data/Readme.TXT", Bytes("hello world\n")},
      {"Data/empty.txt", {}},
      {"Data/one.bin", {0x42}},
      {"Data/Sub Folder/noise.bin", RandomBytes(20000, 1)},
      {"Data/Sub Folder/Text.lua", RandomBytes(100000, 2, true)},
      {"Maps/Field.GAT", RandomBytes(3000, 3, true)},
      {"Maps/field.gnd", RandomBytes(777, 4)},
      {"Textures/\xB0\xA1.bmp", RandomBytes(64, 5)},  // CP949 bytes, not UTF-8
      {"Textures/caf\xC3\xA9 \"q\".bmp", RandomBytes(16, 6)},
      {"a.b/c/deep", Bytes("a '.' in a folder makes it a file entry")},
  };
}

// One combination of create options. AllForms enumerates these combinations for the parameterised
// round trip.
struct Form {
  int layout;
  bool legacy_header;
  bool store;
  std::string cipher;  // "", "mixed", "head"
  bool opaque;         // --opaque '*.bin'
};

// gtest prints a parameter through PrintTo, so a failing case names its form in words.
void PrintTo(const Form& f, std::ostream* os) {
  *os << "layout " << f.layout << (f.legacy_header ? ", legacy header" : "") << (f.store ? ", store" : "")
      << (f.cipher.empty() ? "" : ", cipher " + f.cipher) << (f.opaque ? ", opaque *.bin" : "");
}

// Builds a test name such as layout2_current_zlib_mixed_opaque out of letters, digits and
// underscores, the only characters gtest accepts in parameter names.
std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  const Form& f = info.param;
  return "layout" + std::to_string(f.layout) + (f.legacy_header ? "_legacy" : "_current") +
         (f.store ? "_store" : "_zlib") + (f.cipher.empty() ? "" : "_" + f.cipher) + (f.opaque ? "_opaque" : "");
}

// Layouts 2 and 3 give 2 × 2 × 3 × 2 = 24 forms each. Layout 1, without ciphers, gives 2 × 2 × 1 ×
// 2 = 8. That makes 56 forms in all.
std::vector<Form> AllForms() {
  std::vector<Form> forms;
  for (int layout : {1, 2, 3}) {
    for (bool legacy : {false, true}) {
      for (bool store : {false, true}) {
        for (std::string cipher : {"", "mixed", "head"}) {
          if (layout == 1 && !cipher.empty()) continue;  // layout 1 enciphers by extension
          for (bool opaque : {false, true}) forms.push_back({layout, legacy, store, cipher, opaque});
        }
      }
    }
  }
  return forms;
}

class RoundTripTest : public ::testing::TestWithParam<Form> {};

TEST_P(RoundTripTest, CreateListExtractCheck) {
  const Form& f = GetParam();
  TempDir dir;
  const Tree tree = SampleTree();
  WriteTree(dir / "game", tree);
  // Command line for one form. The options follow the output path and the layout in any order.
  std::vector<std::string> args = {"create", dir / "game", "-o", dir / "out.pak", "--layout",
                                   std::to_string(f.layout)};
  if (f.legacy_header) args.push_back("--legacy-header");
  if (f.store) args.push_back("--store");
  if (!f.cipher.empty()) args.insert(args.end(), {"--cipher", f.cipher});
  if (f.opaque) args.insert(args.end(), {"--opaque", "*.bin"});
  const Result created = RunTool(args);
  ExpectSuccess(created);
  EXPECT_EQ(created.err, "") << "no progress bar off a terminal";
  EXPECT_EQ(Contents(dir / "out.pak"), Expected(tree)) << "the library reads what the tool wrote";

  // The plain listing: header summary, then one line per entry in name order.
  const Result listed = RunTool({"list", dir / "out.pak"});
  ExpectSuccess(listed);
  // The table version each layout gets by default, written the way the listing prints it.
  const std::string version = f.layout == 1 ? "0x101" : f.layout == 2 ? "0x201" : "0x300";
  EXPECT_NE(listed.out.find(std::string(f.legacy_header ? "legacy" : "current") + " header, version " + version +
                            ", layout " + std::to_string(f.layout) + ", 10 entries"),
            std::string::npos)
      << listed.out;
  std::vector<std::string> names_in_order;
  for (const auto& [rel, bytes] : tree) names_in_order.push_back(EntryName(rel));
  std::sort(names_in_order.begin(), names_in_order.end());
  size_t at = 0;
  for (const std::string& name : names_in_order) {
    // Searching from the previous hit makes the test fail when a name appears out of sorted order.
    // The two leading spaces and the newline tie the match to the name column at the end of a
    // line.
    const size_t found = listed.out.find("  " + name + "\n", at);
    EXPECT_NE(found, std::string::npos) << name << " missing or out of order in\n" << listed.out;
    if (found != std::string::npos) at = found;
  }

  // The JSON listing: sizes and flags of each form.
  const std::vector<JsonObject> objects = ListJson(dir / "out.pak");
  ASSERT_EQ(objects.size(), tree.size());
  std::map<std::string, JsonObject> by_name;
  for (const JsonObject& o : objects) by_name[o.at("name")] = o;
  for (const auto& [rel, bytes] : tree) {
    const std::string name = EntryName(rel);
    SCOPED_TRACE(name);
    ASSERT_EQ(by_name.count(name), 1u);
    const JsonObject& o = by_name[name];
    EXPECT_EQ(o.at("real_size"), std::to_string(bytes.size()));
    const int flags = std::stoi(o.at("flags"));
    const uint64_t stored = std::stoull(o.at("stored_size"));
    const uint64_t compressed = std::stoull(o.at("compressed_size"));
    const bool is_opaque = f.opaque && name.ends_with(".bin");
    // Flag bits checked here: 0x80 opaque, 0x01 compressed, 0x02 mixed cipher and 0x04 head
    // cipher.
    EXPECT_EQ((flags & 0x80) != 0, is_opaque);
    if (is_opaque) {
      // An opaque entry is stored exactly as given, so its stored size equals the file size. Its
      // other fields are not checked.
      EXPECT_EQ(stored, bytes.size());
      continue;
    }
    EXPECT_EQ((flags & 0x01) != 0, !f.store);
    int cipher = 0;
    if (f.layout == 1) {
      // Layout 1 chooses the cipher by extension: .gat and .gnd get 0x04, and every other name
      // gets 0x02.
      cipher = name.ends_with(".gat") || name.ends_with(".gnd") ? 0x04 : 0x02;
    } else if (!f.cipher.empty()) {
      cipher = f.cipher == "mixed" ? 0x02 : 0x04;
    }
    EXPECT_EQ(flags & 0x06, cipher);
    if (cipher != 0) {
      // Enciphered data is padded to a multiple of 8 bytes, so the stored size exceeds the
      // compressed size by 0 to 7. For example, compressed 13 gives stored 16.
      EXPECT_EQ(stored % 8, 0u);
      EXPECT_LT(stored - compressed, 8u);
    } else {
      EXPECT_EQ(stored, compressed);
    }
  }

  const Result extracted = RunTool({"extract", dir / "out.pak", dir / "x"});
  ExpectSuccess(extracted);
  // SampleTree yields file entries only, so extraction reports 10 files and 0 folders.
  EXPECT_EQ(extracted.out, "extracted 10 files and 0 folders to " + (dir / "x") + "\n");
  // Extracted names come out folded but keep '/' separators, which is what Folded builds.
  EXPECT_EQ(ReadTree(dir / "x"), Folded(tree));

  const Result checked = RunTool({"check", dir / "out.pak"});
  ExpectSuccess(checked);
  // A freshly created archive has no gaps and nothing after its table.
  EXPECT_TRUE(checked.out.starts_with("ok: 10 files, 0 folders, 0 free bytes of ")) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(AllForms, RoundTripTest, ::testing::ValuesIn(AllForms()), FormName);

TEST(CreateTest, OtherTableVersionsAndExtraBlock) {
  TempDir dir;
  const Tree tree = {{"a.txt", Bytes("alpha")}, {"B/c.txt", Bytes("charlie")}};
  WriteTree(dir / "game", tree);
  tt::WriteFile(dir / "extra.bin", Bytes("EXTRA"));
  struct Case {
    std::vector<std::string> options;
    std::string header;
  };
  // Without --layout, the table version chooses the layout: 0x100 and 0x103 give layout 1, and
  // 0x200 and 0x2ff give layout 2.
  const Case cases[] = {
      {{"--table-version", "0x100"}, "version 0x100, layout 1"},
      {{"--table-version", "0x103", "--legacy-header"}, "legacy header, version 0x103, layout 1"},
      {{"--table-version", "0x200"}, "version 0x200, layout 2"},
      {{"--table-version", "0x2ff", "--extra", dir / "extra.bin"}, "version 0x2ff, layout 2"},
      {{"--layout", "3", "--table-version", "0x3a0", "--extra", dir / "extra.bin"}, "version 0x3a0, layout 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> args = {"create", dir / "game", "-o", dir / "a.pak"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ExpectSuccess(RunTool(args));
    const Result listed = RunTool({"list", dir / "a.pak"});
    EXPECT_NE(listed.out.find(c.header), std::string::npos) << listed.out;
    const bool has_extra = std::find(c.options.begin(), c.options.end(), "--extra") != c.options.end();
    // extra.bin holds the 5 bytes of EXTRA, so an extra block of 5 bytes is expected exactly when
    // --extra is given.
    EXPECT_NE(listed.out.find(has_extra ? "extra block 5 bytes" : "extra block 0 bytes"), std::string::npos)
        << listed.out;
    EXPECT_EQ(Contents(dir / "a.pak"), Expected(tree));
  }
}

TEST(CreateTest, OpaqueGlobMatchesTheArchiveNameIgnoringCase) {
  TempDir dir;
  WriteTree(dir / "game", {{"Data/Sub/a.dat", Bytes("1")},
                           {"Data/b.dat", Bytes("2")},
                           {"Other/c.dat", Bytes("3")},
                           {"Data/Sub/d.txt", Bytes("4")}});
  // '\' is the separator inside the pattern, not an escape; '*' crosses it.
  ExpectSuccess(RunTool({"create", dir / "game", "-o", dir / "a.pak", "--opaque", "data\\*.DAT"}));
  std::map<std::string, int> flags;
  for (const JsonObject& o : ListJson(dir / "a.pak")) flags[o.at("name")] = std::stoi(o.at("flags"));
  // Matching names get only the opaque flag 0x80. Others, including c.dat outside data\, keep flag
  // 0x01 (compressed).
  EXPECT_EQ(flags["data\\sub\\a.dat"], 0x80);
  EXPECT_EQ(flags["data\\b.dat"], 0x80);
  EXPECT_EQ(flags["other\\c.dat"], 0x01);
  EXPECT_EQ(flags["data\\sub\\d.txt"], 0x01);
}

TEST(CreateTest, IsReproducibleAndSkipsItsOwnOutput) {
  TempDir dir;
  WriteTree(dir / "game", SampleTree());
  ExpectSuccess(RunTool({"create", dir / "game", "-o", dir / "first.pak"}));
  ExpectSuccess(RunTool({"create", dir / "game", "-o", dir / "second.pak"}));
  // Two runs over the same tree produce byte-identical archives.
  EXPECT_EQ(tt::ReadFile(dir / "first.pak"), tt::ReadFile(dir / "second.pak"));

  // Packing again into the folder itself must not pack the earlier archive.
  ExpectSuccess(RunTool({"create", dir / "game", "-o", dir / "game/self.pak"}));
  ExpectSuccess(RunTool({"create", dir / "game", "-o", dir / "game/self.pak"}));
  // The second run into game/ finds self.pak from the first run. Equality with first.pak shows
  // that file was left out.
  EXPECT_EQ(tt::ReadFile(dir / "game/self.pak"), tt::ReadFile(dir / "first.pak"));
}

TEST(CreateTest, RefusesWhatTheArchiveCannotHoldAndKeepsTheOldFile) {
  struct Case {
    std::string label;
    Tree tree;
    std::vector<std::string> options;
    std::string error;
  };
  // The long name is 200 + 1 + 60 + 4 = 265 bytes, above the 255-byte limit.
  const Case cases[] = {
      {"name without a dot", {{"a.txt", Bytes("a")}, {"Data/README", Bytes("r")}}, {},
       "game/Data/README: a name without '.' would read as a folder marker"},
      {"names differing in case", {{"Data/a.txt", Bytes("a")}, {"data/A.TXT", Bytes("b")}}, {},
       "same archive name as"},
      {"backslash in a file name", {{"a\\b.txt", Bytes("a")}}, {}, "would read as a folder separator"},
      {"name too long", {{std::string(200, 'x') + "/" + std::string(60, 'y') + ".txt", Bytes("a")}}, {},
       "name longer than 255 bytes"},
      {"cipher with layout 1", {{"a.txt", Bytes("a")}}, {"--layout", "1", "--cipher", "mixed"},
       "--cipher does not apply to layout 1"},
      {"unknown layout", {{"a.txt", Bytes("a")}}, {"--layout", "4"}, "--layout must be 1, 2 or 3"},
      {"version of another layout", {{"a.txt", Bytes("a")}}, {"--layout", "2", "--table-version", "0x300"},
       "does not belong to layout 2"},
      {"layout 1 above 0x103", {{"a.txt", Bytes("a")}}, {"--table-version", "0x104"}, "does not belong"},
      {"unknown cipher", {{"a.txt", Bytes("a")}}, {"--cipher", "des"}, "--cipher must be mixed or head"},
      {"unknown option", {{"a.txt", Bytes("a")}}, {"--fast"}, "create: unknown option --fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteTree(dir / "game", c.tree);
    // A previous file at the target lets each case check that a refused create leaves that file
    // unchanged.
    tt::WriteFile(dir / "out.pak", Bytes("previous"));
    std::vector<std::string> args = {"create", dir / "game", "-o", dir / "out.pak"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ExpectFailure(RunTool(args), c.error);
    EXPECT_EQ(tt::ReadFile(dir / "out.pak"), Bytes("previous"));
    size_t files = 0;
    // Only game and out.pak may remain in the temporary folder.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u) << "no temporary file left behind";
  }
}

TEST(CreateTest, MissingFolderAndUnwritableTarget) {
  TempDir dir;
  ExpectFailure(RunTool({"create", dir / "nothing", "-o", dir / "a.pak"}), "nothing: not a folder");
  // A create that fails leaves no archive behind.
  EXPECT_FALSE(fs::exists(dir / "a.pak"));
  WriteTree(dir / "game", {{"a.txt", Bytes("a")}});
  ExpectFailure(RunTool({"create", dir / "game", "-o", dir / "no/such/folder/a.pak"}), "no/such/folder/a.pak");
  ExpectFailure(RunTool({"create", dir / "game"}), "create: -o ARCHIVE is required");
}

// ---------------------------------------------------------------------------
// list

TEST(ListTest, JsonEscapesEveryKindOfName) {
  TempDir dir;
  PakWriter w;
  w.Add("plain.txt", "1");
  w.Add("quote\"back\\slash.txt", "2");
  w.Add("ctl\x01\n\t.txt", "3");
  w.Add("\xB0\xA1\xFF.txt", "4");
  w.Add("caf\xC3\xA9.txt", "5");
  w.Add("UPPER.TXT", "6");
  // The folder marker is listed among the file entries and folded like them.
  w.AddFolder("Folder");
  tt::WriteFile(dir / "a.pak", Build(w));

  const std::vector<JsonObject> objects = ListJson(dir / "a.pak");
  std::vector<std::string> names;
  for (const JsonObject& o : objects) names.push_back(o.at("name"));
  std::vector<std::string> expected = {"plain.txt",     "quote\"back\\slash.txt", "ctl\x01\n\t.txt",
                                       "\xB0\xA1\xFF.txt", "caf\xC3\xA9.txt",      "upper.txt",
                                       "folder"};
  // std::string compares through char_traits, which orders bytes as unsigned values, the same byte
  // order the listing uses.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "folded, in byte order";

  const Result raw = RunTool({"list", dir / "a.pak", "--json"});
  EXPECT_NE(raw.out.find(R"("\u00b0\u00a1\u00ff.txt")"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find(R"("ctl\u0001\n\t.txt")"), std::string::npos) << raw.out;

  // The plain form keeps one line per entry whatever the name holds.
  const Result plain = RunTool({"list", dir / "a.pak"});
  ExpectSuccess(plain);
  // Seven entries plus two further lines. A name's newline or tab must not add a line.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2 + 7) << plain.out;
  // The plain listing writes control bytes as \xNN, unlike the JSON form.
  EXPECT_NE(plain.out.find("ctl\\x01\\x0a\\x09.txt\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("  folder  (folder)\n"), std::string::npos) << plain.out;
}

TEST(ListTest, EmptyArchive) {
  TempDir dir;
  PakWriter w;
  tt::WriteFile(dir / "a.pak", Build(w));
  EXPECT_EQ(RunTool({"list", dir / "a.pak", "--json"}).out, "[]\n");
  const Result plain = RunTool({"list", dir / "a.pak"});
  ExpectSuccess(plain);
  // With no data, the table starts right after the 46-byte header.
  EXPECT_NE(plain.out.find(", 0 entries, table at 46 "), std::string::npos) << plain.out;
}

TEST(ListTest, PlainLineShowsEveryField) {
  TempDir dir;
  const std::vector<uint8_t> data = Bytes("0123456789abcdef");
  // real 5, compressed 7, stored 16, flags 0x00, offset 0 of a stored entry.
  tt::WriteFile(dir / "a.pak", craft::Archive(data, {{"Data\\One.txt", 0, 16, 7, 5, 0}}));
  const Result r = RunTool({"list", dir / "a.pak"});
  ExpectSuccess(r);
  // Columns are right-aligned: real, compressed and stored size, flags in hex, offset, then the
  // folded name.
  EXPECT_NE(r.out.find("         5          7         16  0x00            0  data\\one.txt\n"), std::string::npos)
      << r.out;
}

// ---------------------------------------------------------------------------
// check

struct DamageCase {
  std::string label;
  std::vector<uint8_t> image;
  std::string fault;
};

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  const std::vector<uint8_t> hello = Deflate(Bytes("hello, world"), 6);
  const auto h = static_cast<uint32_t>(hello.size());
  // A valid one-entry archive whose data inflates to the 12 bytes of "hello, world". The first two
  // cases cut it short.
  const std::vector<uint8_t> good = craft::Archive(hello, {{"a.txt", 0, h, h, 12, 1}});

  // The table ends the file, so dropping the last 5 bytes cuts into it.
  cases.push_back({"truncated inside the table", {good.begin(), good.end() - 5}, "table runs past the end"});
  // 20 bytes cannot hold the 46-byte header.
  cases.push_back({"truncated inside the header", {good.begin(), good.begin() + 20}, "not an archive"});
  cases.push_back({"empty file", {}, "not an archive"});
  cases.push_back({"entry beyond the end of the file",
                   craft::Archive(hello, {{"a.txt", 1000, h, h, 12, 1}}), "entry data outside the file: a.txt"});
  {
    std::vector<uint8_t> data = hello;
    data.insert(data.end(), hello.begin(), hello.end());
    // Data starts at absolute byte 46, so b.txt at offset 4 covers 50..50+h and starts inside
    // a.txt's 46..46+h.
    cases.push_back({"two entries overlap",
                     craft::Archive(data, {{"a.txt", 0, h, h, 12, 1}, {"b.txt", 4, h, h, 12, 1}}),
                     "entry b.txt (bytes 50.." + std::to_string(50 + h) + ") overlaps entry a.txt (bytes 46.."});
  }
  // The table begins at 46 + h. b.txt at offset h + 2 with 10 stored bytes covers 46+h+2 to
  // 46+h+12, inside the table.
  cases.push_back({"entry inside the table",
                   craft::Archive(hello, {{"a.txt", 0, h, h, 12, 1}, {"b.txt", h + 2, 10, 10, 10, 0}}),
                   "entry b.txt (bytes " + std::to_string(46 + h + 2) + ".." + std::to_string(46 + h + 12) +
                       ") overlaps the table (bytes " + std::to_string(46 + h) + ".."});
  cases.push_back({"garbage where zlib data belongs",
                   craft::Archive(Bytes("not zlib data"), {{"a.txt", 0, 13, 13, 12, 1}}),
                   "entry a.txt: compressed data is damaged"});
  {
    std::vector<uint8_t> flipped = hello;
    flipped.back() ^= 0x01;  // the Adler-32 check value
    cases.push_back({"check value wrong", craft::Archive(flipped, {{"a.txt", 0, h, h, 12, 1}}),
                     "entry a.txt: compressed data is damaged"});
  }
  // The stream holds 12 bytes, so a claimed real size of 20 falls short and a claim of 5 is
  // exceeded.
  cases.push_back({"real size larger than the content", craft::Archive(hello, {{"a.txt", 0, h, h, 20, 1}}),
                   "entry a.txt: inflates to 12 bytes instead of its real size of 20"});
  cases.push_back({"real size smaller than the content", craft::Archive(hello, {{"a.txt", 0, h, h, 5, 1}}),
                   "entry a.txt: inflates to more than its real size of 5 bytes"});
  cases.push_back({"stored entry shorter than its real size",
                   craft::Archive(Bytes("abc"), {{"a.txt", 0, 3, 3, 9, 0}}),
                   "entry a.txt: holds 3 bytes, fewer than its real size of 9"});
  // A compressed size one byte above the stored size is reported as a fault of its own.
  cases.push_back({"compressed size above stored size", craft::Archive(hello, {{"a.txt", 0, h, h + 1, 12, 1}}),
                   "entry larger than its stored data"});
  return cases;
}

TEST(CheckTest, ReportsTheFirstFaultOnOneLine) {
  TempDir dir;
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.label);
    tt::WriteFile(dir / "bad.pak", c.image);
    const Result r = RunTool({"check", dir / "bad.pak"});
    ExpectFailure(r, c.fault);
    // Every fault message names the archive path before the fault.
    EXPECT_TRUE(r.err.starts_with("tessaril-pak: " + (dir / "bad.pak") + ": ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CheckTest, CountsFreeSpaceInGapsAndAfterTheTable) {
  TempDir dir;
  const std::vector<uint8_t> a = Deflate(Bytes("first"), 6);
  const std::vector<uint8_t> b = Deflate(Bytes("second"), 6);
  std::vector<uint8_t> data = a;
  data.resize(a.size() + 100, 0);
  data.insert(data.end(), b.begin(), b.end());
  const auto as = static_cast<uint32_t>(a.size());
  const auto bs = static_cast<uint32_t>(b.size());
  const std::vector<uint8_t> image = craft::Archive(
      data, {{"a.txt", 0, as, as, 5, 1}, {"b.txt", as + 100, bs, bs, 6, 1}, {"Marker", 99999, 5, 5, 5, 0}}, 7);
  tt::WriteFile(dir / "a.pak", image);
  const Result r = RunTool({"check", dir / "a.pak"});
  ExpectSuccess(r);
  EXPECT_EQ(r.out, "ok: 2 files, 1 folders, 107 free bytes of " + std::to_string(image.size()) + "\n");
}

TEST(CheckTest, ZeroLengthEntriesOverlapNothing) {
  TempDir dir;
  const std::vector<uint8_t> a = Deflate(Bytes("first"), 6);
  const auto as = static_cast<uint32_t>(a.size());
  tt::WriteFile(dir / "a.pak",
                craft::Archive(a, {{"a.txt", 0, as, as, 5, 1}, {"empty.txt", 2, 0, 0, 0, 0}}));
  ExpectSuccess(RunTool({"check", dir / "a.pak"}));
}

// ---------------------------------------------------------------------------
// merge

std::vector<uint8_t> Pak(const std::map<std::string, std::string>& entries, PakWriterOptions options = {}) {
  PakWriter w(options);
  for (const auto& [name, content] : entries) w.Add(name, content);
  return Build(w);
}

std::map<std::string, std::vector<uint8_t>> Want(const std::map<std::string, std::string>& entries) {
  std::map<std::string, std::vector<uint8_t>> want;
  for (const auto& [name, content] : entries) want[name] = Bytes(content);
  return want;
}

TEST(MergeTest, ReplacesAddsAndReportsWhatItDid) {
  TempDir dir;
  tt::WriteFile(dir / "main.pak", Pak({{"a.txt", "old a"}, {"b.txt", "keep b"}}));
  tt::WriteFile(dir / "p.dpf", Pak({{"A.TXT", "new a, longer than before"}, {"data\\c.txt", "added c"}}));
  const Result r = RunTool({"merge", dir / "main.pak", dir / "p.dpf"});
  ExpectSuccess(r);
  EXPECT_EQ(r.err, "");
  // A.TXT folds to a.txt and replaces it, data\c.txt is new, and nothing is deleted, giving 2 + 1
  // = 3 entries.
  EXPECT_NE(r.out.find("1 entries replaced, 1 added, 0 deleted; 3 entries now"), std::string::npos) << r.out;
  EXPECT_EQ(Contents(dir / "main.pak"),
            Want({{"a.txt", "new a, longer than before"}, {"b.txt", "keep b"}, {"data\\c.txt", "added c"}}));

  // The free space printed is the space check finds afterwards: here the
  // old copy of a.txt and the old table.
  const std::optional<uint64_t> merge_free = Number(r.out, R"(free space: (\d+) bytes)");
  const Result checked = RunTool({"check", dir / "main.pak"});
  ExpectSuccess(checked);
  ASSERT_TRUE(merge_free.has_value()) << r.out;
  EXPECT_GT(*merge_free, 0u);
  // The free space merge reports and the free space check counts must be the same number.
  EXPECT_EQ(merge_free, Number(checked.out, R"((\d+) free bytes)")) << checked.out;
}

TEST(MergeTest, TheLastPatchOnTheCommandLineWins) {
  TempDir dir;
  tt::WriteFile(dir / "p1.dpf", Pak({{"x.txt", "from p1"}, {"only1.txt", "1"}}));
  tt::WriteFile(dir / "p2.dpf", Pak({{"X.txt", "from p2"}, {"only2.txt", "2"}}));
  // Both orders run against a fresh main archive. x.txt and X.txt fold to the same name, so
  // whichever patch comes later supplies its content.
  for (bool p2_last : {true, false}) {
    SCOPED_TRACE(p2_last ? "p1 p2" : "p2 p1");
    tt::WriteFile(dir / "main.pak", Pak({{"x.txt", "original"}}));
    const Result r = p2_last ? RunTool({"merge", dir / "main.pak", dir / "p1.dpf", dir / "p2.dpf"})
                             : RunTool({"merge", dir / "main.pak", dir / "p2.dpf", dir / "p1.dpf"});
    ExpectSuccess(r);
    EXPECT_NE(r.out.find("merged 2 patch archive(s)"), std::string::npos) << r.out;
    EXPECT_EQ(Contents(dir / "main.pak"),
              Want({{"x.txt", p2_last ? "from p2" : "from p1"}, {"only1.txt", "1"}, {"only2.txt", "2"}}));
  }
}

TEST(MergeTest, DeleteNamesAreFoldedAndApplyAfterMerging) {
  TempDir dir;
  tt::WriteFile(dir / "main.pak",
                Pak({{"a.txt", "a"}, {"Data\\B.txt", "b"}, {"c.txt", "c"}, {"data/slash.txt", "s"}}));
  tt::WriteFile(dir / "p.dpf", Pak({{"c.txt", "new c"}, {"d.txt", "d"}}));
  // A name delivered by the patch and listed for deletion ends up deleted;
  // the tool folds names, but separators must match as written.
  const Result r = RunTool({"merge", dir / "main.pak", dir / "p.dpf", "--delete", "DATA\\b.TXT", "C.TXT",
                        "data\\slash.txt", "absent.txt"});
  ExpectSuccess(r);
  // c.txt counts as replaced by the patch before it is deleted: 4 + 1 added - 2 deleted = 3
  // entries.
  EXPECT_NE(r.out.find("1 entries replaced, 1 added, 2 deleted; 3 entries now"), std::string::npos) << r.out;
  EXPECT_EQ(Contents(dir / "main.pak"), Want({{"a.txt", "a"}, {"d.txt", "d"}, {"data/slash.txt", "s"}}));
}

TEST(MergeTest, DeleteOnlyAndDeleteScriptsBelowTheArchivesFolder) {
  TempDir dir;
  tt::WriteFile(dir / "main.pak", Pak({{"a.txt", "a"}, {"b.txt", "b"}}));
  // The delete script lies in a folder below the archive's folder, next to a compiled .lub copy.
  const std::string scripts = dir / "Corvane/LuaFiles514/Local";
  fs::create_directories(scripts);
  tt::WriteFile(scripts + "/DeleteFiles.lua", Bytes("DELETE_FILE = { \"b.txt\" }\n"));
  tt::WriteFile(scripts + "/DeleteFiles.lub", Bytes("compiled"));
  // --delete-lua alone, without any patch archive, is enough for merge to run.
  ExpectSuccess(RunTool({"merge", dir / "main.pak", "--delete-lua", scripts + "/DeleteFiles.lua"}));
  EXPECT_EQ(Contents(dir / "main.pak"), Want({{"a.txt", "a"}}));
  // Applied once, the launcher's delete scripts beside the archive are gone.
  EXPECT_FALSE(fs::exists(scripts + "/DeleteFiles.lua"));
  EXPECT_FALSE(fs::exists(scripts + "/DeleteFiles.lub"));
}

TEST(MergeTest, LegacyMainArchiveBecomesCurrentForm) {
  TempDir dir;
  PakWriterOptions legacy;
  legacy.layout = 1;
  legacy.legacy_header = true;
  tt::WriteFile(dir / "main.pak", Pak({{"a.gat", "ground"}, {"b.txt", "bee"}}, legacy));
  tt::WriteFile(dir / "p.dpf", Pak({{"c.txt", "sea"}}));
  ExpectSuccess(RunTool({"merge", dir / "main.pak", dir / "p.dpf"}));
  const Result listed = RunTool({"list", dir / "main.pak"});
  // Merging rewrites the legacy, layout 1 main archive with a current header, version 0x300 and
  // layout 3.
  EXPECT_NE(listed.out.find("current header, version 0x300, layout 3, 3 entries"), std::string::npos)
      << listed.out;
  EXPECT_EQ(Contents(dir / "main.pak"), Want({{"a.gat", "ground"}, {"b.txt", "bee"}, {"c.txt", "sea"}}));
  ExpectSuccess(RunTool({"check", dir / "main.pak"}));
}

TEST(MergeTest, BadInputLeavesTheMainArchiveAlone) {
  TempDir dir;
  const std::vector<uint8_t> main_image = Pak({{"a.txt", "a"}});
  tt::WriteFile(dir / "main.pak", main_image);
  tt::WriteFile(dir / "text.dpf", Bytes("this is no archive, just text that is long enough"));
  tt::WriteFile(dir / "good.dpf", Pak({{"b.txt", "b"}}));
  tt::WriteFile(dir / "bad.lua", Bytes("DELETE_FILE = { a.txt }"));

  // A good patch listed before the bad one is not merged once the later input fails.
  ExpectFailure(RunTool({"merge", dir / "main.pak", dir / "good.dpf", dir / "text.dpf"}),
                "text.dpf: not an archive (unknown magic)");
  ExpectFailure(RunTool({"merge", dir / "main.pak", dir / "missing.dpf"}), "missing.dpf: No such file or directory");
  ExpectFailure(RunTool({"merge", dir / "main.pak", "--delete-lua", dir / "bad.lua"}),
                "bad.lua: line 1: expected a string");
  ExpectFailure(RunTool({"merge", dir / "main.pak"}), "merge: nothing to merge");
  // None of the failed runs above changed the main archive.
  EXPECT_EQ(tt::ReadFile(dir / "main.pak"), main_image);

  // A missing main archive is reported, not created.
  ExpectFailure(RunTool({"merge", dir / "none.pak", dir / "good.dpf"}), "none.pak: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "none.pak"));
  // A main archive that is not an archive is refused as well.
  ExpectFailure(RunTool({"merge", dir / "text.dpf", dir / "good.dpf"}), "not an archive");
}

// ---------------------------------------------------------------------------
// repack

TEST(RepackTest, KeepsTheContentAndLeavesNoFreeSpace) {
  TempDir dir;
  PakWriterOptions ciphered;
  ciphered.cipher = EntryCipher::kMixed;
  PakWriter w(ciphered);
  w.Add("a.txt", RandomBytes(4000, 1, true));
  w.Add("b.txt", RandomBytes(3000, 2));
  w.Add("opaque.bin", RandomBytes(100, 3), /*opaque=*/true);
  w.AddFolder("folder");
  tt::WriteFile(dir / "main.pak", Build(w));
  tt::WriteFile(dir / "p.dpf", Pak({{"a.txt", "replaced"}, {"c.txt", "new"}}));
  ExpectSuccess(RunTool({"merge", dir / "main.pak", dir / "p.dpf"}));
  // The contents after the merge, with the replaced a.txt, are the reference for the repacked
  // copy.
  const auto before = Contents(dir / "main.pak");

  const Result r = RunTool({"repack", dir / "main.pak", "-o", dir / "new.pak"});
  ExpectSuccess(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Contents(dir / "new.pak"), before);
  const Result checked = RunTool({"check", dir / "new.pak"});
  ExpectSuccess(checked);
  // The merge left the old a.txt and the old table as free space. The copy has none and drops the
  // folder marker, giving 4 files and 0 folders.
  EXPECT_TRUE(checked.out.starts_with("ok: 4 files, 0 folders, 0 free bytes of ")) << checked.out;
  EXPECT_LT(fs::file_size(dir / "new.pak"), fs::file_size(dir / "main.pak"));

  // Entries of the copy are normalised; opaque ones keep their form.
  std::map<std::string, int> flags;
  for (const JsonObject& o : ListJson(dir / "new.pak")) flags[o.at("name")] = std::stoi(o.at("flags"));
  // Ciphers are removed, leaving flag 1 (compressed) on normal entries. opaque.bin keeps 0x80.
  EXPECT_EQ(flags, (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}, {"opaque.bin", 0x80}}));

  // An existing longer file under the new name is replaced whole.
  tt::WriteFile(dir / "big.pak", RandomBytes(100000, 9));
  ExpectSuccess(RunTool({"repack", dir / "main.pak", "-o", dir / "big.pak"}));
  EXPECT_EQ(tt::ReadFile(dir / "big.pak"), tt::ReadFile(dir / "new.pak"));
}

TEST(RepackTest, RefusesToOverwriteItsSource) {
  TempDir dir;
  const std::vector<uint8_t> image = Pak({{"a.txt", "a"}});
  tt::WriteFile(dir / "main.pak", image);
  // A hard link is the same file under another name. The same path written with "./" is tried too.
  fs::create_hard_link(dir / "main.pak", dir / "link.pak");
  for (const std::string& target : {dir / "main.pak", dir.path() + "/./main.pak", dir / "link.pak"}) {
    SCOPED_TRACE(target);
    ExpectFailure(RunTool({"repack", dir / "main.pak", "-o", target}), "is the archive being repacked");
  }
  EXPECT_EQ(tt::ReadFile(dir / "main.pak"), image);
  ExpectFailure(RunTool({"repack", dir / "none.pak", "-o", dir / "new.pak"}), "none.pak: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "none.pak"));
  EXPECT_FALSE(fs::exists(dir / "new.pak"));
  ExpectFailure(RunTool({"repack", dir / "main.pak"}), "repack: -o NEW is required");
}

// ---------------------------------------------------------------------------
// diff

TEST(DiffTest, PatchMergedIntoOldGivesNew) {
  TempDir dir;
  Tree old_tree = {
      {"Data/same.txt", Bytes("unchanged")},
      {"Data/changed.txt", Bytes("before")},
      {"Data/gone.txt", Bytes("removed later")},
      {"Data/say \"hi\".txt", Bytes("quote in the name")},
      {"Data/ctl\x01.txt", Bytes("control byte in the name")},
      {"Data/\xB0\xA1.txt", Bytes("CP949 name")},
      {"Maps/Field.gat", RandomBytes(5000, 1, true)},
  };
  Tree new_tree = old_tree;
  new_tree["Data/changed.txt"] = Bytes("after, and longer");
  new_tree.erase("Data/gone.txt");
  new_tree.erase("Data/say \"hi\".txt");
  new_tree.erase("Data/ctl\x01.txt");
  new_tree.erase("Data/\xB0\xA1.txt");
  new_tree["Data/Added.txt"] = Bytes("new file");
  WriteTree(dir / "old", old_tree);
  WriteTree(dir / "new", new_tree);
  ExpectSuccess(RunTool({"create", dir / "old", "-o", dir / "old.pak"}));
  // NEW is stored differently throughout (enciphered, no compression):
  // only the content decides what the patch carries.
  ExpectSuccess(RunTool({"create", dir / "new", "-o", dir / "new.pak", "--store", "--cipher", "head"}));

  fs::create_directories(dir / "patch");
  const Result r = RunTool({"diff", dir / "old.pak", dir / "new.pak", "-o", dir / "patch/p.dpf"});
  ExpectSuccess(r);
  // changed.txt counts as changed and Added.txt as new. same.txt and Field.gat match by content
  // despite the different storage.
  EXPECT_NE(r.out.find("1 new and 1 changed entries"), std::string::npos) << r.out;
  // The delete list is written beside the patch and names the four files missing from NEW.
  EXPECT_NE(r.out.find("delete list " + (dir / "patch/DeleteFiles.lua") + ": 4 names"), std::string::npos) << r.out;

  // The patch holds normalised entries: deciphered, stored size = compressed size.
  const std::vector<JsonObject> entries = ListJson(dir / "patch/p.dpf");
  ASSERT_EQ(entries.size(), 2u);
  for (const JsonObject& o : entries) {
    EXPECT_EQ(o.at("flags"), "0") << o.at("name");
    EXPECT_EQ(o.at("stored_size"), o.at("compressed_size")) << o.at("name");
  }
  const std::string script = tt::Text(tt::ReadFile(dir / "patch/DeleteFiles.lua"));
  // Names are written as Lua strings: backslashes and quotes escaped, the control byte as \001,
  // and non-ASCII bytes raw.
  EXPECT_NE(script.find("\"data\\\\say \\\"hi\\\".txt\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"data\\\\ctl\\001.txt\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"data\\\\\xB0\xA1.txt\""), std::string::npos) << script;

  // Applying the patch and its delete script to old.pak must reproduce new.pak's content.
  ExpectSuccess(RunTool({"merge", dir / "old.pak", dir / "patch/p.dpf", "--delete-lua", dir / "patch/DeleteFiles.lua"}));
  EXPECT_EQ(Contents(dir / "old.pak"), Expected(new_tree));
  ExpectSuccess(RunTool({"check", dir / "old.pak"}));
}

TEST(DiffTest, IdenticalContentGivesAnEmptyPatchAndNoDeleteList) {
  TempDir dir;
  tt::WriteFile(dir / "a.pak", Pak({{"a.txt", "same"}, {"b.txt", "same too"}}));
  PakWriterOptions other;
  other.level = 9;
  other.layout = 2;
  // A.TXT folds to a.txt. The different level and layout change only how the data is stored, so no
  // entry differs.
  tt::WriteFile(dir / "b.pak", Pak({{"A.TXT", "same"}, {"b.txt", "same too"}}, other));
  const Result r = RunTool({"diff", dir / "a.pak", dir / "b.pak", "-o", dir / "p.dpf"});
  ExpectSuccess(r);
  EXPECT_NE(r.out.find("0 new and 0 changed entries"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no delete list written"), std::string::npos) << r.out;
  // No DeleteFiles.lua appears beside the patch when nothing was removed.
  EXPECT_FALSE(fs::exists(dir / "DeleteFiles.lua"));
  EXPECT_EQ(ListJson(dir / "p.dpf").size(), 0u);
}

TEST(DiffTest, CarriesOpaqueEntriesAndAChangedExtraBlock) {
  TempDir dir;
  PakWriter old_w;
  old_w.Add("o.bin", "opaque old", /*opaque=*/true);
  old_w.Add("k.txt", "kept");
  tt::WriteFile(dir / "old.pak", Build(old_w));
  PakWriterOptions with_extra;
  with_extra.extra = Bytes("version 2");
  PakWriter new_w(with_extra);
  new_w.Add("o.bin", "opaque new", /*opaque=*/true);
  new_w.Add("k.txt", "kept");
  tt::WriteFile(dir / "new.pak", Build(new_w));

  ExpectSuccess(RunTool({"diff", dir / "old.pak", dir / "new.pak", "-o", dir / "p.dpf"}));
  const std::vector<JsonObject> entries = ListJson(dir / "p.dpf");
  // Only the opaque entry with changed content is carried. k.txt is equal in both archives.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("name"), "o.bin");
  // 128 is the opaque flag 0x80.
  EXPECT_EQ(entries[0].at("flags"), "128");
  // The patch carries NEW's 9-byte extra block, and merging installs that block in the main
  // archive.
  EXPECT_NE(RunTool({"list", dir / "p.dpf"}).out.find("extra block 9 bytes"), std::string::npos);

  ExpectSuccess(RunTool({"merge", dir / "old.pak", dir / "p.dpf"}));
  EXPECT_EQ(Contents(dir / "old.pak"), Contents(dir / "new.pak"));
  EXPECT_NE(RunTool({"list", dir / "old.pak"}).out.find("extra block 9 bytes"), std::string::npos);
}

TEST(DiffTest, RefusesToWriteOverItsInputs) {
  TempDir dir;
  const std::vector<uint8_t> image = Pak({{"a.txt", "a"}});
  tt::WriteFile(dir / "a.pak", image);
  tt::WriteFile(dir / "b.pak", Pak({{"a.txt", "b"}}));
  ExpectFailure(RunTool({"diff", dir / "a.pak", dir / "b.pak", "-o", dir / "a.pak"}), "is one of the archives");
  EXPECT_EQ(tt::ReadFile(dir / "a.pak"), image);
}

// ---------------------------------------------------------------------------
// extract

TEST(ExtractTest, RefusesNamesThatLeaveTheFolder) {
  // Each name climbs out through '..', is absolute, or has a drive prefix, using either separator.
  const std::vector<std::string> hostile = {
      "..\\evil.txt",    "data\\..\\..\\evil.txt", "\\abs.txt",      "/tmp/abs.txt",
      "../evil.txt",     "data/../../evil.txt",    "c:\\evil.txt",   "..",
      "data\\..\\..",    "a\\.\\..\\..\\evil.txt",
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    TempDir dir;
    PakWriter w;
    w.Add("harmless.txt", "fine");  // vetting comes first: not written either
    // Names the library does not treat as file names are added as folder markers, so hostile
    // folder names are refused too.
    if (archive::IsFileName(name)) {
      w.Add(name, "escaped");
    } else {
      w.AddFolder(name);
    }
    tt::WriteFile(dir / "a.pak", Build(w));
    fs::create_directories(dir / "inner/out");
    // The output folder sits two levels deep, so an escape through one or two '..' would land in
    // inner/ or in dir/ and be detected.
    ExpectFailure(RunTool({"extract", dir / "a.pak", dir / "inner/out"}), "refusing entry");
    EXPECT_TRUE(fs::is_empty(dir / "inner/out")) << "nothing written";
    EXPECT_FALSE(fs::exists(dir / "inner/evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  }
}

TEST(ExtractTest, HarmlessOddNamesStayInside) {
  TempDir dir;
  PakWriter w;
  w.Add("data\\..x.txt", "two dots in a name");
  w.Add("data\\.\\dot.txt", "a '.' component");
  w.Add("data\\\\double.txt", "empty component");
  w.Add("mixed/sep\\a.txt", "both separators");
  w.AddFolder("Empty");
  tt::WriteFile(dir / "a.pak", Build(w));
  const Result r = RunTool({"extract", dir / "a.pak", dir / "out"});
  ExpectSuccess(r);
  EXPECT_EQ(r.out, "extracted 4 files and 1 folders to " + (dir / "out") + "\n");
  // '..x' is an ordinary name. '.' and empty components are dropped, and both '/' and '\' separate
  // folders.
  EXPECT_EQ(ReadTree(dir / "out"), (Tree{{"data/..x.txt", Bytes("two dots in a name")},
                                        {"data/dot.txt", Bytes("a '.' component")},
                                        {"data/double.txt", Bytes("empty component")},
                                        {"mixed/sep/a.txt", Bytes("both separators")}}));
  // The folder marker Empty is created, folded, even though no file lies in it.
  EXPECT_TRUE(fs::is_directory(dir / "out/empty"));
}

TEST(ExtractTest, SymbolicLinksInTheTargetDoNotRedirectWrites) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  tt::WriteFile(dir / "outside/victim.txt", Bytes("untouched"));
  fs::create_directories(dir / "out");
  fs::create_directory_symlink(dir / "outside", dir / "out/linked");
  // out/linked points to a folder outside out, and out/file.txt points to a file outside it.
  fs::create_symlink(dir / "outside/victim.txt", dir / "out/file.txt");

  PakWriter w;
  w.Add("file.txt", "replaces the link");
  tt::WriteFile(dir / "a.pak", Build(w));
  ExpectSuccess(RunTool({"extract", dir / "a.pak", dir / "out"}));
  // The file link is replaced by a regular file, and its former target is left untouched.
  EXPECT_FALSE(fs::is_symlink(dir / "out/file.txt"));
  EXPECT_EQ(tt::ReadFile(dir / "out/file.txt"), Bytes("replaces the link"));
  EXPECT_EQ(tt::ReadFile(dir / "outside/victim.txt"), Bytes("untouched"));

  PakWriter w2;
  w2.Add("linked\\victim.txt", "through the folder link");
  tt::WriteFile(dir / "b.pak", Build(w2));
  // Writing below a linked folder is refused instead of following the link.
  ExpectFailure(RunTool({"extract", dir / "b.pak", dir / "out"}), "cannot open folder linked");
  EXPECT_EQ(tt::ReadFile(dir / "outside/victim.txt"), Bytes("untouched"));
}

TEST(ExtractTest, NamedEntriesAreFoundInAnyCaseAndSeparator) {
  TempDir dir;
  tt::WriteFile(dir / "a.pak", Pak({{"Data\\One.txt", "one"}, {"data\\two.txt", "two"}, {"three.txt", "3"}}));
  // Names given on the command line are folded, and '/' is read as '\' before lookup.
  const Result r = RunTool({"extract", dir / "a.pak", dir / "out", "DATA/ONE.TXT", "data\\Two.txt"});
  ExpectSuccess(r);
  EXPECT_EQ(ReadTree(dir / "out"), (Tree{{"data/one.txt", Bytes("one")}, {"data/two.txt", Bytes("two")}}));
  ExpectFailure(RunTool({"extract", dir / "a.pak", dir / "out2", "four.txt"}), "no entry named four.txt");
}

TEST(ExtractTest, ContentThatDoesNotMatchItsRealSizeFails) {
  TempDir dir;
  const std::vector<uint8_t> hello = Deflate(Bytes("hello"), 6);
  const auto h = static_cast<uint32_t>(hello.size());
  std::vector<uint8_t> data = hello;
  data.insert(data.end(), hello.begin(), hello.end());
  // a.txt is valid. b.txt reuses the same 5-byte stream but claims a real size of 9.
  tt::WriteFile(dir / "a.pak", craft::Archive(data, {{"a.txt", 0, h, h, 5, 1}, {"b.txt", h, h, h, 9, 1}}));
  ExpectFailure(RunTool({"extract", dir / "a.pak", dir / "out"}),
                "entry b.txt: inflates to 5 bytes instead of its real size of 9");
  EXPECT_FALSE(fs::exists(dir / "out/b.txt")) << "no partial file";
}

// ---------------------------------------------------------------------------
// Command line and bad input

TEST(CommandLineTest, HelpUsageAndUnknownCommands) {
  const Result help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tessaril-pak COMMAND")) << help.out;
  EXPECT_EQ(help.err, "");
  for (const char* command : {"create", "list", "extract", "check", "merge", "repack", "diff"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  // --help after a command also exits 0.
  EXPECT_EQ(RunTool({"check", "--help"}).status, 0);

  // With no arguments, the usage text goes to stderr and the exit status is 1.
  const Result bare = RunTool({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("usage: tessaril-pak COMMAND")) << bare.err;

  ExpectFailure(RunTool({"frobnicate"}), "unknown command 'frobnicate' (see tessaril-pak --help)");
  ExpectFailure(RunTool({"list"}), "list: expected list ARCHIVE [--json]");
  ExpectFailure(RunTool({"list", "a.pak", "b.pak"}), "list: expected list ARCHIVE [--json]");
  ExpectFailure(RunTool({"check", "a.pak", "--json"}), "check: unknown option --json");
  ExpectFailure(RunTool({"diff", "a.pak", "b.pak", "-o"}), "diff: -o needs a value");
  ExpectFailure(RunTool({"extract", "a.pak"}), "extract: expected extract ARCHIVE DIR [NAME...]");
}

TEST(CommandLineTest, BadArchivesGiveOneLineErrors) {
  TempDir dir;
  // Long enough for a header but with the wrong magic. short.pak and empty.pak are both shorter
  // than the header.
  tt::WriteFile(dir / "text.pak", Bytes("Just some text, long enough to hold a header of forty-six bytes."));
  tt::WriteFile(dir / "short.pak", Bytes("Vavur"));
  tt::WriteFile(dir / "empty.pak", {});
  fs::create_directories(dir / "folder.pak");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"missing.pak", "missing.pak: No such file or directory"},
      {"text.pak", "text.pak: not an archive (unknown magic)"},
      {"short.pak", "short.pak: not an archive (shorter than its header)"},
      {"empty.pak", "empty.pak: not an archive (shorter than its header)"},
      {"folder.pak", "folder.pak: is a folder, not an archive"},
  };
  for (const Case& c : cases) {
    // Every command that opens an archive must give the same one-line error for each bad input.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list", dir / c.file},
                                               {"check", dir / c.file},
                                               {"extract", dir / c.file, dir / "out"},
                                               {"repack", dir / c.file, "-o", dir / "new.pak"},
                                               {"merge", dir / c.file, "--delete", "a.txt"},
                                               {"diff", dir / c.file, dir / c.file, "-o", dir / "p.dpf"}}) {
      SCOPED_TRACE(args[0] + " " + c.file);
      ExpectFailure(RunTool(args), c.error);
    }
  }
  // No command created the missing archive, the repack target or the extract folder.
  EXPECT_FALSE(fs::exists(dir / "missing.pak"));
  EXPECT_FALSE(fs::exists(dir / "new.pak"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// ---------------------------------------------------------------------------
// Progress bar

TEST(ProgressTest, ShownOnATerminalOnly) {
  TempDir dir;
  Tree tree;
  // Fifty files of 1000 compressible bytes, each seeded by its index.
  for (int i = 0; i < 50; ++i) tree["f" + std::to_string(i) + ".txt"] = RandomBytes(1000, i, true);
  WriteTree(dir / "game", tree);
  tt::WriteFile(dir / "p.dpf", Pak({{"a.txt", "a"}, {"b.txt", "b"}}));

  const Result created = RunOnTerminal({"create", dir / "game", "-o", dir / "main.pak"});
  // Only the output is shown on failure, since the terminal carries both streams.
  EXPECT_EQ(created.status, 0) << created.out;
  EXPECT_NE(created.out.find("packing ["), std::string::npos) << created.out;
  EXPECT_NE(created.out.find("100%"), std::string::npos) << created.out;

  const Result merged = RunOnTerminal({"merge", dir / "main.pak", dir / "p.dpf"});
  EXPECT_EQ(merged.status, 0) << merged.out;
  EXPECT_NE(merged.out.find("merging ["), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("100%"), std::string::npos) << merged.out;

  const Result repacked = RunOnTerminal({"repack", dir / "main.pak", "-o", dir / "new.pak"});
  EXPECT_EQ(repacked.status, 0) << repacked.out;
  // Only the bar's label is checked for repack.
  EXPECT_NE(repacked.out.find("repacking ["), std::string::npos) << repacked.out;

  // The same commands off a terminal print nothing on stderr.
  EXPECT_EQ(RunTool({"merge", dir / "main.pak", dir / "p.dpf"}).err, "");
  EXPECT_EQ(RunTool({"repack", dir / "main.pak", "-o", dir / "new.pak"}).err, "");
}

}  // namespace
}  // namespace tessaril::tools
