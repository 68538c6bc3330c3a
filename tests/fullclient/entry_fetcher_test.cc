// The archive entry fetcher against nginx (order, bytes, later failures)
// and against canned answers (CRC retry, three failures, wrong status).
#include "fullclient/entry_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fullclient/full_downloader.h"
#include "fullclient/http.h"
#include "fullclient/tar_fixture.h"
#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

using namespace std::chrono_literals;
using testing::NginxServer;
using testing::RandomBytes;
using testing::RawHttpServer;
using testing::TempDir;
using testing::WriteFile;

struct Member {
  ManifestEntry entry;
  std::vector<uint8_t> data;
};

// An archive of files of the given sizes.
std::vector<uint8_t> MakeArchive(const std::vector<size_t>& sizes, std::vector<Member>* members) {
  testing::TarBuilder tar;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Member m;
    m.data = RandomBytes(sizes[i], static_cast<uint32_t>(i + 1));
    m.entry.filePath = "dir\\file" + std::to_string(i);
    m.entry.fileSize = sizes[i];
    m.entry.writeTime = 1600000000 + i;
    m.entry.checksum = Crc32(0, m.data.data(), m.data.size());
    m.entry.offset = tar.Add("dir/file" + std::to_string(i), m.data);
    members->push_back(std::move(m));
  }
  return tar.Finish();
}

size_t CountGets(const std::vector<std::string>& log) {
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" GET ") != std::string::npos; }));
}

std::string Reply(int status, const std::vector<uint8_t>& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body.begin(), body.end());
}

std::string RangeHeader(const ManifestEntry& e) {
  return "Range: bytes=" + std::to_string(e.offset + 512) + "-" + std::to_string(e.offset + 512 + e.fileSize - 1) +
         "\r\n";
}

class EntryFetcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpConnection> Connect(const std::string& url) {
    return std::make_shared<HttpConnection>(session_, url);
  }
  // nginx serving an archive of files of these sizes.
  std::string Serve(const std::vector<size_t>& sizes) {
    std::filesystem::create_directories(dir_ / "srv");
    WriteFile(dir_ / "srv/Client.tar", MakeArchive(sizes, &members_));
    server_ = std::make_unique<NginxServer>(dir_ / "srv");
    return server_->Url("Client.tar");
  }

  TempDir dir_;
  std::shared_ptr<HttpSession> session_ = std::make_shared<HttpSession>();
  std::vector<Member> members_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(EntryFetcherTest, EmptyQueueEndsAtOnceWithoutError) {
  // A closed port: any request would fail and set error.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/Client.tar";
  ArchiveEntryFetcher fetcher(Connect(url), url);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_FALSE(fetcher.Error());
}

TEST_F(EntryFetcherTest, SingleFileThenTheEnd) {
  const std::string url = Serve({5000});
  ArchiveEntryFetcher fetcher(Connect(url), url);
  fetcher.Enqueue(members_[0].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fetcher.Next(&entry, &bytes)) << fetcher.ErrorText();
  EXPECT_EQ(entry, members_[0].entry);
  EXPECT_EQ(bytes, members_[0].data);
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_FALSE(fetcher.Error());
  EXPECT_EQ(CountGets(server_->AccessLog(1)), 1u);
}

// Files come out in queue order, not archive order, each with exactly its
// own bytes (one byte, several read buffers, block-aligned).
TEST_F(EntryFetcherTest, FilesInQueueOrder) {
  const std::string url = Serve({1, 20000, 512, 777, 8192});
  const std::vector<size_t> order = {3, 0, 4, 1, 2};
  ArchiveEntryFetcher fetcher(Connect(url), url);
  for (size_t i : order) fetcher.Enqueue(members_[i].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  for (size_t i : order) {
    ASSERT_TRUE(fetcher.Next(&entry, &bytes)) << fetcher.ErrorText();
    EXPECT_EQ(entry, members_[i].entry) << i;
    EXPECT_EQ(bytes, members_[i].data) << i;
  }
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_FALSE(fetcher.Error());
  const std::vector<std::string> log = server_->AccessLog(order.size());
  EXPECT_EQ(CountGets(log), order.size());
  for (const std::string& line : log) EXPECT_NE(line.find(" GET /Client.tar 206"), std::string::npos) << line;
}

TEST_F(EntryFetcherTest, WrongCrcIsFetchedAgainAndDeliveredOnce) {
  std::vector<Member> m;
  MakeArchive({3000}, &m);
  std::vector<uint8_t> bad = m[0].data;
  bad[1234] ^= 0x40;
  RawHttpServer raw({{Reply(206, bad)}, {Reply(206, m[0].data)}});
  ArchiveEntryFetcher fetcher(Connect(raw.Url("Client.tar")), raw.Url("Client.tar"));
  fetcher.Enqueue(m[0].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fetcher.Next(&entry, &bytes)) << fetcher.ErrorText();
  EXPECT_EQ(bytes, m[0].data);
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_FALSE(fetcher.Error());
  EXPECT_EQ(raw.connections(), 2);
  for (const std::string& head : raw.requests()) {
    EXPECT_NE(head.find(RangeHeader(m[0].entry)), std::string::npos) << head;
  }
}

// The third failure ends the run; the file after it is never requested.
TEST_F(EntryFetcherTest, ThreeFailuresEndTheRun) {
  std::vector<Member> m;
  MakeArchive({3000, 100}, &m);
  std::vector<uint8_t> bad = m[0].data;
  bad[0] ^= 1;
  RawHttpServer raw({{Reply(206, bad)}});
  ArchiveEntryFetcher fetcher(Connect(raw.Url("Client.tar")), raw.Url("Client.tar"));
  fetcher.Enqueue(m[0].entry);
  fetcher.Enqueue(m[1].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "two pauses of 100 ms";
  EXPECT_TRUE(fetcher.Error());
  EXPECT_EQ(fetcher.ErrorText(), "C03FC437-CA56-4A8F-A1D9-FD2CCA93FF6D, 0x200003eb");
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(raw.connections(), 3);
  for (const std::string& head : raw.requests()) {
    EXPECT_NE(head.find(RangeHeader(m[0].entry)), std::string::npos) << head;
  }
}

TEST_F(EntryFetcherTest, StatusOtherThan206Fails) {
  std::vector<Member> m;
  MakeArchive({100}, &m);
  RawHttpServer raw({{Reply(200, m[0].data)}});
  ArchiveEntryFetcher fetcher(Connect(raw.Url("Client.tar")), raw.Url("Client.tar"));
  fetcher.Enqueue(m[0].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_EQ(fetcher.ErrorText(), WithCode(errors::kEntryFetch, kUnexpectedStatus));
  EXPECT_EQ(raw.connections(), 3);
}

TEST_F(EntryFetcherTest, NetworkFailureCarriesTheTransferCode) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/Client.tar";
  std::vector<Member> m;
  MakeArchive({100}, &m);
  ArchiveEntryFetcher fetcher(Connect(url), url);
  fetcher.Enqueue(m[0].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_TRUE(fetcher.Error());
  EXPECT_EQ(fetcher.ErrorText(), WithCode(errors::kEntryFetch, 7));  // CURLE_COULDNT_CONNECT
}

// Files handed over before a failure stay handed over; nothing after the
// failing file is requested.
TEST_F(EntryFetcherTest, FailureAfterEarlierFilesWereDelivered) {
  const std::string url = Serve({100, 200, 300});
  ManifestEntry broken = members_[1].entry;
  broken.checksum ^= 1;
  ArchiveEntryFetcher fetcher(Connect(url), url);
  fetcher.Enqueue(members_[0].entry);
  fetcher.Enqueue(broken);
  fetcher.Enqueue(members_[2].entry);
  fetcher.Start();
  ManifestEntry entry;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fetcher.Next(&entry, &bytes)) << fetcher.ErrorText();
  EXPECT_EQ(bytes, members_[0].data);
  EXPECT_FALSE(fetcher.Next(&entry, &bytes));
  EXPECT_TRUE(fetcher.Error());
  EXPECT_EQ(fetcher.ErrorText(), WithCode(errors::kEntryFetch, kCrcMismatch));
  EXPECT_EQ(bytes, members_[0].data) << "the caller's bytes are left alone";
  EXPECT_EQ(CountGets(server_->AccessLog(4)), 4u);
}

TEST_F(EntryFetcherTest, DestroyingWhileTheWorkerWaitsForTheSlotEndsPromptly) {
  const std::string url = Serve({100, 200, 300});
  auto fetcher = std::make_unique<ArchiveEntryFetcher>(Connect(url), url);
  for (const Member& m : members_) fetcher->Enqueue(m.entry);
  fetcher->Start();
  ASSERT_EQ(server_->AccessLog(1).size(), 1u);
  std::this_thread::sleep_for(50ms);  // the first file sits in the slot
  const auto start = std::chrono::steady_clock::now();
  fetcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(server_->AccessLog().size(), 1u) << "nothing fetched after the stop";
}

}  // namespace
}  // namespace tessaril::fullclient
