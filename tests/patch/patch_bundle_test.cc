/*
 * Tests UnpackBundle, which reads a bundle of records and creates their folders and files below
 * the current client folder. Each record is a code byte ('d' folder, 'f' file, 'e' end), a
 * name-length byte and a name; a file record adds a four-byte size and then its content.
 * UnpackPatchFile gunzips a ".vgz" download into a bundle named without the extension, unpacks it,
 * and deletes the download and optionally the bundle. Every test runs in the fixture's fresh
 * client folder and compares the resulting tree, the recorded boxes and status lines, and the
 * trace lines written since a TraceCapture was made. Structural damage shows one "unpack error"
 * box but still returns true, while open failures, write failures and names that leave the folder
 * return false.
 */
#include "patch/patch_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_writer.h"
#include "client_folder.h"
#include "platform/bytes.h"
#include "support/test_util.h"

namespace tessaril::patch {
namespace {

namespace fs = std::filesystem;
using tessaril::testing::Bytes;
using tessaril::testing::ReadFile;
using tessaril::testing::Text;
using tessaril::testing::WriteFile;
using testing::ShownBox;
using testing::TraceCapture;
using tools::BundleBuilder;
using tools::GzipBytes;
using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

// The box text is the bundle name, and Unpack always writes its bundle as "b".
const ShownBox kUnpackError{"unpack error", "b"};

// Raw record pieces for bundles the writer does not make.
std::string Header(char code, std::string_view name_with_nul) {
  // The length byte counts exactly what is passed, so callers add the zero byte with Nul, or leave
  // it out to build a name without one.
  std::string s;
  s += code;
  s += static_cast<char>(name_with_nul.size());
  s.append(name_with_nul);
  return s;
}
// The size field in the layout platform::StoreLE32 gives, four bytes long.
std::string Size(uint32_t size) {
  uint8_t b[4];
  platform::StoreLE32(b, size);
  return std::string(reinterpret_cast<char*>(b), 4);
}
// Nul("") is a one-byte name holding only the zero byte, as an end record carries.
std::string Nul(std::string_view name) { return std::string(name) + '\0'; }

class UnpackBundleTest : public testing::ClientFolderTest {
 protected:
  // Writes `bytes` as the bundle file "b" of the client folder and unpacks
  // it.
  bool Unpack(const std::string& bytes) {
    // The fixed name "b" keeps boxes and trace lines predictable. Removing the file afterwards
    // leaves ClientTree with only what the records produced.
    WriteFile(client_ + "/b", Bytes(bytes));
    const bool result = UnpackBundle(engine_, "b");
    fs::remove(client_ + "/b");
    return result;
  }
  Tree ClientTree() const { return TreeOf(client_); }
};

// --- Well-formed bundles ----------------------------------------------------

TEST_F(UnpackBundleTest, AFolderAFileAndTheEndRecordUnpackWithoutABox) {
  BundleBuilder b;
  b.AddFolder("Dir");
  b.AddFile("Dir\\file.txt", "content");
  b.End();
  // BundleBuilder's end record carries a one-byte name, just the zero byte; the raw cases below
  // build their end records the same way.
  ASSERT_EQ(b.bytes().substr(b.bytes().size() - 3), std::string("e\x01\x00", 3)) << "one-byte end name";
  // Made after the bundle is built and before unpacking, so only the unpack's own trace lines are
  // compared.
  TraceCapture trace;
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"Dir", "<dir>"}, {"Dir/file.txt", "content"}}));
  // Status lines show names as the record spells them, with backslashes, while the folders on disk
  // use '/'.
  EXPECT_EQ(sink_.Texts(), (Strings{"Creating Dir folder.", "Writing Dir\\file.txt file."}));
  EXPECT_EQ(trace.Lines(), (Strings{"Unpack b", "mkdir Dir", "mkfile Dir\\file.txt"}));
}

TEST_F(UnpackBundleTest, RecordsAfterTheEndRecordAreIgnored) {
  BundleBuilder b;
  b.AddFile("before", "1");
  b.End();
  // Records after End, and raw garbage after them, are never read and raise no box.
  b.AddFile("after", "2");
  b.AddRaw("garbage");
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"before", "1"}}));
}

TEST_F(UnpackBundleTest, NamesAreUsedUpToTheirZeroByteOrWholeWithoutOne) {
  // The name length is 11 and covers "cut\0ignored", yet only "cut" is used. The second record's
  // name has no zero byte and is used whole.
  std::string bytes = Header('f', std::string("cut\0ignored", 11)) + Size(1) + "x";
  bytes += Header('f', "whole") + Size(1) + "y";  // no zero byte at all
  bytes += Header('e', std::string("\0", 1));
  EXPECT_TRUE(Unpack(bytes));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"cut", "x"}, {"whole", "y"}}));
}

TEST_F(UnpackBundleTest, AFileRecordReplacesTheWholeFile) {
  // The old content is longer than the new, so a leftover tail would show if the file were only
  // overwritten in place.
  WriteFile(client_ + "/f", Bytes("a much longer old content"));
  BundleBuilder b;
  b.AddFile("f", "new");
  b.AddFile("empty", "");
  b.End();
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_EQ(ClientTree(), (Tree{{"f", "new"}, {"empty", ""}}));
}

TEST_F(UnpackBundleTest, AReadOnlyTargetIsReplaced) {
  WriteFile(client_ + "/ro.txt", Bytes("old"));
  // After the unpack the owner may write the file again, which shows the target was replaced by a
  // new file rather than opened for writing.
  ASSERT_EQ(::chmod((client_ + "/ro.txt").c_str(), 0444), 0);
  BundleBuilder b;
  b.AddFile("ro.txt", "new");
  b.End();
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(Text(ReadFile(client_ + "/ro.txt")), "new");
  struct stat st;
  ASSERT_EQ(::stat((client_ + "/ro.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the read-only mark is gone with the old file";
}

TEST_F(UnpackBundleTest, ASymbolicLinkAtTheTargetIsReplacedNotWrittenThrough) {
  WriteFile(root_ / "outside.txt", Bytes("keep"));
  // The link points outside the client folder. The target must still read "keep" afterwards, and
  // the link must be gone, with a regular file in its place.
  fs::create_symlink(root_ / "outside.txt", client_ + "/link.txt");
  BundleBuilder b;
  b.AddFile("link.txt", "new");
  b.End();
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_EQ(Text(ReadFile(root_ / "outside.txt")), "keep");
  EXPECT_FALSE(fs::is_symlink(client_ + "/link.txt"));
  EXPECT_EQ(Text(ReadFile(client_ + "/link.txt")), "new");
}

TEST_F(UnpackBundleTest, GamePathsFindExistingFoldersWithoutRegardToCase) {
  // The existing folders are lower-case; the records name them in other cases.
  fs::create_directories(client_ + "/corvane/luafiles514");
  WriteFile(client_ + "/corvane/luafiles514/local.lua", Bytes("old"));
  BundleBuilder b;
  b.AddFolder("Corvane");
  b.AddFolder("Corvane\\LuaFiles514");
  b.AddFolder("Corvane\\LuaFiles514\\NewDir");
  b.AddFile("Corvane\\LuaFiles514\\Local.lua", "new");
  b.AddFile("CORVANE\\LUAFILES514\\NewDir\\Added.lua", "added");
  b.End();
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_TRUE(boxes_.Shown().empty());
  // Existing components keep their case on disk, and a new folder keeps the case from its record
  // ("NewDir"). The upper-case path of the last file finds the NewDir that the record just before
  // it created.
  EXPECT_EQ(ClientTree(), (Tree{{"corvane", "<dir>"},
                                {"corvane/luafiles514", "<dir>"},
                                {"corvane/luafiles514/NewDir", "<dir>"},
                                {"corvane/luafiles514/NewDir/Added.lua", "added"},
                                {"corvane/luafiles514/local.lua", "new"}}));
}

// Folder records that fail are passed over silently: already there, a missing parent or a file in
// the way. The run continues, shows no box and returns true.
TEST_F(UnpackBundleTest, FolderRecordsCreateOneLevelAndIgnoreWhatFails) {
  WriteFile(client_ + "/plain", Bytes("file"));
  fs::create_directory(client_ + "/existing");
  BundleBuilder b;
  b.AddFolder("existing");     // already there
  b.AddFolder("no\\parent");   // one level only: not created
  b.AddFolder("plain");        // a file of that name
  b.AddFolder("new");
  b.End();
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"existing", "<dir>"}, {"new", "<dir>"}, {"plain", "file"}}));
}

// --- Structural errors: the "unpack error" box, and the run goes on ----------

struct DamageCase {
  // Used as the case's printed name through the operator<< below.
  const char* what;
  std::string bytes;  // after a first record that writes "first"
  std::string trace;  // the last trace line
  Tree extra;         // written besides "first"
};

// Lets gtest name each parameterized case by its description.
std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.what; }

std::vector<DamageCase> DamageCases() {
  return {
      {"the bundle ends after its last file record", "", "code not exist", {}},
      {"a code without a name length", "f", "name_length not exist", {}},
      {"name length 0", std::string("f\0", 2), "name_buffer not exist", {}},
      {"name length 0 before a valid record", std::string("d\0", 2) + Header('e', Nul("")), "name_buffer not exist",
       {}},
      {"a name cut short", Header('f', Nul("name")).substr(0, 4), "name_buffer not exist", {}},
      {"a file record without its size", Header('f', Nul("x")), "size not exist", {}},
      {"a size cut short", Header('f', Nul("x")) + Size(5).substr(0, 2), "size not exist", {}},
      {"an unknown code", Header('x', Nul("x")) + Header('e', Nul("")), "error code x[120]", {}},
      {"content shorter than its size reads as zeros", Header('f', Nul("short")) + Size(6) + "ab",
       "code not exist", {{"short", std::string("ab\0\0\0\0", 6)}}},
      {"a folder and then nothing", Header('d', Nul("dir")), "code not exist", {{"dir", "<dir>"}}},
      {"an end code as the last byte", "e", "name_length not exist", {}},
  };
}

class BundleDamageTest : public UnpackBundleTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(BundleDamageTest, ShowsTheUnpackErrorBoxAndKeepsTheRecordsBefore) {
  const DamageCase& c = GetParam();
  BundleBuilder b;
  b.AddFile("first", "1");
  // No End is added, so with empty bytes the bundle simply stops after "first".
  b.AddRaw(c.bytes);
  TraceCapture trace;
  // Damage still returns true: it shows a single box with only an OK button and keeps what was
  // written before it.
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_EQ(boxes_.Shown(), std::vector<ShownBox>{kUnpackError});
  EXPECT_EQ(boxes_.Buttons(), std::vector<platform::MsgButtons>{platform::MsgButtons::kOk});
  // ASSERT stops the test here, so back() on the next line is never called on an empty list.
  ASSERT_FALSE(trace.Lines().empty());
  EXPECT_EQ(trace.Lines().back(), c.trace);
  Tree expected = c.extra;
  expected["first"] = "1";
  EXPECT_EQ(ClientTree(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleDamageTest, ::testing::ValuesIn(DamageCases()));

TEST_F(UnpackBundleTest, AnEmptyBundleIsAStructuralError) {
  // An empty file fails at the first code, like a bundle that stops after its last record, and
  // still returns true.
  EXPECT_TRUE(Unpack(""));
  EXPECT_EQ(boxes_.Shown(), std::vector<ShownBox>{kUnpackError});
}

TEST_F(UnpackBundleTest, AnUnknownCodeStopsBeforeTheRecordsAfterIt) {
  BundleBuilder b;
  b.AddFile("one", "1");
  b.AddRaw(Header('\xff', Nul("bad")));
  b.AddFile("two", "2");
  b.End();
  TraceCapture trace;
  // Nothing after the unknown code is read, so "two" is not written even though a valid record and
  // End follow.
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_EQ(boxes_.Shown(), std::vector<ShownBox>{kUnpackError});
  EXPECT_EQ(trace.Lines().back(), "error code \xff[-1]");
  EXPECT_EQ(ClientTree(), (Tree{{"one", "1"}}));
}

TEST_F(UnpackBundleTest, ABogusSizeIsPaddedWithZerosWithoutWritingThem) {
  // 4 GiB - 1 declared, 3 bytes present: the file has the declared size,
  // the bytes present, zeros after them, and no disk blocks for the zeros.
  BundleBuilder b;
  // No End record follows, so reading the next code fails at the end of input and shows the box.
  b.AddRaw(Header('f', Nul("huge")) + Size(0xFFFFFFFFu) + "abc");
  EXPECT_TRUE(Unpack(b.bytes()));
  EXPECT_EQ(boxes_.Shown(), std::vector<ShownBox>{kUnpackError});
  struct stat st;
  ASSERT_EQ(::stat((client_ + "/huge").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0xFFFFFFFFull);
  // st_blocks counts 512-byte units; under 1 MiB allocated for a file of nearly 4 GiB means the
  // zeros were not written.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
  std::FILE* f = std::fopen((client_ + "/huge").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[5] = {};
  EXPECT_EQ(std::fread(head, 1, 5, f), 5u);
  EXPECT_EQ(std::string(head, 5), std::string("abc\0\0", 5));
  // Seeks to two bytes before the end; only those two bytes can be read back, both zero.
  ASSERT_EQ(::fseeko(f, 0xFFFFFFFFll - 2, SEEK_SET), 0);
  // Filled with ones so a zero read into it stands apart from an untouched byte.
  char tail[4] = {1, 1, 1, 1};
  EXPECT_EQ(std::fread(tail, 1, 4, f), 2u);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[1], 0);
  std::fclose(f);
}

// --- Failures that stop the run ---------------------------------------------

TEST_F(UnpackBundleTest, AFileWhoseFolderDoesNotExistFailsWithTheWriteBox) {
  BundleBuilder b;
  b.AddFile("ok", "1");
  // "NoSuch" was never created, and file records do not make missing parent folders.
  b.AddFile("NoSuch\\file", "2");
  b.AddFile("later", "3");
  b.End();
  TraceCapture trace;
  // A write failure returns false after one box naming the record, and "later" is never written.
  EXPECT_FALSE(Unpack(b.bytes()));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"Failed to write file.", "NoSuch\\file"}}));
  EXPECT_EQ(ClientTree(), (Tree{{"ok", "1"}})) << "no parent is created, nothing after it is written";
  // The trace line is written before the write is tried, so the failing record is still the last
  // line traced.
  EXPECT_EQ(trace.Lines().back(), "mkfile NoSuch\\file");
}

TEST_F(UnpackBundleTest, AFileRecordForAFolderFailsWithTheWriteBox) {
  fs::create_directory(client_ + "/taken");
  WriteFile(client_ + "/taken/inside", Bytes("x"));
  BundleBuilder b;
  // A file record whose name is an existing folder fails, and the folder and its content stay as
  // they were.
  b.AddFile("taken", "data");
  b.End();
  EXPECT_FALSE(Unpack(b.bytes()));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"Failed to write file.", "taken"}}));
  EXPECT_EQ(ClientTree(), (Tree{{"taken", "<dir>"}, {"taken/inside", "x"}})) << "no temporary file is left";
}

TEST_F(UnpackBundleTest, ABundleThatCannotBeOpenedFailsWithTheOpenBox) {
  fs::create_directory(client_ + "/folder");
  // A missing name and a folder both fail to open, and each failure shows its own box, in order.
  EXPECT_FALSE(UnpackBundle(engine_, "missing"));
  EXPECT_FALSE(UnpackBundle(engine_, "folder"));
  EXPECT_EQ(boxes_.Shown(),
            (std::vector<ShownBox>{{"Failed to open file.", "missing"}, {"Failed to open file.", "folder"}}));
}

struct EscapeCase {
  const char* what;
  // 'f' or 'd'; only file records are given a size and content below.
  char code;
  std::string name;
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.what; }

class BundleEscapeTest : public UnpackBundleTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(BundleEscapeTest, NamesLeavingTheClientFolderAreRefused) {
  const EscapeCase& c = GetParam();
  // The valid record before the escape must be written, and the valid record after it must not.
  std::string bytes = Header('f', Nul("before")) + Size(1) + "1";
  bytes += Header(c.code, Nul(c.name));
  if (c.code == 'f') bytes += Size(4) + "evil";
  bytes += Header('f', Nul("after")) + Size(1) + "2";
  bytes += Header('e', Nul(""));
  EXPECT_FALSE(Unpack(bytes));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"Failed to write file.", c.name}}));
  EXPECT_EQ(ClientTree(), (Tree{{"before", "1"}}));
  // Escaped lists every entry of root_ outside "client"; empty means nothing was created outside
  // the client folder.
  EXPECT_EQ(Escaped(), Strings{});
}

// Covers ".." through backslashes or slashes, a name that goes down and then climbs above its
// start, absolute names with either separator, a drive prefix, an empty name and ".." alone. Both
// record kinds are used among the cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleEscapeTest,
    ::testing::Values(EscapeCase{"parent file", 'f', "..\\escape.txt"}, EscapeCase{"parent folder", 'd', "..\\evil"},
                      EscapeCase{"climbing back out", 'f', "a\\..\\..\\x"},
                      EscapeCase{"slashes climb too", 'f', "../x"},
                      EscapeCase{"absolute with slash", 'f', "/tmp/tessaril-escape"},
                      EscapeCase{"absolute with backslash", 'd', "\\tmp\\tessaril-escape"},
                      EscapeCase{"drive", 'f', "C:\\x"}, EscapeCase{"empty file name", 'f', ""},
                      EscapeCase{"the parent itself", 'd', ".."}));

// --- UnpackPatchFile ----------------------------------------------------------

class UnpackPatchFileTest : public UnpackBundleTest {
 protected:
  // An uncompressed bundle with one folder, one file in it and the end record; the tests gzip it
  // themselves.
  static std::string SimpleBundle() {
    BundleBuilder b;
    b.AddFolder("Dir");
    b.AddFile("Dir\\a.txt", "alpha");
    b.End();
    return b.bytes();
  }
  void WriteVgz(const std::string& name, const std::string& gz) { WriteFile(client_ + "/" + name, Bytes(gz)); }
};

TEST_F(UnpackPatchFileTest, GunzipsUnpacksAndDeletesWhatWasDownloaded) {
  WriteVgz("p.vgz", GzipBytes(SimpleBundle()));
  TraceCapture trace;
  // "p.vgz" is gunzipped to "p", named by dropping ".vgz", and then unpacked. Passing true also
  // deletes "p", so only the records' output remains.
  EXPECT_TRUE(UnpackPatchFile(engine_, "p.vgz", true));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"Dir", "<dir>"}, {"Dir/a.txt", "alpha"}}));
  // Two status lines of the gunzip and unpack steps come before the bundle's own lines.
  EXPECT_EQ(sink_.Texts(), (Strings{"Unpacking p.vgz file.", "Unpacking bundled file p.vgz.", "Creating Dir folder.",
                                    "Writing Dir\\a.txt file."}));
  EXPECT_EQ(trace.Lines(), (Strings{"unzip p.vgz -> p", "Unpack p", "mkdir Dir", "mkfile Dir\\a.txt"}));
}

TEST_F(UnpackPatchFileTest, KeepsTheBundleWhenAskedTo) {
  WriteVgz("p.vgz", GzipBytes(SimpleBundle()));
  // With false the bundle stays beside the output, but the downloaded ".vgz" is deleted all the
  // same.
  EXPECT_TRUE(UnpackPatchFile(engine_, "p.vgz", false));
  EXPECT_EQ(Text(ReadFile(client_ + "/p")), SimpleBundle());
  EXPECT_FALSE(fs::exists(client_ + "/p.vgz"));
}

TEST_F(UnpackPatchFileTest, ReadsSeveralGzipMembersAsOneStream) {
  const std::string bundle = SimpleBundle();
  // The bundle is split at byte 7 into two gzip members, which must be read back as one stream.
  WriteVgz("p.vgz", GzipBytes(bundle.substr(0, 7)) + GzipBytes(bundle.substr(7)));
  EXPECT_TRUE(UnpackPatchFile(engine_, "p.vgz", true));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(ClientTree(), (Tree{{"Dir", "<dir>"}, {"Dir/a.txt", "alpha"}}));
}

TEST_F(UnpackPatchFileTest, NamesThatAreNoBundleStayAsDownloaded) {
  // Per these cases, a name with a second dot, an upper-case extension, a longer extension, no
  // extension or another extension is left as downloaded. Each returns true and shows no status
  // line.
  for (const char* name : {"a.b.vgz", "X.VGZ", "x.vgzz", "plain", "x.dpf"}) {
    SCOPED_TRACE(name);
    WriteVgz(name, GzipBytes(SimpleBundle()));
    EXPECT_TRUE(UnpackPatchFile(engine_, name, true));
    EXPECT_EQ(Text(ReadFile(client_ + "/" + name)), GzipBytes(SimpleBundle()));
  }
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_TRUE(sink_.Texts().empty());
  // All five downloads remain, and nothing else was created.
  EXPECT_EQ(ClientTree().size(), 5u);
}

TEST_F(UnpackPatchFileTest, TheBareExtensionFailsToUnpack) {
  WriteVgz(".vgz", GzipBytes(SimpleBundle()));
  // The bare extension counts as a patch file but fails: two status lines, no box, and false.
  EXPECT_FALSE(UnpackPatchFile(engine_, ".vgz", true));
  EXPECT_EQ(sink_.Texts(), (Strings{"Unpacking .vgz file.", "Failed to unpack .vgz file."}));
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(UnpackPatchFileTest, ABundleLeftOverIsDeletedBeforeGunzip) {
  // A link would otherwise be written through, a folder would block the
  // output: the left-over is deleted, whatever it is.
  WriteFile(root_ / "outside", Bytes("keep"));
  // Because the bundle is kept here, "p" must end as a regular file holding the bundle while the
  // link's target keeps "keep".
  fs::create_symlink(root_ / "outside", client_ + "/p");
  WriteVgz("p.vgz", GzipBytes(SimpleBundle()));
  EXPECT_TRUE(UnpackPatchFile(engine_, "p.vgz", false));
  EXPECT_EQ(Text(ReadFile(root_ / "outside")), "keep");
  EXPECT_FALSE(fs::is_symlink(client_ + "/p"));
  EXPECT_EQ(Text(ReadFile(client_ + "/p")), SimpleBundle());

  fs::remove(client_ + "/p");
  // A dangling link must be deleted rather than followed, so its target is never created.
  fs::create_symlink(root_ / "nowhere", client_ + "/r");  // dangling
  WriteVgz("r.vgz", GzipBytes(SimpleBundle()));
  EXPECT_TRUE(UnpackPatchFile(engine_, "r.vgz", false));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(Text(ReadFile(client_ + "/r")), SimpleBundle());
  fs::remove(client_ + "/r");

  // An empty folder named like the bundle is deleted. Passing true then deletes the bundle too,
  // leaving no "q" at all.
  fs::create_directory(client_ + "/q");
  WriteVgz("q.vgz", GzipBytes(SimpleBundle()));
  EXPECT_TRUE(UnpackPatchFile(engine_, "q.vgz", true));
  EXPECT_FALSE(fs::exists(client_ + "/q"));
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(UnpackPatchFileTest, AMissingPatchFileShowsTheReadBox) {
  // A missing download shows the read box naming it and returns false, between the two status
  // lines.
  EXPECT_FALSE(UnpackPatchFile(engine_, "gone.vgz", true));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"open:read error", "gone.vgz"}}));
  EXPECT_EQ(sink_.Texts(), (Strings{"Unpacking gone.vgz file.", "Failed to unpack gone.vgz file."}));
}

TEST_F(UnpackPatchFileTest, AnOutputThatCannotBeCreatedShowsTheWriteBoxAndKeepsThePatchFile) {
  fs::create_directory(client_ + "/p");
  // A folder with content cannot be deleted, so the output cannot be created. The box names the
  // output "p", and the download is kept rather than deleted.
  WriteFile(client_ + "/p/inside", Bytes("x"));  // a folder that cannot be deleted
  WriteVgz("p.vgz", GzipBytes(SimpleBundle()));
  EXPECT_FALSE(UnpackPatchFile(engine_, "p.vgz", true));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"open:write error", "p"}}));
  EXPECT_EQ(sink_.Texts().back(), "Failed to unpack p.vgz file.");
  EXPECT_TRUE(fs::exists(client_ + "/p.vgz"));
}

// Without an End record the bundle runs out. The box names the bundle "p", not the download, the
// call still returns true, and the record before the damage is kept.
TEST_F(UnpackPatchFileTest, AStructuralErrorOfTheBundleNamesTheBundle) {
  BundleBuilder b;
  b.AddFile("a", "1");
  WriteVgz("p.vgz", GzipBytes(b.bytes()));
  EXPECT_TRUE(UnpackPatchFile(engine_, "p.vgz", true));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"unpack error", "p"}}));
  EXPECT_EQ(ClientTree(), (Tree{{"a", "1"}}));
}

// The bundle's own write failure makes the whole call return false, after the write box from the
// unpack step.
TEST_F(UnpackPatchFileTest, AWriteFailureOfTheBundleFailsTheUnpack) {
  BundleBuilder b;
  b.AddFile("missing\\a", "1");
  b.End();
  WriteVgz("p.vgz", GzipBytes(b.bytes()));
  EXPECT_FALSE(UnpackPatchFile(engine_, "p.vgz", true));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"Failed to write file.", "missing\\a"}}));
  EXPECT_TRUE(ClientTree().empty()) << "patch file and bundle are deleted";
}

// A gzip stream that does not inflate to its end fails the unpack: nothing
// of it is extracted, the patch file is deleted and no bundle is left.
struct GzipDamageCase {
  const char* what;
  // Takes the intact gzip bytes and returns the bytes to write as the download.
  std::string (*damage)(const std::string& gz);
  const char* trace;  // a trace line the failure leaves
};

std::ostream& operator<<(std::ostream& os, const GzipDamageCase& c) { return os << c.what; }

class GzipDamageTest : public UnpackPatchFileTest, public ::testing::WithParamInterface<GzipDamageCase> {};

TEST_P(GzipDamageTest, FailsTheUnpackAndExtractsNothing) {
  const GzipDamageCase& c = GetParam();
  // Large enough that the copy writes pieces before the damage shows.
  BundleBuilder b;
  // Random content makes the deflate data close to the content's size, so the damage cases below
  // land well inside the stream.
  b.AddFile("big", Text(tessaril::testing::RandomBytes(300000, 7)));
  b.End();
  WriteVgz("p.vgz", c.damage(GzipBytes(b.bytes())));
  TraceCapture trace;
  // Even with false, no bundle may be left behind, and the download is deleted too.
  EXPECT_FALSE(UnpackPatchFile(engine_, "p.vgz", false));
  EXPECT_EQ(sink_.Texts(), (Strings{"Unpacking p.vgz file.", "Failed to unpack p.vgz file."}));
  // Gzip failures show only the failure status line, never a box.
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_TRUE(ClientTree().empty()) << "no patch file, no bundle, no records";
  const Strings lines = trace.Lines();
  // The expected line only has to appear somewhere in the trace, not come last.
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.trace), lines.end()) << ::testing::PrintToString(lines);
}

// Streams cut short are expected to fail with "gzclose:err", while altered trailer fields, damaged
// deflate data, non-gzip bytes and an empty file are expected to fail with "gzread:err".
INSTANTIATE_TEST_SUITE_P(
    Cases, GzipDamageTest,
    ::testing::Values(
        GzipDamageCase{"cut in the middle", [](const std::string& gz) { return gz.substr(0, gz.size() / 2); },
                       "gzclose:err"},
        GzipDamageCase{"trailer missing", [](const std::string& gz) { return gz.substr(0, gz.size() - 8); },
                       "gzclose:err"},
        GzipDamageCase{"one byte short", [](const std::string& gz) { return gz.substr(0, gz.size() - 1); },
                       "gzclose:err"},
        GzipDamageCase{"header only", [](const std::string& gz) { return gz.substr(0, 10); }, "gzclose:err"},
        GzipDamageCase{"check value wrong",
                       [](const std::string& gz) {
                         std::string d = gz;
                         // The gzip trailer is a four-byte CRC-32 followed by a four-byte length,
                         // so size-6 flips a bit inside the CRC.
                         d[d.size() - 6] ^= 1;
                         return d;
                       },
                       "gzread:err"},
        GzipDamageCase{"length wrong",
                       [](const std::string& gz) {
                         std::string d = gz;
                         // size-2 lies inside the four-byte length field that ends the trailer.
                         d[d.size() - 2] ^= 1;
                         return d;
                       },
                       "gzread:err"},
        GzipDamageCase{"deflate data damaged",
                       [](const std::string& gz) {
                         std::string d = gz;
                         // Bytes 100 to 139 sit inside the deflate data, since the gzip header is
                         // short and the stream is far longer than 140 bytes.
                         for (size_t i = 100; i < 140; ++i) d[i] = '\xff';
                         return d;
                       },
                       "gzread:err"},
        GzipDamageCase{"not gzip at all", [](const std::string&) { return std::string("f\x02x\0\x01\0\0\0y", 9); },
                       "gzread:err"},
        GzipDamageCase{"empty file", [](const std::string&) { return std::string(); }, "gzread:err"}));

}  // namespace
}  // namespace tessaril::patch
