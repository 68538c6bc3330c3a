// Whole patch runs against real servers on loopback: nginx for the web
// folder and HTTP patch files, vsftpd for FTP. The client folder is the
// current folder; the window, the self-updater and the scripts' delete list
// are recorded doubles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/pak_update.h"
#include "bundle/bundle_writer.h"
#include "client_folder.h"
#include "pak/pak_writer.h"
#include "platform/bytes.h"
#include "support/pak_test_util.h"
#include "support/servers.h"

namespace tessaril::patch {
namespace {

namespace fs = std::filesystem;
using tessaril::testing::Bytes;
using tessaril::testing::Contents;

// Stands in for the self-updater: an update counts as pending when a file of that name exists and
// is not a folder, and each Restart is counted rather than carried out.
class RecordingRestarter : public LauncherRestarter {
 public:
  bool IsUpdatePending(const std::string& name) override {
    return !name.empty() && fs::exists(name) && !fs::is_directory(name);
  }
  void Restart(const std::string&) override { ++restarts; }
  int restarts = 0;
};

class PatchRunTest : public testing::ClientFolderTest {
 protected:
  // Serves server_root_ over HTTP, with a web folder for the allow file and the patch list and a
  // files folder for the patch files.
  void SetUp() override {
    ClientFolderTest::SetUp();
    fs::create_directories(server_root_.path() + "/web");
    fs::create_directories(server_root_.path() + "/files");
    nginx_ = std::make_unique<tessaril::testing::NginxServer>(server_root_.path());

    config_.g_nation_type = 1;
    // 1 selects HTTP downloads; FtpRunTest switches this to 0 for FTP.
    config_.g_use_protocol = 1;
    config_.g_inf_file_name = "Tessaril.inf";
    config_.g_dpk_file_name = "data.dpk";
    config_.g_patch_allow_name = "patch_allow.txt";
    config_.g_patch_list_name = "patch.lst";
    config_.g_web_address = nginx_->Url("web/");
    config_.g_http_address = nginx_->Url("files/");
    config_.g_patch_up_name = "Tessaril.new";

    // Default state: the server allows patching, the stored number is 0, and the client holds a
    // main archive with two entries.
    Serve("web/patch_allow.txt", "allow");
    WriteNumber(0);
    fs_main_ = BuildMain();
    WriteClient("data.dpk", std::string(fs_main_.begin(), fs_main_.end()));

    WindowHooks hooks;
    hooks.patch_complete = [this] { ++completions_; };
    hooks.end_dialog = [this](int r) { end_results_.push_back(r); };
    // Reports that there is no script unless a test sets script_present_; then it hands over
    // script_names_ as the names to delete.
    hooks.run_delete_script = [this](std::vector<std::string>* names) {
      if (!script_present_) return false;
      *names = script_names_;
      return true;
    };
    engine_.SetWindowHooks(std::move(hooks));
    engine_.SetRestarter(&restarter_);
  }

  std::vector<uint8_t> BuildMain() {
    return tessaril::testing::BuildPak({{"data\\base.txt", Bytes("base")}, {"data\\old.txt", Bytes("old")}});
  }

  void Serve(const std::string& rel, const std::string& content) {
    std::ofstream(server_root_.path() + "/" + rel, std::ios::binary) << content;
  }
  void ServeArchive(const std::string& name, const Contents& contents) {
    auto image = tessaril::testing::BuildPak(contents);
    Serve("files/" + name, std::string(image.begin(), image.end()));
  }
  void ServeBundle(const std::string& name, const std::map<std::string, std::string>& files) {
    tools::BundleBuilder b;
    for (const auto& [path, content] : files) b.AddFile(path, content);
    b.End();
    Serve("files/" + name, tools::GzipBytes(b.bytes()));
  }
  void ServeList(const std::string& text) { Serve("web/patch.lst", text); }

  void WriteClient(const std::string& rel, const std::string& content) {
    std::ofstream(client_ + "/" + rel, std::ios::binary) << content;
  }
  void WriteNumber(uint32_t n) {
    uint8_t b[4];
    platform::StoreLE32(b, n);
    WriteClient("Tessaril.inf", std::string(reinterpret_cast<char*>(b), 4));
  }
  uint32_t Number() {
    auto bytes = tessaril::testing::ReadFile(client_ + "/Tessaril.inf");
    // 0xFFFFFFFF marks a number file shorter than 4 bytes, so a missing or cut file is never taken
    // for 0.
    return bytes.size() >= 4 ? platform::LoadLE32(bytes.data()) : 0xFFFFFFFF;
  }
  Contents Main() {
    Contents c;
    EXPECT_TRUE(tessaril::testing::ReadAllFrom(platform::DefaultFileSystem(), client_ + "/data.dpk", &c));
    return c;
  }

  // Configure runs before each RunPatch, so a test may change config_ between two runs.
  void Run(const std::string& launch_args = "") {
    engine_.Configure(config_, launch_args);
    engine_.RunPatch();
  }
  bool HasStatus(const std::string& text) {
    for (const auto& t : sink_.Texts()) {
      if (t == text) return true;
    }
    return false;
  }
  std::string Statuses() {
    std::string all;
    for (const auto& t : sink_.Texts()) all += t + "\n";
    return all;
  }

  tessaril::testing::TempDir server_root_;
  std::unique_ptr<tessaril::testing::NginxServer> nginx_;
  LauncherConfig config_;
  RecordingRestarter restarter_;
  std::vector<uint8_t> fs_main_;
  int completions_ = 0;
  std::vector<int> end_results_;
  bool script_present_ = false;
  std::vector<std::string> script_names_;
};

TEST_F(PatchRunTest, AppliesArchivesAndBundlesInOrder) {
  ServeArchive("1.dpf", {{"data\\new.txt", Bytes("from patch 1")}, {"data\\base.txt", Bytes("base v1")}});
  ServeBundle("2.vgz", {{"readme.txt", "bundled text"}});
  ServeArchive("3.def", {{"data\\base.txt", Bytes("base v3")}});
  ServeList("1 1.dpf 0\n2 2.vgz 0\n3 3.def 0\n");
  Run();
  EXPECT_TRUE(engine_.completed);
  EXPECT_EQ(completions_, 1);
  // The stored number ends at the last item's number, 3.
  EXPECT_EQ(Number(), 3u);
  // base.txt shows that items apply in list order: patch 3's version replaces patch 1's, and
  // untouched entries such as old.txt remain.
  EXPECT_EQ(Main(), (Contents{{"data\\base.txt", Bytes("base v3")},
                              {"data\\new.txt", Bytes("from patch 1")},
                              {"data\\old.txt", Bytes("old")}}));
  EXPECT_EQ(tessaril::testing::Text(tessaril::testing::ReadFile(client_ + "/readme.txt")), "bundled text");
  EXPECT_FALSE(fs::exists(client_ + "/2.vgz")) << "the downloaded bundle is removed";
  EXPECT_FALSE(fs::exists(client_ + "/1.dpf")) << "archives stay in memory";
  EXPECT_EQ(sink_.Texts().back(), "Patch process completed.");
  EXPECT_TRUE(HasStatus("File download completed.")) << Statuses();
  EXPECT_TRUE(HasStatus("Getting 1.dpf file."));
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_TRUE(Escaped().empty());
}

TEST_F(PatchRunTest, NothingNewStillCommitsAPendingDeleteScript) {
  // A stored number of 3 already covers every item, so nothing is downloaded, yet the script's
  // names are still removed from the main archive.
  WriteNumber(3);
  ServeList("1 1.dpf 0\n3 3.dpf 0\n");
  script_present_ = true;
  script_names_ = {"data\\old.txt"};
  Run();
  EXPECT_TRUE(engine_.completed);
  EXPECT_EQ(Number(), 3u);
  EXPECT_EQ(Main().count("data\\old.txt"), 0u);
  EXPECT_TRUE(HasStatus("File download completed."));
}

TEST_F(PatchRunTest, DenyAndBrokenAllowFiles) {
  ServeList("1 1.dpf 0\n");
  // "deny" stops the run after the server check without a box, while "no" raises the web folder
  // access box.
  Serve("web/patch_allow.txt", "deny");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(sink_.Texts().back(), "Checking server now.");

  Serve("web/patch_allow.txt", "no");
  Run();
  EXPECT_FALSE(engine_.completed);
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0], (testing::ShownBox{"Tessaril", "webfolder access error[check the web folder limit]"}));
}

TEST_F(PatchRunTest, UnreachableOrMissingWebFilesFailTheRun) {
  // Without the allow file the server answers with an error page, and the run ends as a connection
  // failure.
  fs::remove(server_root_.path() + "/web/patch_allow.txt");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(sink_.Texts().back(), "Failed to connect to patch server.");
  EXPECT_FALSE(fs::exists(client_ + "/patch_allow.txt")) << "a 404 page is not an allow file";

  Serve("web/patch_allow.txt", "allow");
  Run();  // the list is missing
  EXPECT_EQ(sink_.Texts().back(), "Failed to connect to patch server.");
  EXPECT_EQ(Number(), 0u);
}

TEST_F(PatchRunTest, HttpStatusTextsNameTheFile) {
  ServeList("1 missing.dpf 0\n");
  Run();
  EXPECT_TRUE(HasStatus("missing.dpf file does not exist.(Code:404)")) << Statuses();
  EXPECT_EQ(sink_.Texts().back(), "Failed to get missing.dpf file.");
  EXPECT_FALSE(engine_.completed);

  // Fetching from this folder gives 403, which has its own status text naming the file.
  config_.g_http_address = nginx_->Url("forbidden/");
  Run();
  EXPECT_TRUE(HasStatus("missing.dpf file cannot be downloaded.(Code:403)")) << Statuses();
}

TEST_F(PatchRunTest, FailingItemCommitsTheOnesBefore) {
  // Starting from 4: item 5 applies, item 6 is missing, so the number is committed at 5 and item 7
  // is never applied.
  WriteNumber(4);
  ServeArchive("5.dpf", {{"data\\five.txt", Bytes("5")}});
  ServeArchive("7.dpf", {{"data\\seven.txt", Bytes("7")}});
  ServeList("5 5.dpf 0\n6 6.dpf 0\n7 7.dpf 0\n");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(completions_, 0);
  EXPECT_EQ(Number(), 5u);
  EXPECT_EQ(Main().count("data\\five.txt"), 1u);
  EXPECT_EQ(Main().count("data\\seven.txt"), 0u);
  EXPECT_EQ(sink_.Texts().back(), "Failed to get 6.dpf file.");
}

TEST_F(PatchRunTest, RestartFlagCommitsItsOwnNumberAndRestarts) {
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("1")}});
  ServeArchive("2.dpf", {{"data\\two.txt", Bytes("2")}});
  // Flag 2 on item 1 commits at 1 and restarts before item 2 is applied.
  ServeList("1 1.dpf 2\n2 2.dpf 0\n");
  Run();
  EXPECT_EQ(restarter_.restarts, 1);
  EXPECT_EQ(Number(), 1u);
  EXPECT_EQ(Main().count("data\\one.txt"), 1u);
  EXPECT_EQ(Main().count("data\\two.txt"), 0u);
  EXPECT_FALSE(engine_.completed);
}

TEST_F(PatchRunTest, DeliveredLauncherRestarts) {
  // The bundle delivers a file named like g_patch_up_name, which the restarter sees as a pending
  // update, so the run commits at 1 and restarts.
  ServeBundle("1.vgz", {{"Tessaril.new", "#!/bin/sh\n"}});
  ServeArchive("2.dpf", {{"data\\two.txt", Bytes("2")}});
  ServeList("1 1.vgz 0\n2 2.dpf 0\n");
  Run();
  EXPECT_EQ(restarter_.restarts, 1);
  EXPECT_EQ(Number(), 1u);
  EXPECT_FALSE(engine_.completed);
}

TEST_F(PatchRunTest, MemoryBudgetCommitsAndRestarts) {
  ServeArchive("1.dpf", {{"data\\one.txt", tessaril::testing::RandomBytes(3000, 1)}});
  ServeArchive("2.dpf", {{"data\\two.txt", tessaril::testing::RandomBytes(3000, 2)}});
  ServeList("1 1.dpf 0\n2 2.dpf 0\n");
  // A 4000-byte budget leaves room for one 3000-byte entry but not for two, so item 2 does not fit
  // and the run commits item 1 and restarts.
  engine_.SetMemoryBudget([] { return uint64_t{4000}; });
  Run();
  EXPECT_EQ(restarter_.restarts, 1);
  EXPECT_EQ(Number(), 1u) << "items before the one that does not fit";
  EXPECT_EQ(Main().count("data\\one.txt"), 1u);
  EXPECT_EQ(Main().count("data\\two.txt"), 0u);
}

TEST_F(PatchRunTest, OnlyPatchEndsTheWindowWithoutCompleting) {
  ServeList("");
  // OnlyPatch among the launch words ends the dialog with 0 instead of signalling completion.
  Run("x OnlyPatch y");
  EXPECT_EQ(end_results_, std::vector<int>{0});
  EXPECT_EQ(completions_, 0);
  EXPECT_FALSE(engine_.completed);
}

TEST_F(PatchRunTest, TruncatedAndFailedDownloadsNeverAdvanceTheNumber) {
  // A patch file whose body stops halfway, from a server that says 1000.
  tessaril::testing::RawHttpServer raw({
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", {}},  // the size query
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(500, 'x'), {}},
  });
  config_.g_http_address = raw.Url("");
  // The local file with the same name must survive the failed download unchanged.
  WriteClient("1.txt", "an older good copy");
  ServeList("1 1.txt 0\n");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(Number(), 0u);
  EXPECT_EQ(sink_.Texts().back(), "Failed to get 1.txt file.");
  EXPECT_EQ(tessaril::testing::Text(tessaril::testing::ReadFile(client_ + "/1.txt")), "an older good copy");
}

TEST_F(PatchRunTest, BrokenBundleFailsTheUnpack) {
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("1")}});
  const std::string gz = tools::GzipBytes(std::string(5000, 'f'));
  Serve("files/2.vgz", gz.substr(0, gz.size() - 10));  // cut before its end
  ServeList("1 1.dpf 0\n2 2.vgz 0\n");
  Run();
  // Item 1 is committed before the broken bundle fails.
  EXPECT_EQ(Number(), 1u);
  EXPECT_EQ(sink_.Texts().back(), "Failed to unpack 2.vgz file.");
}

TEST_F(PatchRunTest, NamesLeavingTheClientFolderAreRefused) {
  // The list name points one level up; it is refused, and nothing lands outside the client folder.
  ServeList("1 ../outside.txt 0\n");
  Serve("outside.txt", "escape");
  Run();
  EXPECT_EQ(sink_.Texts().back(), "Failed to get ../outside.txt file.");
  EXPECT_TRUE(Escaped().empty());

  // Bundle entries are checked as well: a path with ".." inside a bundle fails the unpack.
  ServeBundle("2.vgz", {{"..\\escaped.txt", "x"}});
  ServeList("2 2.vgz 0\n");
  Run();
  EXPECT_EQ(sink_.Texts().back(), "Failed to unpack 2.vgz file.");
  EXPECT_TRUE(Escaped().empty());
}

TEST_F(PatchRunTest, LocalCopiesAreReusedWhenComplete) {
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("server copy")}});
  auto local = tessaril::testing::BuildPak({{"data\\one.txt", Bytes("local copy!")}});
  // The local copy has the server copy's size but different bytes; the result shows the local copy
  // was used.
  ASSERT_EQ(local.size(), fs::file_size(server_root_.path() + "/files/1.dpf"));
  WriteClient("1.dpf", std::string(local.begin(), local.end()));
  ServeList("1 1.dpf 0\n");
  Run();
  EXPECT_EQ(Main()["data\\one.txt"], Bytes("local copy!")) << "a complete local copy is used";

  // One byte short: downloaded instead.
  fs_main_ = BuildMain();
  WriteClient("data.dpk", std::string(fs_main_.begin(), fs_main_.end()));
  WriteNumber(0);
  WriteClient("1.dpf", std::string(local.begin(), local.end() - 1));
  Run();
  EXPECT_EQ(Main()["data\\one.txt"], Bytes("server copy"));
}

// ---- FTP ----

class FtpRunTest : public PatchRunTest {
 protected:
  void StartFtp(const tessaril::testing::VsftpdServer::Options& options = {}) {
    ftp_ = std::make_unique<tessaril::testing::VsftpdServer>(server_root_.path(), options);
    // 0 selects FTP; the files folder under the server root is the FTP path.
    config_.g_use_protocol = 0;
    config_.g_ftp_address = "127.0.0.1";
    config_.g_ftp_port = ftp_->port();
    config_.g_ftp_path = ftp_->ClientPath("files");
  }
  std::unique_ptr<tessaril::testing::VsftpdServer> ftp_;
};

TEST_F(FtpRunTest, PatchesOverAnonymousFtp) {
  StartFtp();
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("over ftp")}});
  ServeBundle("2.vgz", {{"ftp.txt", "bundle over ftp"}});
  ServeList("1 1.dpf 0\n2 2.vgz 0\n");
  Run();
  EXPECT_TRUE(engine_.completed) << Statuses();
  EXPECT_EQ(Number(), 2u);
  EXPECT_EQ(Main()["data\\one.txt"], Bytes("over ftp"));
  EXPECT_EQ(tessaril::testing::Text(tessaril::testing::ReadFile(client_ + "/ftp.txt")), "bundle over ftp");
}

// The server holds only One.dpf, so the lookup for one.dpf fails.
TEST_F(FtpRunTest, NamesDifferingInCaseAreNotAvailable) {
  StartFtp();
  ServeArchive("One.dpf", {{"data\\one.txt", Bytes("1")}});
  ServeList("1 one.dpf 0\n");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(sink_.Texts().back(), "Failed to get one.dpf file.");
}

TEST_F(FtpRunTest, UnreachableServerShowsItsBox) {
  StartFtp();
  // A loopback port with no listener, so the connection is refused.
  config_.g_ftp_port = tessaril::testing::FreeLoopbackPort();
  ServeList("1 1.dpf 0\n");
  Run();
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0], (testing::ShownBox{"Error", "Failed to connect to file server."}));
}

TEST_F(FtpRunTest, ServiceLoginWhereTheServersNeedOne) {
  ASSERT_TRUE(tessaril::testing::VsftpdServer::LoginSupported()) << "the tests run as root";
  fs::create_directories(server_root_.path() + "/private");
  tessaril::testing::VsftpdServer::Options options;
  options.user = "patcher";
  options.password = "s3cret@example.com";
  options.user_root = server_root_.path() + "/private";
  StartFtp(options);
  // With user_root, "/" is the private folder for the named user.
  config_.g_ftp_path = "/";
  {
    tools::PakWriter w;
    w.Add("data\\private.txt", "for logged-in users");
    auto image = w.Build();
    std::ofstream(server_root_.path() + "/private/1.dpf", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  ServeList("1 1.dpf 0\n");
  // Nation type 0 with server type 12 makes the engine log in with the configured user; server
  // type 1 further down logs in anonymously.
  config_.g_nation_type = 0;
  config_.g_server_type = 12;
  config_.g_ftp_user = "patcher";
  config_.g_ftp_password = "s3cret@example.com";
  Run();
  EXPECT_TRUE(engine_.completed) << Statuses();
  EXPECT_EQ(Main()["data\\private.txt"], Bytes("for logged-in users"));

  // Other service regions log in anonymously, and the anonymous root has
  // no such file.
  WriteNumber(0);
  config_.g_server_type = 1;
  Run();
  EXPECT_EQ(sink_.Texts().back(), "Failed to get 1.dpf file.");
}

// ---- Commit rules ----

class CommitTest : public PatchRunTest {
 protected:
  // Boxes that answer the repack question with `answer`.
  class AnsweringBoxes : public platform::MessageBoxes {
   public:
    explicit AnsweringBoxes(platform::MsgAnswer answer) : answer_(answer) {}
    platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons buttons,
                             platform::MsgIcon) override {
      shown.push_back({caption, text});
      // Only the Yes/No repack question gets the chosen answer; every other box gets Ok.
      return buttons == platform::MsgButtons::kYesNo ? answer_ : platform::MsgAnswer::kOk;
    }
    std::vector<testing::ShownBox> shown;

   private:
    platform::MsgAnswer answer_;
  };

  // A main archive whose large entry was replaced before: most of it is
  // free space.
  void MakeMostlyFree() {
    // Replacing the 20000-byte entry with 9 bytes leaves most of the archive as free space, and
    // lowering the repack threshold to 1000 lets that free space trigger the question.
    fs_main_ = tessaril::testing::BuildPak({{"data\\big.bin", tessaril::testing::RandomBytes(20000, 3)}});
    WriteClient("data.dpk", std::string(fs_main_.begin(), fs_main_.end()));
    archive::CDataPakUpdate up;
    up.AddSource(tessaril::testing::LoadPak(tessaril::testing::BuildPak({{"data\\big.bin", Bytes("small now")}})));
    ASSERT_TRUE(up.Open(client_ + "/data.dpk"));
    ASSERT_TRUE(up.UpdatePakData(nullptr, {}));
    engine_.SetRepackThreshold(1000);
  }
};

TEST_F(CommitTest, TheNumberNeverDecreases) {
  WriteNumber(7);
  ServeList("");
  Run();
  ASSERT_TRUE(engine_.completed);
  ASSERT_EQ(engine_.StoredPatchNumber(), 7u);
  // 3 is below the stored 7: Commit still reports success but leaves the number at 7.
  EXPECT_TRUE(engine_.Commit(3, false));
  EXPECT_EQ(Number(), 7u);
  EXPECT_TRUE(engine_.Commit(9, false));
  EXPECT_EQ(Number(), 9u);
  // The number file is rewritten as exactly 4 bytes, not appended to.
  EXPECT_EQ(fs::file_size(client_ + "/Tessaril.inf"), 4u);
}

TEST_F(CommitTest, RepackIsOfferedOnlyAtTheFinalCommit) {
  MakeMostlyFree();
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("1")}});
  ServeArchive("2.dpf", {{"data\\two.txt", Bytes("2")}});
  ServeArchive("3.dpf", {{"data\\three.txt", Bytes("3")}});
  ServeList("1 1.dpf 2\n2 2.dpf 0\n3 3.dpf 0\n");
  AnsweringBoxes boxes(platform::MsgAnswer::kYes);
  platform::SetBoxes(&boxes);
  Run();  // a flag-2 item: an intermediate commit, no question
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(restarter_.restarts, 1);
  const auto size_before = fs::file_size(client_ + "/data.dpk");

  Run();  // the next run ends with the final commit: asked, and repacked
  ASSERT_EQ(boxes.shown.size(), 1u);
  // The question shown is the text of message 34.
  EXPECT_EQ(boxes.shown[0].text, engine_.GetMsg(34));
  EXPECT_LT(fs::file_size(client_ + "/data.dpk"), size_before);
  // The temporary file used for the repack is gone afterwards.
  EXPECT_FALSE(fs::exists(client_ + "/tmpdata.dpk"));
  EXPECT_EQ(Main(), (Contents{{"data\\big.bin", Bytes("small now")},
                              {"data\\one.txt", Bytes("1")},
                              {"data\\two.txt", Bytes("2")},
                              {"data\\three.txt", Bytes("3")}}));
  EXPECT_TRUE(engine_.completed);
}

TEST_F(CommitTest, NoToTheRepackKeepsTheArchive) {
  MakeMostlyFree();
  const auto size_before = fs::file_size(client_ + "/data.dpk");
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("1")}});
  ServeList("1 1.dpf 0\n");
  AnsweringBoxes boxes(platform::MsgAnswer::kNo);
  platform::SetBoxes(&boxes);
  Run();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(fs::file_size(client_ + "/data.dpk"), size_before) << "the new entry went into free space";
  EXPECT_TRUE(engine_.completed);
}

TEST_F(CommitTest, MergeFailureShowsItsBoxAndKeepsTheNumber) {
  ServeArchive("1.dpf", {{"data\\one.txt", Bytes("1")}});
  ServeList("1 1.dpf 0\n");
  // A main archive that cannot be opened makes the merge fail, so the number stays at 0.
  WriteClient("data.dpk", "not an archive at all, so the merge cannot open it");
  Run();
  EXPECT_FALSE(engine_.completed);
  EXPECT_EQ(Number(), 0u);
  ASSERT_FALSE(boxes_.Shown().empty());
  EXPECT_EQ(boxes_.Shown().back(), (testing::ShownBox{"Error", "Failed to write file."}));
}

TEST_F(CommitTest, FailedDeleteScriptIsRemoved) {
  fs::create_directories(client_ + "/Corvane/LuaFiles514/Local");
  WriteClient("Corvane/LuaFiles514/Local/DeleteFiles.lua", "this does not load");
  script_present_ = false;  // the script fails to load
  engine_.Configure(config_, "");
  engine_.LoadDeleteList();
  // A script that fails to load is deleted from the client folder, and the delete list stays
  // empty.
  EXPECT_FALSE(fs::exists(client_ + "/Corvane/LuaFiles514/Local/DeleteFiles.lua"));
  EXPECT_TRUE(engine_.DeleteList().empty());
}

}  // namespace
}  // namespace tessaril::patch
