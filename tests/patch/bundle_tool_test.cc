// tessaril-bundle run as a program: a tree bundled with `create`, listed
// with `list` and unpacked by the launcher's own UnpackPatchFile comes out
// the same; its refusals are one clear line and exit status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_writer.h"
#include "client_folder.h"
#include "patch/patch_bundle.h"
#include "support/program.h"
#include "support/test_util.h"

namespace tessaril::patch {
namespace {

namespace fs = std::filesystem;
using tessaril::testing::Bytes;
using tessaril::testing::RandomBytes;
using tessaril::testing::ReadFile;
using tessaril::testing::TempDir;
using tessaril::testing::Text;
using tessaril::testing::WriteFile;
using Tree = std::map<std::string, std::string>;

using Result = tessaril::testing::ProgramResult;

// Path of the built tessaril-bundle program.
std::string ToolPath() { return tessaril::testing::BuiltProgram("tessaril-bundle"); }

// Puts the program path first, as argv[0], and returns the status with stdout and stderr.
Result RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), ToolPath());
  return tessaril::testing::RunProgram(args);
}

class BundleToolTest : public testing::ClientFolderTest {
 protected:
  // A publisher's tree: nested and empty folders, empty and binary files,
  // a name with a blank.
  void MakeSource() {
    fs::create_directories(src_ / "Corvane/LuaFiles514/Local");
    fs::create_directories(src_ / "Corvane/LuaFiles514/Common");
    fs::create_directories(src_ / "empty/deeper");
    WriteFile(src_ / "Corvane/LuaFiles514/Local/Local.lua", Bytes("g_web_address = 'x'\n"));
    WriteFile(src_ / "Corvane/LuaFiles514/Common/DeleteFiles", Bytes("return {}\n"));
    WriteFile(src_ / "with blank.txt", Bytes("b"));
    WriteFile(src_ / "zero", {});
    WriteFile(src_ / "binary.dat", RandomBytes(200000, 11));
  }

  TempDir src_;
  TempDir out_;
};

TEST_F(BundleToolTest, CreateListAndUnpackGiveTheSameTree) {
  MakeSource();
  const std::string vgz = out_ / "tree.vgz";
  // A successful create prints nothing on stderr.
  Result created = RunTool({"create", src_.path(), "-o", vgz});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");

  Result listed = RunTool({"list", vgz});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Folders are listed first, as "d", then files as "f" with their size, then the end record "e".
  // Names use '\' separators, and each group is in byte order.
  EXPECT_EQ(listed.out,
            "d\tCorvane\n"
            "d\tCorvane\\LuaFiles514\n"
            "d\tCorvane\\LuaFiles514\\Common\n"
            "d\tCorvane\\LuaFiles514\\Local\n"
            "d\tempty\n"
            "d\tempty\\deeper\n"
            "f\tCorvane\\LuaFiles514\\Common\\DeleteFiles\t10\n"
            "f\tCorvane\\LuaFiles514\\Local\\Local.lua\t20\n"
            "f\tbinary.dat\t200000\n"
            "f\twith blank.txt\t1\n"
            "f\tzero\t0\n"
            "e\t\n");

  fs::copy_file(vgz, client_ + "/tree.vgz");
  // The launcher's own unpacker must show no message box and rebuild exactly the source tree.
  EXPECT_TRUE(UnpackPatchFile(engine_, "tree.vgz", true));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(TreeOf(client_), TreeOf(src_.path()));
}

TEST_F(BundleToolTest, TheOutputInsideTheFolderIsNotBundled) {
  WriteFile(src_ / "a", Bytes("1"));
  const std::string vgz = src_ / "self.vgz";
  // The output file lies inside the folder being bundled.
  ASSERT_EQ(RunTool({"create", src_.path(), "-o", vgz}).status, 0);
  // Again, now that an old output is there.
  ASSERT_EQ(RunTool({"create", src_.path(), "-o", vgz}).status, 0);
  EXPECT_EQ(RunTool({"list", vgz}).out, "f\ta\t1\ne\t\n");
  // Only "a" and self.vgz remain.
  EXPECT_EQ(TreeOf(src_.path()).size(), 2u) << "no temporary file is left";
}

// Each refusal exits with status 1 and prints one line that starts with "tessaril-bundle: create:
// " and names the entry. No output file and no temporary file are left.
TEST_F(BundleToolTest, CreateRefusesWhatTheLauncherCouldNotUnpack) {
  struct Case {
    const char* what;
    std::function<void(const std::string& src)> make;
    std::string out_name;
    std::string error;  // part of the one error line
  };
  const std::vector<Case> cases = {
      {"a name over 254 bytes",
       [](const std::string& src) {
         fs::create_directories(src + "/" + std::string(200, 'd'));
         // 200 + 1 + 54 = 255 bytes of relative name, one over the limit.
         WriteFile(src + "/" + std::string(200, 'd') + "/" + std::string(54, 'f'), Bytes("x"));
       },
       "x.vgz", std::string(200, 'd') + "/" + std::string(54, 'f') + ": name longer than 254 bytes"},
      {"a name with a backslash", [](const std::string& src) { WriteFile(src + "/a\\b", Bytes("x")); }, "x.vgz",
       "a\\b: the name holds '\\'"},
      {"a symbolic link", [](const std::string& src) { fs::create_symlink("/etc/hostname", src + "/link"); },
       "x.vgz", "link: symbolic links are not bundled"},
      {"an output name the launcher leaves packed", [](const std::string&) {}, "a.b.vgz",
       "a.b.vgz: the name must be NAME.vgz"},
      {"an output name in capitals", [](const std::string&) {}, "X.VGZ", "X.VGZ: the name must be NAME.vgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir src, out;
    c.make(src.path());
    Result r = RunTool({"create", src.path(), "-o", out / c.out_name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("tessaril-bundle: create: "), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(fs::is_empty(out.path())) << "no output, no temporary file";
  }
  // A name of exactly 254 bytes is fine.
  TempDir src, out;
  fs::create_directories(src / std::string(200, 'd'));
  // 200 + 1 + 53 = 254 bytes, exactly the limit.
  WriteFile(src / (std::string(200, 'd') + "/" + std::string(53, 'f')), Bytes("x"));
  Result ok = RunTool({"create", src.path(), "-o", out / "ok.vgz"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(BundleToolTest, ListReportsTheDamageAfterTheRecordsBeforeIt) {
  // Hand-built bundles. cut has a folder and a 7-byte file but no end record. unknown follows its
  // file with a raw record starting with 'x'. whole is complete and gzipped.
  tools::BundleBuilder cut;
  cut.AddFolder("d");
  cut.AddFile("f", "content");
  tools::BundleBuilder unknown;
  unknown.AddFile("f", "1");
  unknown.AddRaw(std::string("x\x01\x00", 3));
  tools::BundleBuilder whole;
  whole.AddFile("f", std::string(5000, 'z'));
  whole.End();
  const std::string whole_gz = tools::GzipBytes(whole.bytes());
  struct Case {
    const char* what;
    std::string file;
    std::string out;
    std::string error;
  };
  // Each row gives the listing printed before the damage, and the error reported after it.
  const std::vector<Case> cases = {
      {"no end record", tools::GzipBytes(cut.bytes()), "d\td\nf\tf\t7\n", "record 3: missing end record"},
      {"a file cut short", tools::GzipBytes(cut.bytes().substr(0, cut.bytes().size() - 2)), "d\td\n",
       "record 2: cut short in the content (5 of 7 bytes)"},
      {"an unknown code", tools::GzipBytes(unknown.bytes()), "f\tf\t1\n", "record 2: unknown record code 0x78"},
      {"a gzip stream cut short after the end record", whole_gz.substr(0, whole_gz.size() - 4), "f\tf\t5000\ne\t\n",
       "gzip: unexpected end of file"},
      {"a gzip stream cut short in a record", whole_gz.substr(0, 20), "", "gzip: unexpected end of file"},
      {"not gzip", whole.bytes(), "", "not a gzip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = out_ / "b.vgz";
    WriteFile(path, Bytes(c.file));
    Result r = RunTool({"list", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // The error line starts with the command and the file's path.
    EXPECT_EQ(r.err.find("tessaril-bundle: list: " + path + ": "), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(BundleToolTest, CommandLineMistakesExitWithOne) {
  // No command, an unknown command, a missing -o or its value, a missing source folder, and list
  // without a file or with a missing file.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"unpack", "x"}, {"create", src_.path()}, {"create", "-o", out_ / "x.vgz"},
      {"create", src_.path(), "-o"}, {"create", src_ / "missing", "-o", out_ / "x.vgz"},
      {"list"}, {"list", out_ / "missing.vgz"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
  }
  // Help is the one case here that exits with 0; it prints the usage on stdout.
  Result help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("create DIR -o NAME.vgz"), std::string::npos);
}

}  // namespace
}  // namespace tessaril::patch
