// tessaril-publish and its writer library. The archives are read back by
// independent readers: GNU tar, Python's tarfile and json modules, zlib's
// crc32, and a copy of the installer's backward scan for ".index".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "publish/manifest_writer.h"
#include "publish/publish.h"
#include "publish/tar_header.h"
#include "support/program.h"
#include "support/test_util.h"

namespace tessaril::tools {
namespace {

namespace fs = std::filesystem;
namespace tt = tessaril::testing;
using tt::RandomBytes;
using tt::TempDir;

// ---------------------------------------------------------------------------
// Running programs

std::string ToolPath() { return tt::BuiltProgram("tessaril-publish"); }

// Uses the fixed path only when access() reports it executable; otherwise the bare name "python3"
// is passed on, and RunProgram's own way of starting programs has to find it.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

using Result = tt::ProgramResult;
using tt::RunOptions;
using tt::RunProgram;

// The arguments are taken by value, so putting the tool's path in front as argv[0] leaves the
// caller's vector untouched.
Result RunTool(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), ToolPath());
  return RunProgram(args, options);
}

// Runs the tool on a pseudo-terminal; stdout and stderr both go to it.
Result RunOnTerminal(std::vector<std::string> args) {
  // Same argv layout as RunTool. Because both streams share the terminal, the caller reads
  // everything from the result's out, not err.
  args.insert(args.begin(), ToolPath());
  return tt::RunOnTerminal(args);
}

// With "-c" the script text becomes the program, and the strings after it arrive in the script as
// sys.argv[1] onward; the scripts below read the archive path from sys.argv[1].
Result RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{Python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// One line "tessaril-publish: ..." on stderr and status 1, the shape of
// every failure.
void ExpectFailure(const Result& r, const std::string& fragment) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("tessaril-publish: ")) << r.err;
  // Exactly one '\n' in stderr: a single message line, as long as it ends with its newline.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << "expected \"" << fragment << "\" in: " << r.err;
}

// ---------------------------------------------------------------------------
// Client folders

constexpr int64_t kBaseTime = 1500000000;

// A folder node ignores bytes, and ReadTree leaves them empty for folders, so comparing bytes of
// two folder nodes always matches.
struct Node {
  bool folder = false;
  std::vector<uint8_t> bytes;
};
using Tree = std::map<std::string, Node>;  // relative path ('/') -> node

// Each byte becomes two lowercase digits, high nibble first. For example, "\xc3\xa9" gives "c3a9",
// the same form Python's bytes.hex() prints. Used to show raw bytes in failure messages.
std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Reverses bytes.hex(): "612f" gives "a/". The loop needs two digits each time, so an odd last
// digit is dropped, and std::stoi throws on a character that is not hex.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void SetMtime(const std::string& path, int64_t seconds) {
  // UTIME_OMIT leaves the access time alone; only the modification time is set, in whole seconds
  // with zero nanoseconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  // AT_SYMLINK_NOFOLLOW makes the call act on a link itself, not on what it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t Mtime(const std::string& path) {
  struct stat st;
  // lstat reads a link's own data. The -1 on failure cannot equal a real time read from the tree,
  // so a missing path turns into a failed comparison.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Only whole seconds are kept, matching the second-resolution times that the archive headers and
  // the manifest hold.
  return st.st_mtim.tv_sec;
}

// Writes the tree; the node at index i of the tree's order gets the time
// kBaseTime + 1000 * i (folders after their content, so that it sticks).
void WriteTree(const std::string& root, const Tree& tree) {
  // The root exists afterwards even when the tree is empty.
  fs::create_directories(root);
  // First pass: content only. A file's parent folders are made here even when the tree has no node
  // for them, as with "sub/b.txt".
  for (const auto& [rel, node] : tree) {
    const fs::path p = fs::path(root) / rel;
    if (node.folder) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      tt::WriteFile(p.string(), node.bytes);
    }
  }
  // Times are set only after every write, since adding an entry to a folder changes that folder's
  // modification time. The index i counts files and folders alike in map order. In SampleTree,
  // "Data" (i = 0) gets 1500000000 and "Data/big.bin" (i = 1) gets 1500001000.
  int64_t i = 0;
  std::vector<std::pair<std::string, int64_t>> folders;
  for (const auto& [rel, node] : tree) {
    const int64_t t = kBaseTime + 1000 * i++;
    if (node.folder) {
      folders.emplace_back(root + "/" + rel, t);
    } else {
      SetMtime(root + "/" + rel, t);
    }
  }
  // Descending byte order puts a longer path before its own prefix, for example "Data/sub" before
  // "Data".
  std::sort(folders.rbegin(), folders.rend());  // deepest first
  for (const auto& [path, t] : folders) SetMtime(path, t);
}

// Keys are relative to root. Files are read in full and folders keep empty bytes. The map keeps
// the keys in byte order, which CheckManifest relies on when it compares sorted lists.
Tree ReadTree(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    Node node;
    node.folder = e.is_directory();
    if (!node.folder) node.bytes = tt::ReadFile(e.path().string());
    tree[e.path().lexically_relative(root).string()] = std::move(node);
  }
  return tree;
}

// Compares in both directions: each wanted path must exist with the same kind, bytes and, for
// files only, modification time, and then any path found only in got_root is reported as extra.
// Folder times are not compared.
void ExpectSameTree(const std::string& want_root, const std::string& got_root) {
  const Tree want = ReadTree(want_root);
  const Tree got = ReadTree(got_root);
  for (const auto& [rel, node] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << rel;
      continue;
    }
    EXPECT_EQ(it->second.folder, node.folder) << rel;
    EXPECT_TRUE(it->second.bytes == node.bytes) << rel;
    if (!node.folder) {
      EXPECT_EQ(Mtime(got_root + "/" + rel), Mtime(want_root + "/" + rel)) << rel;
    }
  }
  for (const auto& [rel, node] : got) EXPECT_TRUE(want.count(rel)) << "extra " << rel;
}

Node File(std::vector<uint8_t> bytes) { return Node{false, std::move(bytes)}; }
Node File(const std::string& text) { return Node{false, tt::Bytes(text)}; }
Node Folder() { return Node{true, {}}; }

// 135 bytes. Under "long/" the path grows to 140, too long for the 100-byte name field, so it has
// to be split into prefix "long/" plus 60 'd's and a 74-byte name.
const std::string kLongA = std::string(60, 'd') + "/" + std::string(70, 'e') + ".bin";
// A folder member whose path needs the prefix field, and a file in it.
const std::string kLongFolder = "long/" + std::string(99, 'g');
// Prefix (155 bytes) and name (100 bytes) both fill their fields.
const std::string kFullPath = std::string(55, 'a') + "/" + std::string(99, 'c') + "/" + std::string(100, 'b');

// Everything the publisher must handle, with chunking at 64 KiB from
// 100000 bytes on (see kChunkArgs).
Tree SampleTree() {
  // Holds 11 files and 9 folders (Data, Data/sub, Empty Folder, long, the folder of 60 'd's,
  // kLongFolder and the two prefix folders of kFullPath, with space).
  // GnuTarListsExtractsAndCompares expects exactly these counts in the summary.
  Tree t;
  t["Data"] = Folder();
  t["Data/big.bin"] = File(RandomBytes(300000, 1));  // 5 chunks, the last 37856 bytes
  // An empty file must be stored, yet it never gets a chunk list whatever the threshold.
  t["Data/empty.bin"] = File(std::vector<uint8_t>{});
  t["Data/small.bin"] = File(RandomBytes(99999, 2));  // just below the threshold
  t["Data/sub"] = Folder();
  t["Data/sub/deep.txt"] = File("deep\n");
  t["Empty Folder"] = Folder();
  t["a.txt"] = File("a\n");
  t["caf\xc3\xa9 \xe2\x98\x85.txt"] = File("utf-8\n");
  t["long"] = Folder();
  t["long/" + kLongA.substr(0, 60)] = Folder();
  t["long/" + kLongA] = File("long\n");
  t[kLongFolder] = Folder();
  t[kLongFolder + "/h.txt"] = File("h\n");
  t[kFullPath.substr(0, 55)] = Folder();
  // The first 155 bytes of kFullPath: 55 'a's, '/', 99 'c's. This is exactly the prefix field's
  // width.
  t[kFullPath.substr(0, 155)] = Folder();
  t[kFullPath] = File("full\n");
  // The quote and the tab must come out escaped in the JSON and raw in the tar name.
  t["q\"uote\ttab.txt"] = File("json escapes\n");
  t["with space"] = Folder();
  t["with space/x y.txt"] = File("space\n");
  return t;
}

const std::vector<std::string> kChunkArgs = {"--chunk-size", "65536", "--chunk-min", "100000"};

// Archive order: depth first, names in byte order, a folder before its
// content (folders end in '/').
std::vector<std::string> SampleOrder() {
  // The order can be traced in bytes. "Empty Folder/" comes before "a.txt" because 'E' (0x45) is
  // below 'a' (0x61). "a.txt" comes before the 55 'a's because '.' (0x2e) is below 'a'. ".index"
  // does not sort at all: it is the member appended after all the others.
  return {"Data/",
          "Data/big.bin",
          "Data/empty.bin",
          "Data/small.bin",
          "Data/sub/",
          "Data/sub/deep.txt",
          "Empty Folder/",
          "a.txt",
          kFullPath.substr(0, 55) + "/",
          kFullPath.substr(0, 155) + "/",
          kFullPath,
          "caf\xc3\xa9 \xe2\x98\x85.txt",
          "long/",
          "long/" + kLongA.substr(0, 60) + "/",
          "long/" + kLongA,
          kLongFolder + "/",
          kLongFolder + "/h.txt",
          "q\"uote\ttab.txt",
          "with space/",
          "with space/x y.txt",
          ".index"};
}

// ---------------------------------------------------------------------------
// Reading archives independently of the writer

uint32_t Crc(const uint8_t* data, size_t n) {
  // zlib's CRC-32 from a zero start, computed here independently of the writer's FileCrc so that
  // the two can be checked against each other.
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

uint64_t Octal(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Stops at the first byte that is not an octal digit, so the NUL or space ending a field ends
  // the number. "0000755\0" gives 493; a field starting with a space gives 0.
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

// A size or time field: octal, or base-256 after a 0x80 byte.
uint64_t NumberField(const uint8_t* p) {
  // A field not starting with exactly 0x80 is read as 12 octal bytes, for example "00000001000\0"
  // gives 512.
  if (p[0] != 0x80) return Octal(p, 12);
  uint64_t v = 0;
  // The 11 bytes after the marker are read big-endian. Only the low 64 bits survive the shifts,
  // and a value that fits in uint64 leaves bytes 1 to 3 zero.
  for (size_t i = 1; i < 12; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t BlankedSum(const uint8_t* h) {
  uint32_t sum = 0;
  // The ustar checksum is the unsigned sum of all 512 bytes with the 8 checksum bytes counted as
  // spaces (8 × 32 = 256). That makes it comparable with the octal value stored at 148.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum;
}

std::string HeaderPath(const uint8_t* h) {
  const auto field = [&](size_t off, size_t n) {
    const auto* p = reinterpret_cast<const char*>(h + off);
    // strnlen caps each field at its width, so a name that fills all 100 bytes with no NUL is
    // still read whole.
    return std::string(p, strnlen(p, n));
  };
  const std::string prefix = field(345, 155);
  const std::string name = field(0, 100);
  // With a prefix the stored path is prefix + '/' + name. kFullPath reads back from a 155-byte
  // prefix and a 100-byte name.
  return prefix.empty() ? name : prefix + "/" + name;
}

uint32_t BigEndian(const uint8_t* p) {
  // Four bytes, most significant first; used for the data CRC stored at header offset 508.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The installer's search: the last 10 MiB, backwards in 512-byte steps from
// the end, never at tail offset 0; the header's name and checksum must
// match and the data must lie inside the tail with the CRC of offset 508.
// The archive offset of the ".index" header found, or -1.
int64_t InstallerScan(const std::vector<uint8_t>& archive) {
  // The tail starts kInstallerTail bytes before the end, or at 0 when the whole archive is smaller
  // than that.
  const size_t start = archive.size() > kInstallerTail ? archive.size() - kInstallerTail : 0;
  const size_t n = archive.size() - start;
  const uint8_t* tail = archive.data() + start;
  // p walks from the last full block back to 512. p > 0 skips tail offset 0, and a tail shorter
  // than 512 bytes runs no step. For a 5120-byte archive, p takes 4608, 4096, ..., 512.
  for (int64_t p = static_cast<int64_t>(n) - 512; p > 0; p -= 512) {
    const uint8_t* h = tail + p;
    // The name field must hold exactly ".index" followed by a NUL; a longer name starting with
    // ".index" is skipped.
    if (strnlen(reinterpret_cast<const char*>(h), 100) != 6 || std::memcmp(h, ".index", 6) != 0) continue;
    if (Octal(h + 148, 8) != BlankedSum(h)) continue;
    const uint64_t size = NumberField(h + 124);
    // p is at most n − 512, so the subtraction cannot wrap. It is the number of bytes after the
    // header, and the data must fit in it.
    if (size > n - static_cast<uint64_t>(p) - 512) continue;
    const uint32_t stored = BigEndian(h + 508);
    // A stored CRC of 0 means that none was written. A non-zero CRC that does not match ends the
    // whole search with -1 instead of trying earlier blocks.
    if (stored != 0 && stored != Crc(h + 512, size)) return -1;
    // Converts the tail position back to an archive offset.
    return static_cast<int64_t>(start) + p;
  }
  return -1;
}

// One line of PythonMembers' output. type holds the typeflag character ('0' for a file, '5' for a
// folder), or 0 when Python printed an empty one.
struct TarEntry {
  std::string name;
  char type = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t offset_data = 0;
  int64_t mtime = 0;
  unsigned mode = 0;
};

// The members as Python's tarfile lists them.
std::vector<TarEntry> PythonMembers(const std::string& archive) {
  // Names are printed as hex, after surrogateescape restores any bytes that were not UTF-8. A name
  // with a tab, quote or space therefore stays one whitespace-free token, and each line can be
  // split with >>.
  static const char kScript[] = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'r:', encoding='utf-8') as t:
    for m in t.getmembers():
        print(m.name.encode('utf-8', 'surrogateescape').hex(), m.type.decode(), m.size,
              m.offset, m.offset_data, m.mtime, m.mode, sep='\t')
)";
  const Result r = RunPython(kScript, {archive});
  // A failing script (for example a tarfile error) shows up here as a non-zero status together
  // with Python's message.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<TarEntry> entries;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    TarEntry e;
    std::string hex, type;
    f >> hex >> type >> e.size >> e.offset >> e.offset_data >> e.mtime >> e.mode;
    e.name = Unhex(hex);
    // Guards against an empty typeflag token so that type[0] is never read from an empty string.
    e.type = type.empty() ? 0 : type[0];
    entries.push_back(e);
  }
  return entries;
}

// checksum is 64 bits wide so that a value over 32 bits would come through unchanged and fail the
// comparison with Crc().
struct JsonEntry {
  std::string path;
  uint64_t size = 0, write_time = 0, offset = 0, checksum = 0;
  int64_t chunk_size = -1;  // -1: absent
  std::vector<uint64_t> chunks;
  // Separate from chunks.empty(): a record can carry a chunk list that is present but empty.
  bool has_chunks = false;
};

// The manifest as Python's json module reads it from the ".index" member
// that tarfile extracts; every number must be a JSON integer and no other
// keys may appear.
std::vector<JsonEntry> PythonManifest(const std::string& archive) {
  // Any failed assert makes Python exit non-zero, which PythonManifest reports. Chunk lists are
  // printed with a leading 'c' so that an empty list still gives a token ("c"); a bare empty field
  // would be lost when the line is read with >>. "-" marks a record with no list.
  static const char kScript[] = R"(
import sys, tarfile, json
with tarfile.open(sys.argv[1], 'r:', encoding='utf-8') as t:
    data = t.extractfile('.index').read()
root = json.loads(data.decode('utf-8'))
assert isinstance(root, list), 'root is not an array'
allowed = {'filePath', 'fileSize', 'writeTime', 'offset', 'checksum', 'chunkSize', 'chunkChecksum'}
for e in root:
    assert set(e) <= allowed, sorted(e)
    assert type(e['filePath']) is str
    for k in ('fileSize', 'writeTime', 'offset', 'checksum'):
        assert type(e[k]) is int and e[k] >= 0, (k, e[k])
    chunks = e.get('chunkChecksum')
    assert ('chunkSize' in e) == (chunks is not None)
    if chunks is not None:
        assert type(e['chunkSize']) is int and all(type(c) is int for c in chunks)
    print(e['filePath'].encode('utf-8').hex(), e['fileSize'], e['writeTime'], e['offset'], e['checksum'],
          e.get('chunkSize', -1), 'c' + ','.join(map(str, chunks)) if chunks is not None else '-', sep='\t')
)";
  const Result r = RunPython(kScript, {archive});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<JsonEntry> entries;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    JsonEntry e;
    std::string hex, chunks;
    // chunk_size is signed, so the -1 printed for a missing key reads back as -1.
    f >> hex >> e.size >> e.write_time >> e.offset >> e.checksum >> e.chunk_size >> chunks;
    e.path = Unhex(hex);
    if (chunks != "-") {
      e.has_chunks = true;
      // substr(1) drops the 'c' marker, and the commas separate the CRCs.
      std::istringstream c(chunks.substr(1));
      std::string v;
      while (std::getline(c, v, ',')) e.chunks.push_back(std::stoull(v));
    }
    entries.push_back(e);
  }
  return entries;
}

// Manifest paths use '\'; this turns them back into the '/' form that ReadTree keys use.
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Checks every manifest record against the client folder and the archive's
// bytes: sizes, times, offsets, CRCs and chunk CRCs.
void CheckManifest(const std::string& dir, const std::string& archive_path, uint32_t chunk_size,
                   uint64_t chunk_min) {
  const std::vector<uint8_t> archive = tt::ReadFile(archive_path);
  const std::vector<JsonEntry> manifest = PythonManifest(archive_path);
  std::vector<std::string> files;
  // Only files get records. ReadTree's map order makes this list sorted, ready for the final
  // comparison.
  for (const auto& [rel, node] : ReadTree(dir)) {
    if (!node.folder) files.push_back(rel);
  }
  ASSERT_EQ(manifest.size(), files.size());
  // Offsets must rise strictly from one record to the next, so a record whose offset repeats or
  // goes back fails.
  uint64_t last_offset = 0;
  std::vector<std::string> listed;
  for (const JsonEntry& e : manifest) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.path.find('/'), std::string::npos) << "separators are '\\'";
    const std::string rel = Slashes(e.path);
    listed.push_back(rel);
    const std::vector<uint8_t> bytes = tt::ReadFile(dir + "/" + rel);
    EXPECT_EQ(e.size, bytes.size());
    EXPECT_EQ(static_cast<int64_t>(e.write_time), Mtime(dir + "/" + rel));
    EXPECT_EQ(e.checksum, Crc(bytes.data(), bytes.size()));
    // The offset is the file's own header, followed by its bytes.
    if (listed.size() > 1) {
      EXPECT_GT(e.offset, last_offset) << "archive order";
    }
    last_offset = e.offset;
    // A record's offset must fall on a 512-byte block boundary, where a header starts.
    ASSERT_EQ(e.offset % 512, 0u);
    // Checked with ASSERT before h and the data comparison below index into the archive vector.
    ASSERT_LE(e.offset + 512 + bytes.size(), archive.size());
    const uint8_t* h = archive.data() + e.offset;
    EXPECT_EQ(HeaderPath(h), rel);
    // Typeflag '0': every record points at a regular file's header, never at a folder's.
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(NumberField(h + 124), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), archive.begin() + static_cast<ptrdiff_t>(e.offset) + 512));
    // Chunks for large files only, one CRC per chunk, the last one short.
    if (!bytes.empty() && bytes.size() >= chunk_min) {
      ASSERT_TRUE(e.has_chunks);
      EXPECT_EQ(e.chunk_size, chunk_size);
      // Ceiling division. 300000 bytes in 65536-byte chunks gives (300000 + 65535) / 65536 = 5,
      // the last chunk being 300000 − 4 × 65536 = 37856 bytes.
      const size_t count = (bytes.size() + chunk_size - 1) / chunk_size;
      ASSERT_EQ(e.chunks.size(), count);
      for (size_t i = 0; i < count; ++i) {
        const size_t first = i * chunk_size;
        const size_t len = std::min<size_t>(chunk_size, bytes.size() - first);
        EXPECT_EQ(e.chunks[i], Crc(bytes.data() + first, len)) << "chunk " << i;
      }
    } else {
      EXPECT_FALSE(e.has_chunks);
      EXPECT_EQ(e.chunk_size, -1);
    }
  }
  // Sorting puts the manifest's paths in ReadTree's order, so a missing, duplicate or extra path
  // shows as a mismatch.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files) << "every file exactly once";
}

// The ".index" member: last, with the right data CRC, followed by exactly
// two zero blocks, and found by the installer's scan. Its offset.
uint64_t CheckIndexMember(const std::string& archive_path) {
  const std::vector<uint8_t> archive = tt::ReadFile(archive_path);
  // A tar archive made of whole 512-byte blocks has a size that is a multiple of 512.
  EXPECT_EQ(archive.size() % 512, 0u);
  const std::vector<TarEntry> members = PythonMembers(archive_path);
  if (members.empty()) {
    ADD_FAILURE() << "no members";
    return 0;
  }
  const TarEntry& index = members.back();
  EXPECT_EQ(index.name, ".index");
  EXPECT_EQ(index.type, '0');
  // The data is padded to a whole block and then followed by 1024 zero bytes. For a 1000-byte
  // index that is 1000 + 24 + 1024 bytes after offset_data.
  EXPECT_EQ(index.offset_data + index.size + (512 - index.size % 512) % 512 + 1024, archive.size())
      << "two zero blocks end the archive, nothing more";
  EXPECT_TRUE(std::all_of(archive.end() - 1024, archive.end(), [](uint8_t b) { return b == 0; }));
  const uint8_t* h = archive.data() + index.offset;
  EXPECT_EQ(BigEndian(h + 508), Crc(h + 512, index.size)) << "data CRC at 508";
  // A zero CRC would count as "no CRC" in InstallerScan, so it would not be checked at all.
  EXPECT_NE(BigEndian(h + 508), 0u);
  // The CRC at 508 lies inside the summed header bytes, so the checksum must be computed after the
  // CRC has been written.
  EXPECT_EQ(Octal(h + 148, 8), BlankedSum(h)) << "the checksum covers the data CRC";
  // The scan must stop exactly at this member's header and at no earlier-found block.
  EXPECT_EQ(InstallerScan(archive), static_cast<int64_t>(index.offset));
  return index.offset;
}

// Looks only at the folder's own entries, not below it, for names starting ".tessaril-publish.".
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tessaril-publish.")) temps.push_back(e.path().string());
  }
  return temps;
}

// ---------------------------------------------------------------------------
// Header fields (the writer library)

// Size and time fields: 11 octal digits while they fit, base-256 from 8 GiB
// on; checked byte for byte and read back.
TEST(TarHeaderTest, NumberFieldsOctalThenBase256) {
  struct Case {
    uint64_t value;
    const char* octal;  // nullptr: base-256
  } cases[] = {
      {0, "00000000000"},
      {1, "00000000001"},
      {512, "00000001000"},
      {kTarOctalLimit - 1, "77777777777"},
      {kTarOctalLimit, nullptr},
      {(uint64_t{1} << 40) + 5, nullptr},
      {UINT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TarMember m;
    m.path = "f";
    m.size = c.value;
    m.mtime = c.value;
    TarHeader h;
    std::string error;
    ASSERT_TRUE(MakeTarHeader(m, &h, &error)) << error;
    // 124 is the size field and 136 the time field; both are given the same value.
    for (const size_t off : {size_t{124}, size_t{136}}) {
      if (c.octal != nullptr) {
        // Eleven digits plus a NUL fill the 12-byte field.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[off]), 12), std::string(c.octal) + '\0');
      } else {
        // The 0x80 marker, then 11 bytes. A 64-bit value needs only the last 8 of them, so bytes 1
        // to 3 must be zero.
        EXPECT_EQ(h[off], 0x80);
        EXPECT_EQ(h[off + 1], 0);
        EXPECT_EQ(h[off + 2], 0);
        EXPECT_EQ(h[off + 3], 0);
      }
      EXPECT_EQ(NumberField(&h[off]), c.value);
    }
    // The header checksum must hold for every case, octal or base-256.
    EXPECT_EQ(Octal(&h[148], 8), BlankedSum(h.data()));
  }
}

// A member of 8 GiB + 3 bytes in a sparse archive: GNU tar and Python read
// the base-256 size, without 8 GiB being written.
TEST(TarHeaderTest, Base256SizeReadByTarAndPython) {
  TempDir dir;
  const uint64_t size = kTarOctalLimit + 3;
  TarMember m;
  m.path = "huge.bin";
  m.size = size;
  m.mtime = kBaseTime;
  TarHeader h;
  std::string error;
  ASSERT_TRUE(MakeTarHeader(m, &h, &error)) << error;
  const std::string path = dir / "huge.tar";
  // Only the header is written; truncate below extends the file as a hole of zeros.
  tt::WriteFile(path, std::vector<uint8_t>(h.begin(), h.end()));
  // Data, padding and the two zero blocks as a hole.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(512 + size + TarPadding(size) + 1024)), 0);

  const std::vector<TarEntry> members = PythonMembers(path);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "huge.bin");
  EXPECT_EQ(members[0].size, size);
  // Data right after the header means that no extended header was added for the large size.
  EXPECT_EQ(members[0].offset_data, 512u);

  const Result listed = RunProgram({"tar", "-tvf", path});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The verbose listing prints the size as a decimal number between spaces.
  EXPECT_NE(listed.out.find(" " + std::to_string(size) + " "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("huge.bin"), std::string::npos) << listed.out;
}

TEST(TarHeaderTest, FieldsOfAFileAFolderAndTheIndex) {
  TempDir dir;
  TarMember file;
  file.path = "dir/file.bin";
  file.mode = 0100755;  // type bits are not part of the mode field
  file.size = 10;
  file.mtime = kBaseTime;
  TarMember folder;
  folder.path = "dir/";
  folder.type = kTarFolder;
  folder.mode = 0750;
  TarMember index;
  index.path = ".index";
  index.size = 2;
  index.data_crc = 0x12345678;
  TarHeader hf, hd, hi;
  std::string error;
  ASSERT_TRUE(MakeTarHeader(file, &hf, &error)) << error;
  ASSERT_TRUE(MakeTarHeader(folder, &hd, &error)) << error;
  ASSERT_TRUE(MakeTarHeader(index, &hi, &error)) << error;

  auto text = [](const TarHeader& h, size_t off, size_t n) { return std::string(reinterpret_cast<const char*>(&h[off]), n); };
  EXPECT_EQ(text(hf, 0, 13), "dir/file.bin" + std::string(1, '\0'));
  // Seven octal digits and a NUL: only the permission bits of 0100755 remain.
  EXPECT_EQ(text(hf, 100, 8), std::string("0000755\0", 8));
  // Owner and group ids are both zero.
  EXPECT_EQ(text(hf, 108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(hf[156], '0');
  // The ustar magic "ustar\0" followed by the version "00".
  EXPECT_EQ(text(hf, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(text(hf, 265, 64), std::string(64, '\0')) << "uname and gname empty";
  // The checksum field ends with a NUL and then a space after its six digits.
  EXPECT_EQ(hf[148 + 6], 0);
  EXPECT_EQ(hf[148 + 7], ' ');
  EXPECT_EQ(BigEndian(&hf[508]), 0u) << "no data CRC on ordinary members";
  EXPECT_EQ(hd[156], '5');
  EXPECT_EQ(text(hd, 100, 8), std::string("0000750\0", 8));
  // Only the index member carries the CRC it was given.
  EXPECT_EQ(BigEndian(&hi[508]), 0x12345678u);
  for (const TarHeader* h : {&hf, &hd, &hi}) EXPECT_EQ(Octal(&(*h)[148], 8), BlankedSum(h->data()));

  // GNU tar reads them in one archive and checks the checksums.
  std::vector<uint8_t> bytes;
  // Appends the header, then size zero bytes rounded up to a whole block by TarPadding.
  const auto add = [&](const TarHeader& h, size_t size) {
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.resize(bytes.size() + size + TarPadding(size));
  };
  add(hd, 0);
  add(hf, 10);
  add(hi, 2);
  // Two zero blocks end the archive.
  bytes.resize(bytes.size() + 1024);
  tt::WriteFile(dir / "t.tar", bytes);
  const Result listed = RunProgram({"tar", "-tvf", dir / "t.tar"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // tar -tv prints the stored mode bits: 0750 as drwxr-x--- for the folder and 0755 as -rwxr-xr-x
  // for the file.
  EXPECT_NE(listed.out.find("drwxr-x---"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("-rwxr-xr-x"), std::string::npos) << listed.out;
}

// Paths of 100 bytes or less keep no prefix; longer ones split at the last '/' that leaves a
// non-empty name. Traced from the cases: "p/q/" + 98 'r' + "/s" splits at its last slash (a
// 102-byte prefix and the name "s") even though "p/q" would also fit. 156 'a's before the slash
// exceed the prefix's 155 bytes. "x/" + 160 'a's fails both ways, since prefix "x" leaves a
// 211-byte name.
TEST(TarHeaderTest, PathSplitAtASlash) {
  const std::string a155(155, 'a'), b100(100, 'b');
  struct Case {
    std::string path;
    bool fits;
    std::string prefix;  // when it fits
  } cases[] = {
      {std::string(100, 'x'), true, ""},
      {std::string(101, 'x'), false, ""},
      {"a/" + std::string(99, 'b'), true, "a"},
      {"a/" + b100, true, "a"},
      {"a/" + std::string(101, 'b'), false, ""},
      {a155 + "/" + b100, true, a155},
      {std::string(156, 'a') + "/b", false, ""},
      {"x/" + std::string(150, 'a') + "/" + std::string(50, 'b'), true, "x/" + std::string(150, 'a')},
      {"x/" + std::string(160, 'a') + "/" + std::string(50, 'b'), false, ""},
      {"p/q/" + std::string(98, 'r') + "/s", true, "p/q/" + std::string(98, 'r')},
      {"/" + b100, false, ""},                       // an empty prefix would make an absolute path
      {std::string(101, 'x') + "/", false, ""},      // the name part must not be empty
      {"d/" + std::string(99, 'c') + "/", true, "d"},  // a folder's trailing '/' stays in the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    std::string_view prefix, name;
    // Whether the path fits must agree with the case table, and only paths that fit are examined
    // further.
    ASSERT_EQ(SplitTarPath(c.path, &prefix, &name), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_LE(prefix.size(), kTarPrefixField);
    EXPECT_LE(name.size(), kTarNameField);
    EXPECT_FALSE(name.empty());
    // Joining the parts again must give back the exact original path.
    EXPECT_EQ(prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name), c.path);

    TarMember m;
    m.path = c.path;
    TarHeader h;
    std::string error;
    ASSERT_TRUE(MakeTarHeader(m, &h, &error)) << error;
    // A header built from the path must read back as the same path.
    EXPECT_EQ(HeaderPath(h.data()), c.path);
  }
}

TEST(TarHeaderTest, FolderPathsAndRefusals) {
  TarHeader h;
  std::string error;
  // A folder whose name fills the field keeps its type but loses the '/'.
  TarMember folder;
  // 101 bytes, which fit the name field only once the '/' is dropped. The '5' typeflag then still
  // marks the member as a folder.
  folder.path = std::string(100, 'c') + "/";
  folder.type = kTarFolder;
  ASSERT_TRUE(MakeTarHeader(folder, &h, &error)) << error;
  EXPECT_EQ(HeaderPath(h.data()), std::string(100, 'c'));
  EXPECT_EQ(h[156], '5');
  // A file gets no such leeway.
  TarMember file;
  file.path = std::string(101, 'c');
  EXPECT_FALSE(MakeTarHeader(file, &h, &error));
  EXPECT_NE(error.find("does not fit a ustar header"), std::string::npos) << error;
  // An empty path is refused as well.
  file.path = "";
  EXPECT_FALSE(MakeTarHeader(file, &h, &error));
}

// ---------------------------------------------------------------------------
// Manifest text and CRCs (the writer library)

TEST(ManifestWriterTest, JsonStringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.txt", R"("plain.txt")"},
      {"Data\\a b.bin", R"("Data\\a b.bin")"},
      {"q\"q", R"("q\"q")"},
      {std::string("\x01\t\n\x1f", 4), R"("\u0001\u0009\u000a\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x98\x85 \xf0\x9f\x8e\xae", "\"caf\xc3\xa9 \xe2\x98\x85 \xf0\x9f\x8e\xae\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    // Starting from "x" checks that the function appends to its output and does not replace it.
    std::string out = "x";
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, "x" + c.out) << Hex(c.in);
  }
}

TEST(ManifestWriterTest, Utf8Validation) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x98\x85", true},
      {"\xf0\x9f\x8e\xae", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xee\x80\x80", true},       // U+E000
      {"\xff", false},
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // cut short
      {"\xe2\x98", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"a\xc3(", false},            // bad continuation
  };
  // Each failure prints the input as hex, since the invalid strings cannot be shown as text.
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.s), c.valid) << Hex(c.s);
}

TEST(ManifestWriterTest, JsonLayout) {
  ManifestRecord small;
  small.path = "Data/a.txt";
  small.size = 3;
  small.write_time = 1500000000;
  small.offset = 512;
  small.checksum = 4294967295u;
  ManifestRecord large;
  large.path = "b.bin";
  large.size = 10;
  large.write_time = 0;
  large.offset = 18446744073709551615u;
  large.checksum = 0;
  large.chunk_size = 4;
  large.chunk_checksums = {1, 2, 3};
  // '/' in a path is written as '\'. There is one record per line, with a comma after every record
  // but the last. The chunk keys appear only when chunk_size is set, and 2^64 − 1 is printed in
  // full.
  EXPECT_EQ(ManifestJson({small, large}),
            "[\n"
            R"({"filePath":"Data\\a.txt","fileSize":3,"writeTime":1500000000,"offset":512,"checksum":4294967295},)"
            "\n"
            R"({"filePath":"b.bin","fileSize":10,"writeTime":0,"offset":18446744073709551615,"checksum":0,)"
            R"("chunkSize":4,"chunkChecksum":[1,2,3]})"
            "\n]\n");
  // No records still gives the brackets, each on its own line.
  EXPECT_EQ(ManifestJson({}), "[\n]\n");
}

// The file CRC and the chunk CRCs are the same whatever pieces the bytes
// come in.
TEST(ManifestWriterTest, FileCrcInAnyPieces) {
  // The expected chunk CRCs are computed here with plain zlib. 10000 bytes in 3333-byte chunks
  // give 3333, 3333, 3333 and 1; a chunk size of 20000 gives one chunk; size 0 gives none.
  const std::vector<uint8_t> data = RandomBytes(10000, 7);
  struct Case {
    size_t size;
    uint32_t chunk;
  } cases[] = {{10000, 1000}, {9999, 1000}, {10000, 3333}, {1, 1000}, {0, 1000}, {10000, 10000},
               {10000, 20000}, {10000, 1}, {10000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << "/" << c.chunk);
    std::vector<uint32_t> want;
    // A chunk size of 0 leaves want empty: no chunk CRCs at all.
    for (size_t first = 0; c.chunk != 0 && first < c.size; first += c.chunk) {
      want.push_back(Crc(data.data() + first, std::min<size_t>(c.chunk, c.size - first)));
    }
    // The pieces of 1, 7, 999 and 4096 bytes cross chunk boundaries at different points, while
    // 1000 and 10000 line up with them.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{999}, size_t{1000}, size_t{4096}, size_t{10000}}) {
      FileCrc crc(c.chunk);
      for (size_t at = 0; at < c.size; at += piece) crc.Update(data.data() + at, std::min(piece, c.size - at));
      // The whole-file CRC must not depend on how the bytes were fed in.
      EXPECT_EQ(crc.crc(), Crc(data.data(), c.size)) << piece;
      EXPECT_EQ(crc.TakeChunkCrcs(), want) << piece;
    }
  }
}

TEST(ManifestWriterTest, ArchiveUrls) {
  EXPECT_EQ(ArchiveUrlProblem("https://cdn.example.test/client/full.tar"), "");
  EXPECT_EQ(ArchiveUrlProblem("http://h/" + std::string(118, 'x')), "");  // 127 bytes
  EXPECT_NE(ArchiveUrlProblem("http://h/" + std::string(119, 'x')), "");
  // Refused: empty, a space at either end, CR or LF inside, a start with "//" (refused on the
  // command line as a comment), and bytes that are not UTF-8.
  for (const std::string bad : {"", " http://h/a.tar", "http://h/a.tar ", "http://h/a\r.tar", "http://h/\n",
                                "//h/a.tar", "http://h/\xff.tar"}) {
    EXPECT_NE(ArchiveUrlProblem(bad), "") << bad;
  }
}

// ---------------------------------------------------------------------------
// The program: archives that the standard readers take

TEST(PublishTest, GnuTarListsExtractsAndCompares) {
  TempDir dir;
  const std::string client = dir / "client";
  WriteTree(client, SampleTree());
  const Result r = RunTool({client, "-o", dir / "client.tar", "--chunk-size", "65536", "--chunk-min", "100000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a terminal, so there is no progress bar; the summary goes to stdout.
  EXPECT_EQ(r.err, "") << "nothing on stderr off a terminal";
  EXPECT_NE(r.out.find("11 files in 9 folders"), std::string::npos) << r.out;

  // Names in archive order, as GNU tar reads them.
  const Result names = RunProgram({"tar", "--quoting-style=literal", "-tf", dir / "client.tar"});
  ASSERT_EQ(names.status, 0) << names.err;
  std::string expected;
  for (const std::string& n : SampleOrder()) expected += n + "\n";
  EXPECT_EQ(names.out, expected);
  // The verbose listing must produce no warnings on stderr.
  const Result verbose = RunProgram({"tar", "-tvf", dir / "client.tar"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.err, "");

  // Extracted, the tree is the client folder again: contents, empty file
  // and empty folder, times.
  const std::string out = dir / "x";
  fs::create_directories(out);
  const Result extracted = RunProgram({"tar", "-xf", dir / "client.tar", "-C", out});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The extracted ".index" must hold data, and it is removed because the client folder has no such
  // file.
  EXPECT_EQ(tt::ReadFile(out + "/.index").empty(), false);
  fs::remove(out + "/.index");
  // diff -r compares the two trees' structure and file contents; ExpectSameTree then adds file
  // times and the empty folder.
  const Result diff = RunProgram({"diff", "-r", client, out});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  ExpectSameTree(client, out);

  // GNU tar's own comparison with the folder: contents, sizes, modes, times
  // (owner differences aside: members are stored as 0/0).
  const Result compared = RunProgram({"tar", "--compare", "-f", dir / "client.tar", "-C", client, "--exclude=.index"});
  std::istringstream lines(compared.out + compared.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Uid differs") == std::string::npos && line.find("Gid differs") == std::string::npos) {
      ADD_FAILURE() << line;
    }
  }
}

TEST(PublishTest, PythonTarfileListsAndExtracts) {
  TempDir dir;
  const std::string client = dir / "client";
  const Tree tree = SampleTree();
  WriteTree(client, tree);
  ASSERT_EQ(RunTool({client, "-o", dir / "client.tar", "--chunk-size", "65536", "--chunk-min", "100000"}).status, 0);

  const std::vector<TarEntry> members = PythonMembers(dir / "client.tar");
  std::vector<std::string> order;
  // tarfile gives folder names without a trailing '/'; it is added back for the comparison with
  // SampleOrder.
  for (const TarEntry& m : members) order.push_back(m.type == '5' ? m.name + "/" : m.name);
  EXPECT_EQ(order, SampleOrder());
  for (const TarEntry& m : members) {
    if (m.name == ".index") continue;
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.offset % 512, 0u);
    // Data directly after the header means that no pax or GNU long-name header stands in front,
    // even for the long paths.
    EXPECT_EQ(m.offset_data, m.offset + 512) << "no extended headers in front";
    EXPECT_EQ(m.mtime, Mtime(client + "/" + m.name));
    struct stat st;
    ASSERT_EQ(::lstat((client + "/" + m.name).c_str(), &st), 0);
    // Only the permission bits, the part the header's mode field stores.
    EXPECT_EQ(m.mode, st.st_mode & 07777);
  }

  // The "tar" filter is passed only when this Python's tarfile has extraction filters; older
  // versions take no filter argument.
  static const char kExtract[] = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'r:', encoding='utf-8') as t:
    t.extractall(sys.argv[2], **({'filter': 'tar'} if hasattr(tarfile, 'tar_filter') else {}))
)";
  const std::string out = dir / "y";
  const Result extracted = RunPython(kExtract, {dir / "client.tar", out});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  fs::remove(out + "/.index");
  ExpectSameTree(client, out);
}

// ---------------------------------------------------------------------------
// The manifest

TEST(PublishTest, ManifestDescribesEveryFile) {
  TempDir dir;
  const std::string client = dir / "client";
  WriteTree(client, SampleTree());
  ASSERT_EQ(RunTool({client, "-o", dir / "client.tar", "--chunk-size", "65536", "--chunk-min", "100000"}).status, 0);
  CheckIndexMember(dir / "client.tar");
  CheckManifest(client, dir / "client.tar", 65536, 100000);
  // Manifest order is archive order, paths with '\'.
  std::vector<std::string> paths;
  for (const JsonEntry& e : PythonManifest(dir / "client.tar")) paths.push_back(e.path);
  std::vector<std::string> expected;
  // Expected manifest order: SampleOrder without the folders and ".index", with '/' turned into
  // '\'.
  for (std::string n : SampleOrder()) {
    if (n.back() == '/' || n == ".index") continue;
    std::replace(n.begin(), n.end(), '/', '\\');
    expected.push_back(n);
  }
  EXPECT_EQ(paths, expected);
}

// Chunk lists start exactly at the threshold; the last chunk is short
// unless the size is a multiple; empty files never get one.
TEST(PublishTest, ChunkThresholdAndCounts) {
  // Traced from the cases. With chunks of 1000 from 1000 bytes on: 999 bytes get no list, 1000 get
  // one chunk, 1001 get two (the second 1 byte), 2500 get three, 3000 get three full ones. With
  // chunks of 7 from 10 bytes on: 9 bytes get none, 10 get two (7 + 3), 22 get four (7, 7, 7, 1).
  struct Case {
    uint32_t chunk_size;
    uint64_t chunk_min;
    std::vector<size_t> sizes;
  } cases[] = {
      {1000, 1000, {0, 1, 999, 1000, 1001, 2500, 3000}},
      {1000, 0, {0, 1, 1000, 1999}},
      {65536, 1, {1, 65535, 65536, 65537}},
      {7, 10, {9, 10, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chunk_size << "/" << c.chunk_min);
    TempDir dir;
    Tree tree;
    uint32_t seed = 1;
    // A different seed for each file gives each one distinct contents and CRCs. Names are "f" plus
    // the size.
    for (const size_t size : c.sizes) tree["f" + std::to_string(size)] = File(RandomBytes(size, seed++));
    WriteTree(dir / "c", tree);
    const Result r = RunTool({dir / "c", "-o", dir / "c.tar", "--chunk-size", std::to_string(c.chunk_size),
                              "--chunk-min", std::to_string(c.chunk_min)});
    ASSERT_EQ(r.status, 0) << r.err;
    CheckIndexMember(dir / "c.tar");
    CheckManifest(dir / "c", dir / "c.tar", c.chunk_size, c.chunk_min);
  }
}

// Without options: 4 MiB chunks from 16 MiB on.
TEST(PublishTest, DefaultChunking) {
  TempDir dir;
  Tree tree;
  // Exactly 16 MiB reaches the threshold: four 4 MiB chunks. One byte less gets no list. 17 MiB +
  // 3 gets five, the last 1 MiB + 3 bytes.
  tree["at.bin"] = File(RandomBytes(16u << 20, 1, true));
  tree["below.bin"] = File(RandomBytes((16u << 20) - 1, 2, true));
  tree["odd.bin"] = File(RandomBytes((17u << 20) + 3, 3, true));
  WriteTree(dir / "c", tree);
  ASSERT_EQ(RunTool({dir / "c", "-o", dir / "c.tar"}).status, 0);
  CheckManifest(dir / "c", dir / "c.tar", 4u << 20, 16u << 20);
  const std::vector<JsonEntry> manifest = PythonManifest(dir / "c.tar");
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0].chunks.size(), 4u);
  EXPECT_FALSE(manifest[1].has_chunks);
  EXPECT_EQ(manifest[2].chunks.size(), 5u);
}

// In an archive over 10 MiB the installer sees only the tail; the ".index"
// right before the end is found there.
TEST(PublishTest, IndexFoundInTheTailOfALargeArchive) {
  TempDir dir;
  Tree tree;
  // Over 11 MiB of data puts the archive's start outside the 10 MiB tail, so the scan must succeed
  // from the tail alone.
  tree["a.bin"] = File(RandomBytes((11u << 20) + 77, 4, true));
  tree["b.txt"] = File("b\n");
  WriteTree(dir / "c", tree);
  ASSERT_EQ(RunTool({dir / "c", "-o", dir / "c.tar"}).status, 0);
  const uint64_t index_offset = CheckIndexMember(dir / "c.tar");
  // The index follows a.bin's data, so it lies beyond a.bin's 11 MiB.
  EXPECT_GT(index_offset, 11u << 20);
}

// The same folder gives the same archive, and the ".index" member takes the
// newest file's time, not the clock's.
TEST(PublishTest, Reproducible) {
  TempDir dir;
  WriteTree(dir / "c", SampleTree());
  ASSERT_EQ(RunTool({dir / "c", "-o", dir / "1.tar"}).status, 0);
  ::sleep(1);
  // The second run starts at least a second later. Identical bytes therefore show that no header
  // field takes the current time.
  ASSERT_EQ(RunTool({dir / "c", "-o", dir / "2.tar"}).status, 0);
  EXPECT_TRUE(tt::ReadFile(dir / "1.tar") == tt::ReadFile(dir / "2.tar"));
  int64_t newest = 0;
  for (const auto& [rel, node] : ReadTree(dir / "c")) {
    // Only files count toward the newest time; folders are skipped.
    if (!node.folder) newest = std::max(newest, Mtime(dir / "c/" + rel));
  }
  const std::vector<TarEntry> members = PythonMembers(dir / "1.tar");
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back().mtime, newest);
}

// ---------------------------------------------------------------------------
// List file, output placement

TEST(PublishTest, ListFile) {
  TempDir dir;
  WriteTree(dir / "c", {{"a.txt", File("a")}});
  tt::WriteFile(dir / "full.lst", tt::Bytes("old line\n"));
  const std::string url = "https://cdn.example.test/client/full.tar";
  const Result r = RunTool({dir / "c", "-o", dir / "full.tar", "--list", dir / "full.lst", "--url", url});
  ASSERT_EQ(r.status, 0) << r.err;
  // The earlier content is replaced, not appended to: the file ends up holding only the URL and a
  // newline.
  EXPECT_EQ(tt::Text(tt::ReadFile(dir / "full.lst")), url + "\n");
  EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// An archive or list file inside the client folder is not published, nor
// is a leftover from an earlier run.
TEST(PublishTest, OutputInsideTheFolderIsNotPublished) {
  TempDir dir;
  const std::string client = dir / "c";
  WriteTree(client, {{"a.txt", File("a")}, {"sub/b.txt", File("b")}});
  // The second run finds the first run's archive and list file inside the client folder, and they
  // still must not appear in the manifest.
  for (int run = 0; run < 2; ++run) {
    const Result r = RunTool({client, "-o", client + "/full.tar", "--list", client + "/full.lst", "--url", "http://h/full.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> paths;
  for (const JsonEntry& e : PythonManifest(client + "/full.tar")) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub\\b.txt"}));
}

// ---------------------------------------------------------------------------
// Failures

TEST(PublishTest, RefusedCommandLines) {
  TempDir dir;
  WriteTree(dir / "c", {{"a.txt", File("a")}});
  const std::string c = dir / "c", o = dir / "o.tar";
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  } cases[] = {
      {{c}, "no archive given"},
      {{"-o", o}, "no client folder"},
      {{c, c, "-o", o}, "more than one client folder"},
      {{c, "-o"}, "-o needs a value"},
      {{c, "-o", o, "-o", o}, "-o given twice"},
      {{c, "-o", o, "--bogus"}, "unknown option --bogus"},
      {{c, "-o", o, "--chunk-size", "0"}, "--chunk-size"},
      {{c, "-o", o, "--chunk-size", "4G"}, "--chunk-size"},
      {{c, "-o", o, "--chunk-size", "4X"}, "--chunk-size"},
      {{c, "-o", o, "--chunk-size", "-1"}, "--chunk-size"},
      {{c, "-o", o, "--chunk-min", "lots"}, "--chunk-min"},
      {{c, "-o", o, "--chunk-min", "99999999999999999999"}, "--chunk-min"},
      {{c, "-o", o, "--list", dir / "l"}, "--list needs --url"},
      {{c, "-o", o, "--url", "http://h/o.tar"}, "--url needs --list"},
      {{c, "-o", o, "--list", dir / "l", "--url", "//h/o.tar"}, "comment"},
      {{c, "-o", o, "--list", dir / "l", "--url", "http://h/" + std::string(200, 'x')}, "longer than 127 bytes"},
      {{c, "-o", o, "--list", o, "--url", "http://h/o.tar"}, "one file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fragment);
    ExpectFailure(RunTool(k.args), k.fragment);
    // A refused command line leaves neither an archive nor a list file behind.
    EXPECT_FALSE(fs::exists(o));
    EXPECT_FALSE(fs::exists(dir / "l"));
  }
  // Sizes with suffixes are taken.
  const Result r = RunTool({c, "-o", o, "--chunk-size", "1k", "--chunk-min", "2M"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Folders that cannot be published: each refused before anything is
// written, with the offending path named.
TEST(PublishTest, RefusedFolders) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> make;
    std::string fragment;
  } cases[] = {
      {"symbolic link", [](const std::string& root) { fs::create_symlink("a.txt", root + "/link"); },
       "link: symbolic links are not published"},
      {"fifo", [](const std::string& root) { ::mkfifo((root + "/pipe").c_str(), 0644); },
       "pipe: neither a folder nor a regular file"},
      {"not UTF-8", [](const std::string& root) { tt::WriteFile(root + "/sub/bad\xff.txt", tt::Bytes("x")); },
       "not valid UTF-8"},
      {"backslash", [](const std::string& root) { tt::WriteFile(root + "/sub/a\\b.txt", tt::Bytes("x")); },
       "holds '\\'"},
      {"component over 100 bytes",
       [](const std::string& root) { tt::WriteFile(root + "/sub/" + std::string(101, 'n'), tt::Bytes("x")); },
       "does not fit a ustar header"},
      {"no fitting split",
       [](const std::string& root) {
         // No split fits: after the 'p's the prefix is 100 bytes but the name is 151; after the
         // 'q's the prefix is 161 bytes, over 155.
         const std::string deep = root + "/" + std::string(100, 'p') + "/" + std::string(60, 'q');
         fs::create_directories(deep);
         tt::WriteFile(deep + "/" + std::string(90, 'r'), tt::Bytes("x"));
       },
       "does not fit a ustar header"},
      {"drive", [](const std::string& root) { tt::WriteFile(root + "/c:x.txt", tt::Bytes("x")); },
       "c:x.txt: the installer takes a path starting with \"c:\" for a drive"},
      {"manifest name", [](const std::string& root) { tt::WriteFile(root + "/.index", tt::Bytes("[]")); },
       "\".index\" at the top"},
      {"case clash", [](const std::string& root) { tt::WriteFile(root + "/sub/A.TXT", tt::Bytes("x")); },
       "only in letter case"},
      {"case clash of file and folder",
       [](const std::string& root) { tt::WriteFile(root + "/SUB", tt::Bytes("x")); }, "only in letter case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "c";
    WriteTree(root, {{"a.txt", File("a")}, {"sub/a.txt", File("a")}});
    // Each case adds its one problem to a tree that publishes fine without it. The case clashes
    // meet the existing "sub/a.txt" and "sub".
    c.make(root);
    tt::WriteFile(dir / "o.tar", tt::Bytes("previous archive"));
    ExpectFailure(RunTool({root, "-o", dir / "o.tar"}), c.fragment);
    // The earlier archive keeps its bytes after the refusal.
    EXPECT_EQ(tt::Text(tt::ReadFile(dir / "o.tar")), "previous archive");
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
  }

  // Folders that differ only in case merge harmlessly; a ':' below the top
  // is no drive.
  TempDir dir;
  // "Data" and "data" both hold files, yet publishing succeeds; "c:x.txt" is refused only at the
  // top.
  WriteTree(dir / "c", {{"Data/a.txt", File("a")}, {"data/b.txt", File("b")}, {"data/c:x.txt", File("c")}});
  EXPECT_EQ(RunTool({dir / "c", "-o", dir / "o.tar"}).status, 0);
}

TEST(PublishTest, MissingFolderAndUnwritableOutput) {
  TempDir dir;
  WriteTree(dir / "c", {{"a.txt", File("a")}});
  tt::WriteFile(dir / "plain", tt::Bytes("x"));
  fs::create_directories(dir / "folder");
  ExpectFailure(RunTool({dir / "missing", "-o", dir / "o.tar"}), "missing: No such file or directory");
  ExpectFailure(RunTool({dir / "plain", "-o", dir / "o.tar"}), "plain: not a folder");
  // The folder does not exist yet. The next line creates it holding only folders, which gives the
  // "no files" refusal instead.
  ExpectFailure(RunTool({dir / "empty", "-o", dir / "o.tar"}), "No such file");
  fs::create_directories(dir / "empty/only/folders");
  ExpectFailure(RunTool({dir / "empty", "-o", dir / "o.tar"}), "no files to publish");
  // The archive's parent folder is missing.
  ExpectFailure(RunTool({dir / "c", "-o", dir / "no/such/o.tar"}), "no/such/o.tar: cannot create: No such file");
  // A path that goes through a plain file.
  ExpectFailure(RunTool({dir / "c", "-o", dir / "plain/o.tar"}), "plain/o.tar: cannot create: Not a directory");
  ExpectFailure(RunTool({dir / "c", "-o", dir / "folder"}), "folder: is a folder");
  ExpectFailure(RunTool({dir / "c", "-o", dir / "o.tar", "--list", dir / "no/l.txt", "--url", "http://h/o.tar"}),
                "no/l.txt: cannot create");
  // The list file's location is checked before any archive is written.
  EXPECT_FALSE(fs::exists(dir / "o.tar")) << "an unwritable list file fails before the archive is written";
  EXPECT_TRUE(TempFilesIn(dir.path()).empty());
  EXPECT_TRUE(TempFilesIn(dir / "folder").empty());
}

// A write that fails midway (the file size limit) leaves the earlier
// archive as it was and no temporary file.
TEST(PublishTest, FailedWriteKeepsTheEarlierArchive) {
  TempDir dir;
  WriteTree(dir / "c", {{"a.bin", File(RandomBytes(3u << 20, 1))}, {"b.txt", File("b")}});
  tt::WriteFile(dir / "o.tar", tt::Bytes("previous archive"));
  RunOptions limited;
  // The 1 MiB limit is below the 3 MiB file, so writing must fail partway through with "File too
  // large".
  limited.max_file_size = 1u << 20;
  ExpectFailure(RunTool({dir / "c", "-o", dir / "o.tar"}, limited), "o.tar: cannot write: File too large");
  EXPECT_EQ(tt::Text(tt::ReadFile(dir / "o.tar")), "previous archive");
  EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Progress bar

TEST(PublishTest, ProgressBarOnATerminalOnly) {
  TempDir dir;
  // A 5 MiB file gives the progress bar data to draw.
  WriteTree(dir / "c", {{"a.bin", File(RandomBytes(5u << 20, 1, true))}, {"b.txt", File("b")}});
  const Result shown = RunOnTerminal({dir / "c", "-o", dir / "o.tar"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  // The bar line starts with the archive's path followed by "[##".
  EXPECT_NE(shown.out.find(dir / "o.tar [##"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("100%"), std::string::npos) << shown.out;
  const Result quiet = RunTool({dir / "c", "-o", dir / "o.tar"});
  EXPECT_EQ(quiet.status, 0);
  // Off a terminal, the same run writes nothing to stderr.
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace tessaril::tools
