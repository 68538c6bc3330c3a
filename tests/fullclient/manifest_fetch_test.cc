// FullDownloader's list file and manifest steps against servers on
// loopback: nginx serving a folder with a list file and a TAR archive, and
// canned answers where a request's head must be seen or nginx will not give
// the answer (a 200 to a ranged GET).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fullclient/full_downloader.h"
#include "fullclient/http.h"
#include "fullclient/tar_fixture.h"
#include "platform/message_box.h"
#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

using testing::Bytes;
using testing::NginxServer;
using testing::RawHttpServer;
using testing::TarBuilder;
using testing::TempDir;

// One recorded message box. The buttons are not kept, so comparisons check only text, caption and
// icon.
struct Box {
  std::string text;
  std::string caption;
  platform::MsgIcon icon;
  bool operator==(const Box&) const = default;
};

// Records every box instead of showing it, so tests can compare the exact texts and captions the
// downloader produced.
class RecordingBoxes : public platform::MessageBoxes {
 public:
  platform::MsgAnswer Show(const std::string& text, const std::string& caption, platform::MsgButtons,
                           platform::MsgIcon icon) override {
    // Show and the readers take the same lock, so a box recorded while a test is reading the list
    // cannot corrupt the vector.
    std::lock_guard lock(mutex_);
    boxes_.push_back({text, caption, icon});
    // Always answers OK, so the code under test goes on as if the user confirmed.
    return platform::MsgAnswer::kOk;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Box& b : boxes_) texts.push_back(b.text);
    return texts;
  }
  std::vector<Box> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Box> boxes_;
};

// An owner that supplies a caption. The error-caption test expects the string returned for id 18
// as the box caption; other ids echo their id and argument.
class FakeOwner : public DownloadOwner {
 public:
  std::string FormatMsg(int id, std::string_view arg) override {
    return id == 18 ? "Fehler" : "msg" + std::to_string(id) + "(" + std::string(arg) + ")";
  }
  void SetPercent(float) override {}
  void SetStatusText(const std::string&) override {}
};

// The requests nginx logged, as "METHOD URI STATUS".
std::vector<std::string> Requests(const NginxServer& server, size_t at_least) {
  std::vector<std::string> out;
  for (const std::string& line : server.AccessLog(at_least)) {
    // "CONN REQS METHOD URI STATUS": drop the two counters.
    size_t p = line.find(' ');
    p = line.find(' ', p + 1);
    out.push_back(line.substr(p + 1));
  }
  return out;
}

// Concatenates `pattern` `times` times, so {"HEAD", "GET"} with 3 gives six items in HEAD, GET
// order. A count of zero or less gives an empty vector.
std::vector<std::string> Repeat(std::vector<std::string> pattern, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

const std::string kSmallManifest =
    R"([{"filePath": "client/readme.txt", "fileSize": 5, "writeTime": 1700000000, "offset": 0,
       "checksum": 907060870},
      {"filePath": "data\\big.dpf", "fileSize": 3, "writeTime": 1, "offset": 1024, "checksum": 1,
       "chunkSize": 2, "chunkChecksum": [7, 8]}])";

// Same entries as kSmallManifest, field for field in JSON order. The first entry has no
// "chunkSize" or "chunkChecksum", so the tests expect 0 and an empty chunk list for it.
const std::vector<ManifestEntry> kSmallEntries = {
    {"client/readme.txt", 5, 1700000000, 0, 907060870, 0, {}},
    {"data\\big.dpf", 3, 1, 1024, 1, 2, {7, 8}},
};

class ManifestFetchTest : public ::testing::Test {
 protected:
  // Each test's boxes go to boxes_. TearDown clears the pointer so that no later code writes to
  // this destroyed recorder.
  void SetUp() override { platform::SetBoxes(&boxes_); }
  void TearDown() override { platform::SetBoxes(nullptr); }

  // A downloader whose list file is `list` on `server`.
  std::unique_ptr<FullDownloader> Downloader(const std::string& list_url, DownloadOwner* owner = nullptr) {
    DownloadSettings settings;
    settings.full_address = list_url;
    settings.inf_file_name = "tessaril.inf";
    auto d = std::make_unique<FullDownloader>(owner, std::move(settings));
    // Every downloader made here gets the same session timeouts.
    d->SetSessionTimeouts(5, 5);
    return d;
  }

  // Serves `archive` as client.tar and a list file naming it.
  void Publish(const std::vector<uint8_t>& archive) {
    // Writes the archive and a list file into the folder nginx serves. The list holds a comment
    // line, then the archive's URL, with CRLF endings.
    testing::WriteFile(root_ / "client.tar", archive);
    testing::WriteFile(root_ / "list.txt", Bytes("// archive\r\n" + nginx_.Url("client.tar") + "\r\n"));
  }

  // Builds a two-member archive plus an index holding `json`. The member data "hello" and "xyz"
  // match the fileSize values 5 and 3 in kSmallManifest.
  std::vector<uint8_t> ArchiveWith(const std::string& json) {
    TarBuilder tar;
    tar.Add("client/readme.txt", Bytes("hello"));
    tar.Add("data/big.dpf", Bytes("xyz"));
    tar.AddIndex(json);
    return tar.Finish();
  }

  // Members are initialized in declaration order, so root_ must come before nginx_, whose
  // initializer uses root_.path().
  TempDir root_;
  NginxServer nginx_{root_.path()};
  RecordingBoxes boxes_;
};

// ---- GetFullClientURL ----

TEST_F(ManifestFetchTest, ListFileGivesTheLastUrl) {
  // Comment lines, padding spaces and a blank line surround two URLs; the test expects only the
  // last URL, trimmed.
  testing::WriteFile(
      root_ / "list.txt",
      Bytes("\xEF\xBB\xBF// old\r\n http://h/old.tar \r\n\r\nhttp://h/new.tar  \r\n// end\r\n"));
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_EQ(d->ArchiveUrl(), "http://h/new.tar");
  EXPECT_TRUE(boxes_.Texts().empty());
  // A single successful GET shows that a good list file is fetched once.
  EXPECT_EQ(Requests(nginx_, 1), std::vector<std::string>{"GET /list.txt 200"});
}

TEST_F(ManifestFetchTest, MissingListFileIsTriedThreeTimes) {
  auto d = Downloader(nginx_.Url("missing.txt"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->GetFullClientURL());
  // Two pauses of 100 ms between the three attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Three failed attempts produce exactly one box, so the error is shown only after the last try.
  EXPECT_EQ(boxes_.boxes(), (std::vector<Box>{{"535CD284-C084-42BC-97C1-F0A213CA92C7, 0x200003e9", "Error",
                                               platform::MsgIcon::kError}}));
  EXPECT_EQ(Requests(nginx_, 3), Repeat({"GET /missing.txt 404"}, 3));
  EXPECT_EQ(d->ArchiveUrl(), "");
}

TEST_F(ManifestFetchTest, ListFileServerDownShowsTheTransferCode) {
  const uint16_t port = testing::FreeLoopbackPort();  // nothing listens there
  // Connecting to this port fails before any HTTP status exists, so the box carries the transfer
  // error code instead of an HTTP one.
  auto d = Downloader("http://127.0.0.1:" + std::to_string(port) + "/list.txt");
  EXPECT_FALSE(d->GetFullClientURL());
  // libcurl's CURLE_COULDNT_CONNECT.
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"535CD284-C084-42BC-97C1-F0A213CA92C7, 0x00000007"});
}

TEST_F(ManifestFetchTest, ListFileWithoutUrl) {
  // The file holds only a comment, a blank line and a whitespace line. The fetch succeeds, but no
  // URL is found, and this failure is not retried: one request is logged.
  testing::WriteFile(root_ / "list.txt", Bytes("\xEF\xBB\xBF// nothing yet\r\n\r\n   \n"));
  auto d = Downloader(nginx_.Url("list.txt"));
  EXPECT_FALSE(d->GetFullClientURL());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"B89FF5E6-86CE-40E2-BBC9-0DAD80359785"});
  EXPECT_EQ(Requests(nginx_, 1), std::vector<std::string>{"GET /list.txt 200"});
}

TEST_F(ManifestFetchTest, ErrorBoxCaptionComesFromTheOwner) {
  testing::WriteFile(root_ / "list.txt", Bytes("// empty\n"));
  FakeOwner owner;
  // Without an owner the caption is "Error" (see the test above); with one, the caption comes from
  // the owner's FormatMsg.
  auto d = Downloader(nginx_.Url("list.txt"), &owner);
  EXPECT_FALSE(d->GetFullClientURL());
  EXPECT_EQ(
      boxes_.boxes(),
      (std::vector<Box>{{"B89FF5E6-86CE-40E2-BBC9-0DAD80359785", "Fehler", platform::MsgIcon::kError}}));
}

// ---- FetchManifest ----

TEST_F(ManifestFetchTest, FetchesAndParsesTheManifest) {
  Publish(ArchiveWith(kSmallManifest));
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_EQ(d->ArchiveUrl(), nginx_.Url("client.tar"));
  ASSERT_TRUE(d->FetchManifest());
  EXPECT_EQ(d->Entries(), kSmallEntries);
  EXPECT_TRUE(boxes_.Texts().empty());
  // The manifest step sends a HEAD for the length and then a ranged GET, which nginx answers with
  // 206.
  EXPECT_EQ(Requests(nginx_, 3),
            (std::vector<std::string>{"GET /list.txt 200", "HEAD /client.tar 200", "GET /client.tar 206"}));
}

TEST_F(ManifestFetchTest, LargeArchiveIsReadFromItsTail) {
  // Over 10 MiB: the member in front lies outside the tail that is fetched.
  TarBuilder tar;
  // The leading member is larger than the tail window, so the test passes only if the index is
  // found within the fetched tail and nothing before it is needed.
  tar.Add("data/huge.bin", testing::RandomBytes(kManifestTail + 100000, 5));
  tar.AddIndex(kSmallManifest);
  Publish(tar.Finish());
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  ASSERT_TRUE(d->FetchManifest());
  EXPECT_EQ(d->Entries(), kSmallEntries);
  EXPECT_TRUE(boxes_.Texts().empty());
}

TEST_F(ManifestFetchTest, ServerWithoutByteRangesFailsAtOnce) {
  // The nginx directive max_ranges 0 turns off byte-range support. It serves the same folder, so
  // the list must name this server's URL, not nginx_'s.
  NginxServer no_ranges(root_.path(), {.extra_server_config = "max_ranges 0;"});
  TarBuilder tar;
  tar.AddIndex("[]");
  testing::WriteFile(root_ / "client.tar", tar.Finish());
  testing::WriteFile(root_ / "list.txt", Bytes(no_ranges.Url("client.tar") + "\n"));
  auto d = Downloader(no_ranges.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_FALSE(d->FetchManifest());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"848A253F-2FC2-45F7-AA30-D244C1A80861"});
  // No retry, no tail request.
  EXPECT_EQ(Requests(no_ranges, 2), (std::vector<std::string>{"GET /list.txt 200", "HEAD /client.tar 200"}));
}

TEST_F(ManifestFetchTest, MissingArchiveFailsTheHeadPhase) {
  testing::WriteFile(root_ / "list.txt", Bytes(nginx_.Url("gone.tar") + "\n"));
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_FALSE(d->FetchManifest());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"3E2C9C4C-BFCA-45D6-B800-1FF0442F7453, 0x200003e9"});
  std::vector<std::string> expected = {"GET /list.txt 200"};
  for (const std::string& r : Repeat({"HEAD /gone.tar 404"}, 3)) expected.push_back(r);
  // The HEAD phase is tried three times on a 404, and no GET follows any of them.
  EXPECT_EQ(Requests(nginx_, 4), expected);
}

TEST_F(ManifestFetchTest, ArchiveWithoutIndexIsTriedThreeTimes) {
  TarBuilder tar;
  tar.Add("client/readme.txt", Bytes("hello"));
  Publish(tar.Finish());
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_FALSE(d->FetchManifest());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"FE4ADB56-216E-4591-A49F-96296239CC27"});
  std::vector<std::string> expected = {"GET /list.txt 200"};
  // An archive without an index costs a HEAD and a GET on each of the three attempts.
  for (const std::string& r : Repeat({"HEAD /client.tar 200", "GET /client.tar 206"}, 3))
    expected.push_back(r);
  EXPECT_EQ(Requests(nginx_, 7), expected);
}

TEST_F(ManifestFetchTest, BadManifestCrcIsReportedOnTheLastAttempt) {
  TarBuilder tar;
  tar.Add("client/readme.txt", Bytes("hello"));
  // The third argument sets the member's checksum value; the test name says it does not match, so
  // the check fails on every attempt, and only the last attempt reports it.
  tar.Add(".index", Bytes("[]"), 0x12345678);
  Publish(tar.Finish());
  auto d = Downloader(nginx_.Url("list.txt"));
  ASSERT_TRUE(d->GetFullClientURL());
  EXPECT_FALSE(d->FetchManifest());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"EC776BC3-AABA-4473-B475-86F8C4B73A6C"});
  EXPECT_EQ(Requests(nginx_, 7).size(), 7u);  // the list, then three HEAD and GET pairs
}

TEST_F(ManifestFetchTest, InvalidManifestShowsTheParserMessage) {
  struct Case {
    std::string json;
    std::string box;
  };
  const Case cases[] = {
      {"{}", "56BC4CE5-E659-4881-9F2F-370C17EF42FC, The JSON element does not have the requested type."},
      {R"([{"filePath": "../launcher", "fileSize": 1, "writeTime": 2, "offset": 3, "checksum": 4}])",
       "56BC4CE5-E659-4881-9F2F-370C17EF42FC, path leaves the client folder: ../launcher"},
  };
  for (const Case& c : cases) {
    // Each case gets its own recorder, so its box list holds only that case's message; boxes_ is
    // reinstalled after each case.
    RecordingBoxes boxes;
    platform::SetBoxes(&boxes);
    // Publish overwrites list.txt and client.tar, so each case's downloader sees the new archive.
    Publish(ArchiveWith(c.json));
    auto d = Downloader(nginx_.Url("list.txt"));
    ASSERT_TRUE(d->GetFullClientURL());
    EXPECT_FALSE(d->FetchManifest());
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.box});
    platform::SetBoxes(&boxes_);
  }
  // Not retried: one HEAD and one GET per case.
  const std::vector<std::string> pattern = {"GET /list.txt 200", "HEAD /client.tar 200",
                                            "GET /client.tar 206"};
  // Six log lines in all: a list GET plus one HEAD/GET pair per case, because a parse error is not
  // retried.
  EXPECT_EQ(Requests(nginx_, 6), Repeat(pattern, 2));
}

// ---- the requests themselves, seen by a canned-answer server ----

std::string HeadReply(uint64_t length) {
  // Connection: close makes the client open a new connection for each request, so each canned
  // reply answers exactly one request.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
         "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
}

std::string PartialReply(const std::vector<uint8_t>& body) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + testing::Text(body);
}

// The downloader's archive URL is set through a list file on nginx.
class ManifestRangeTest : public ManifestFetchTest {
 protected:
  // EXPECT rather than ASSERT, so the downloader is returned even if the list step fails and the
  // caller's own checks report the failure.
  std::unique_ptr<FullDownloader> PointedAt(const std::string& archive_url) {
    testing::WriteFile(root_ / "list.txt", Bytes(archive_url + "\n"));
    auto d = Downloader(nginx_.Url("list.txt"));
    EXPECT_TRUE(d->GetFullClientURL());
    return d;
  }
};

TEST_F(ManifestRangeTest, TailRangeFollowsTheLength) {
  // The server announces a length and answers the range with a small tail
  // that holds the manifest; the request must ask for the right range.
  TarBuilder tar;
  tar.Add("x", Bytes("x"));
  tar.AddIndex(kSmallManifest);
  // The same small archive is the 206 body for every case, whatever range is asked for, so only
  // the request line shows how the length was used.
  const std::vector<uint8_t> tail = tar.Finish();
  struct Case {
    uint64_t length;
    std::string range;
  };
  // The range is from max(0, length - kManifestTail) to length - 1. For length 5 << 32 =
  // 21474836480, the start is 21474836480 - 10485760 = 21464350720 and the end is 21474836479. At
  // length 5000 the start clamps to 0.
  const Case cases[] = {
      {5000, "Range: bytes=0-4999"},
      {kManifestTail, "Range: bytes=0-10485759"},
      {kManifestTail + 1, "Range: bytes=1-10485760"},
      {uint64_t{5} << 32, "Range: bytes=21464350720-21474836479"},
  };
  for (const Case& c : cases) {
    RawHttpServer server({{HeadReply(c.length)}, {PartialReply(tail)}});
    auto d = PointedAt(server.Url("client.tar"));
    ASSERT_TRUE(d->FetchManifest()) << c.length;
    EXPECT_EQ(d->Entries(), kSmallEntries);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // rfind with position 0 matches only at the start, so this checks that the request line begins
    // the request.
    EXPECT_EQ(requests[0].rfind("HEAD /client.tar HTTP/1.1\r\n", 0), 0u) << requests[0];
    // The HEAD must not carry a Range header; only the GET does.
    EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
    EXPECT_EQ(requests[1].rfind("GET /client.tar HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find("\r\n" + c.range + "\r\n"), std::string::npos) << requests[1];
  }
  EXPECT_TRUE(boxes_.Texts().empty());
}

TEST_F(ManifestRangeTest, WholeBodyInsteadOfRangeFailsTheTailPhase) {
  TarBuilder tar;
  tar.AddZeroBlocks(1);
  tar.AddIndex("[]");
  const std::vector<uint8_t> archive = tar.Finish();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                         "\r\nConnection: close\r\n\r\n" + testing::Text(archive);
  const RawHttpServer::Reply head{HeadReply(archive.size())};
  // The replies are listed in order for three attempts. Each ranged GET gets a 200 with the whole
  // body, which the tail phase treats as a failure, and that failure is retried.
  RawHttpServer server({head, {ok}, head, {ok}, head, {ok}});
  auto d = PointedAt(server.Url("client.tar"));
  EXPECT_FALSE(d->FetchManifest());
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"79643D97-CF87-425D-B358-A824B180DEEE, 0x200003e9"});
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(ManifestRangeTest, CrcMismatchOnAnEarlierAttemptIsFetchedAgain) {
  // The first tail is damaged in transfer, the second is right.
  TarBuilder good;
  good.Add("x", Bytes("x"));
  // AddIndex returns the index's position in the archive. Adding one block skips its header, so
  // the flipped byte lies in the manifest text.
  const size_t at = good.AddIndex(kSmallManifest);
  const std::vector<uint8_t> tail = good.Finish();
  std::vector<uint8_t> damaged = tail;
  // XOR 0x20 changes one bit of that byte, which changes the data's checksum.
  damaged[at + testing::kTarBlock + 3] ^= 0x20;
  RawHttpServer server(
      {{HeadReply(tail.size())}, {PartialReply(damaged)}, {HeadReply(tail.size())}, {PartialReply(tail)}});
  auto d = PointedAt(server.Url("client.tar"));
  ASSERT_TRUE(d->FetchManifest());
  EXPECT_EQ(d->Entries(), kSmallEntries);
  // No box is shown because the checksum error on the first attempt is retried, and the second
  // attempt succeeds.
  EXPECT_TRUE(boxes_.Texts().empty());
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace tessaril::fullclient
