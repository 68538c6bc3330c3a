// Installing a published client end to end: nginx on loopback (HTTPS with
// a test CA, or HTTP behind a proxy that breaks chosen responses), the
// archive written by the publisher's tool, and the client folder as the
// current folder.
#include "fullclient/full_downloader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "patch/patch_engine.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "publish/publish.h"
#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class RecordingOwner : public DownloadOwner {
 public:
  std::string FormatMsg(int id, std::string_view arg) override { return engine_.FormatMsg(id, arg); }
  void SetPercent(float percent) override {
    std::lock_guard lock(mutex_);
    percents.push_back(percent);
  }
  void SetStatusText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    statuses.push_back(text);
  }
  std::mutex mutex_;
  std::vector<float> percents;
  std::vector<std::string> statuses;

 private:
  patch::CPatchEngine engine_{patch::UiLanguage::kEnglishUS};
};

class Boxes : public platform::MessageBoxes {
 public:
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons,
                           platform::MsgIcon) override {
    std::lock_guard lock(mutex_);
    shown.push_back(caption + ": " + text);
    return platform::MsgAnswer::kOk;
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mutex_);
    return shown;
  }
  std::mutex mutex_;
  std::vector<std::string> shown;
};

// Files of the published client, by relative path.
using Tree = std::map<std::string, std::string>;

Tree ClientFiles() {
  Tree t;
  t["readme.txt"] = "Welcome to Tessaril.\n";
  t["Data/map/town.gat"] = std::string(3000, 'g');
  t["Data/empty.bin"] = "";
  t["Corvane/LuaFiles514/Local/Local.lua"] = "g_nation_type = 1\n";
  t["big/one.dat"] = testing::Text(testing::RandomBytes(200000, 1));     // 13 chunks, last one short
  t["big/two.dat"] = testing::Text(testing::RandomBytes(16384 * 4, 2));  // exactly 4 chunks
  t["Tessaril"] = "#!/bin/sh\necho new launcher\n";
  t["Tessaril.inf"] = std::string("\x07\0\0\0", 4);
  return t;
}

class FullDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(client_.path());
    fs::current_path(client_.path());
    platform::SetBoxes(&boxes_);
    // The published files get fixed, distinct times.
    int64_t time = 1600000000;
    for (const auto& [rel, content] : ClientFiles()) {
      const std::string path = source_ / rel;
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << content;
      const struct timespec times[2] = {{time, 0}, {time, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      write_times_[rel] = time;
      time += 3600;
    }
  }
  void TearDown() override {
    platform::SetBoxes(nullptr);
    fs::current_path(old_cwd_);
    ::unsetenv("TESSARIL_CA_FILE");
  }

  // Publishes the client below server/full and names `archive_url` in the
  // list file.
  void Publish(const std::string& archive_url) {
    fs::create_directories(server_ / "full");
    tools::PublishOptions o;
    o.dir = source_.path();
    o.out = server_ / "full/client.tar";
    o.chunk_size = 16384;
    o.chunk_min = 65536;
    o.list = server_ / "full/list.txt";
    o.url = archive_url;
    std::string error;
    tools::PublishSummary summary;
    ASSERT_TRUE(tools::Publish(o, nullptr, &summary, &error)) << error;
  }

  DownloadSettings Settings(const std::string& list_url) {
    DownloadSettings s;
    s.full_address = list_url;
    s.inf_file_name = "Tessaril.inf";
    s.patch_up_name = "Tessaril.new";
    s.self_name = "Tessaril";
    return s;
  }

  std::string Client(const std::string& rel) { return testing::Text(testing::ReadFile(client_ / rel)); }

  // The installed client must be the published one, with the launcher's
  // own file under the delivery name.
  void ExpectInstalled() {
    for (const auto& [rel, content] : ClientFiles()) {
      const std::string target = rel == "Tessaril" ? "Tessaril.new" : rel;
      ASSERT_TRUE(fs::exists(client_ / target)) << target;
      EXPECT_EQ(Client(target), content) << target;
      struct stat st;
      ASSERT_EQ(::stat((client_ / target).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, write_times_[rel]) << target;
    }
    EXPECT_FALSE(fs::exists(client_ / "Tessaril")) << "the running launcher is never overwritten";
    for (const auto& e : fs::recursive_directory_iterator(client_.path())) {
      EXPECT_EQ(e.path().string().find(".tsdownload"), std::string::npos) << e.path();
    }
  }

  TempDir client_;
  TempDir source_;
  TempDir server_;
  Boxes boxes_;
  RecordingOwner owner_;
  std::map<std::string, int64_t> write_times_;

 private:
  fs::path old_cwd_;
};

TEST_F(FullDownloaderTest, InstallsOverHttpsAndSecondRunFetchesNothing) {
  testing::NginxServer::Options o;
  o.tls = true;
  testing::NginxServer nginx(server_.path(), o);
  ::setenv("TESSARIL_CA_FILE", nginx.CaFile().c_str(), 1);
  Publish(nginx.Url("full/client.tar"));

  FullDownloader first(&owner_, Settings(nginx.Url("full/list.txt")));
  ASSERT_TRUE(first.Run()) << testing::Text({}) << (boxes_.Shown().empty() ? "" : boxes_.Shown()[0]);
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_TRUE(first.NeedsRestart()) << "a file below Corvane arrived";
  ExpectInstalled();
  EXPECT_EQ(owner_.statuses.front(), "Attempt to connect file server. Please wait.");
  EXPECT_EQ(owner_.statuses[1], "Getting " + nginx.Url("full/client") + " file.");
  EXPECT_EQ(owner_.percents.back(), 100.0f);

  const std::string uninstall = Client("uninstall.lst");
  for (const char* line : {"readme.txt\r\n", "big\\one.dat\r\n", "Tessaril.new\r\n", "Data\\empty.bin\r\n"}) {
    EXPECT_NE(uninstall.find(line), std::string::npos) << line << " in\n" << uninstall;
  }

  const size_t before = nginx.SettledAccessLog().size();
  FullDownloader second(&owner_, Settings(nginx.Url("full/list.txt")));
  ASSERT_TRUE(second.Run());
  // The list, the archive's HEAD and its tail, and the launcher's own file:
  // it is checked under its name in the manifest, where the running
  // launcher is, and delivered again under the delivery name.
  const auto log = nginx.AccessLog(before + 4);
  std::string all;
  for (const auto& l : log) all += l + "\n";
  EXPECT_EQ(log.size(), before + 4) << all;
  EXPECT_EQ(Client("Tessaril.new"), ClientFiles()["Tessaril"]);
  EXPECT_FALSE(second.NeedsRestart());
}

TEST_F(FullDownloaderTest, OnlyTheMissingMarkerIsFetched) {
  testing::NginxServer nginx(server_.path());
  Publish(nginx.Url("full/client.tar"));
  ASSERT_TRUE(FullDownloader(&owner_, Settings(nginx.Url("full/list.txt"))).Run());
  fs::remove(client_ / "Tessaril.inf");
  const size_t before = nginx.SettledAccessLog().size();
  ASSERT_TRUE(FullDownloader(&owner_, Settings(nginx.Url("full/list.txt"))).Run());
  EXPECT_EQ(nginx.AccessLog(before + 5).size(), before + 5) << "list, HEAD, tail, the launcher, the marker";
  EXPECT_EQ(Client("Tessaril.inf"), ClientFiles()["Tessaril.inf"]);
}

TEST_F(FullDownloaderTest, CorruptedChunkIsFetchedAgainNeverWritten) {
  testing::NginxServer nginx(server_.path());
  testing::FlakyProxy proxy("127.0.0.1", nginx.port());
  Publish(proxy.Url("full/client.tar"));
  // Requests: 1 list, 2 HEAD, 3 tail, 4.. chunks of the first large file.
  proxy.AddFault({5, testing::FlakyProxy::FaultKind::kFlipByte, 100});
  ASSERT_TRUE(FullDownloader(&owner_, Settings(proxy.Url("full/list.txt"))).Run());
  ExpectInstalled();
  const auto requests = proxy.requests();
  ASSERT_GT(requests.size(), 6u);
  EXPECT_EQ(requests[4].range, requests[5].range) << "the damaged chunk is asked for again";
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(FullDownloaderTest, ServerWithoutByteRangesFailsAtOnce) {
  testing::NginxServer::Options o;
  o.byte_ranges = false;
  testing::NginxServer nginx(server_.path(), o);
  Publish(nginx.Url("full/client.tar"));
  FullDownloader d(&owner_, Settings(nginx.Url("full/list.txt")));
  EXPECT_FALSE(d.Run());
  EXPECT_EQ(boxes_.Shown(), std::vector<std::string>{"Error: 848A253F-2FC2-45F7-AA30-D244C1A80861"});
  EXPECT_EQ(owner_.statuses.back(), "Failed to connect to patch server.");
  EXPECT_EQ(nginx.AccessLog(2).size(), 2u) << "the list and one HEAD: no retries";
}

TEST_F(FullDownloaderTest, MissingListFileIsTriedThreeTimes) {
  testing::NginxServer nginx(server_.path());
  FullDownloader d(&owner_, Settings(nginx.Url("full/nothing.txt")));
  EXPECT_FALSE(d.Run());
  EXPECT_EQ(boxes_.Shown(), std::vector<std::string>{"Error: 535CD284-C084-42BC-97C1-F0A213CA92C7, 0x200003e9"});
  EXPECT_EQ(nginx.AccessLog(3).size(), 3u);
}

TEST_F(FullDownloaderTest, TooLittleFreeSpaceNamesTheSize) {
  testing::NginxServer nginx(server_.path());
  Publish(nginx.Url("full/client.tar"));
  FullDownloader d(&owner_, Settings(nginx.Url("full/list.txt")));
  uint64_t asked = 0;
  d.SetFreeSpaceQuery([&](const std::string&, uint64_t* bytes) {
    *bytes = 838860800;  // the margin alone: one file too many
    asked++;
    return true;
  });
  EXPECT_FALSE(d.Run());
  EXPECT_EQ(asked, 1u);
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].rfind("Error: Insufficient storage for repacking resource files. (800.", 0), 0u)
      << boxes_.Shown()[0];
  EXPECT_FALSE(fs::exists(client_ / "big/one.dat"));
  EXPECT_EQ(owner_.statuses.back(), "Failed to get " + nginx.Url("full/client") + " file.");
}

TEST(FormatByteSize, UnitsAndDecimals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 Bytes"},       {512, "512 Bytes"},          {1023, "1023 Bytes"},
      {1024, "1.00 KB"},    {1300000000, "1.21 GB"},     {uint64_t{5} << 40, "5.00 TB"},
      {uint64_t{3} << 50, "3072.00 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes, 2), text) << bytes;
}

// The launcher is killed in the middle of a large file; the next start
// fetches only the chunks that are missing.
TEST_F(FullDownloaderTest, KilledRunResumesWithTheMissingChunks) {
  testing::NginxServer nginx(server_.path());
  testing::FlakyProxy proxy("127.0.0.1", nginx.port());
  Publish(proxy.Url("full/client.tar"));
  // The sixth chunk of the first large file stalls: five are on disk when
  // the process dies.
  proxy.AddFault({3 + 6, testing::FlakyProxy::FaultKind::kStall, 0});

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FullDownloader d(nullptr, Settings(proxy.Url("full/list.txt")));
    d.Run();
    ::_exit(0);
  }
  for (int i = 0; i < 500 && proxy.requests().size() < 9; ++i) ::usleep(10000);
  ASSERT_GE(proxy.requests().size(), 9u);
  ::usleep(300000);  // the fifth chunk is written and counted meanwhile
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const size_t before = proxy.requests().size();
  FullDownloader again(&owner_, Settings(proxy.Url("full/list.txt")));
  ASSERT_TRUE(again.Run());
  ExpectInstalled();
  std::vector<std::string> ranges;
  const auto requests = proxy.requests();
  for (size_t i = before + 3; i < requests.size(); ++i) ranges.push_back(requests[i].range);
  // big/one.dat has 13 chunks: 5 were on disk. Then big/two.dat's 4
  // chunks, then the small files (the empty one needs no request).
  const size_t small_files = 5;
  EXPECT_EQ(ranges.size(), (13 - 5) + 4 + small_files);
}

}  // namespace
}  // namespace tessaril::fullclient
