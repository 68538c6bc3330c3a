// The libcurl transport against real servers on loopback: nginx and a
// canned-answer server for HTTP, vsftpd for FTP.
#include "patch/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::patch {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FreeLoopbackPort;
using testing::NginxServer;
using testing::RandomBytes;
using testing::RawHttpServer;
using testing::TempDir;
using testing::VsftpdServer;
using testing::WriteFile;

// Trace lines go to a file of this process, so that a test can read what
// the transport traced. The trace sink reads the variable once, at its first
// use, which comes later than this.
const std::string kTracePath = [] {
  // The file name carries the process id, so test processes that run at the same time each trace
  // to their own file. The lambda runs during static initialization, before main and before any
  // test creates a transport.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tessaril-transfer-trace-" + std::to_string(::getpid()) + ".log"))
                         .string();
  ::setenv("TESSARIL_TRACE", path.c_str(), 1);
  // curl honours proxy variables; the servers here are on loopback.
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  // The same path is both the value the trace sink is told about and the file that
  // PasswordIsNeverTraced reads back.
  return path;
}();

// gtest calls a global environment's TearDown once, after every test has run, so the trace file
// outlives each single test and is removed only at the end of the run.
class TraceFileCleanup : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove(kTracePath); }
};
// gtest takes ownership of the environment. The pointer is kept only so that the registration
// happens as a side effect of static initialization.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TraceFileCleanup);

// Copies the bytes into a string, so bodies can be compared with ==, searched with find and cut
// with substr.
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Records what a transfer reports; can end it at the response or after a
// number of bytes.
struct Recorder : TransferSink {
  // Counts OnResponse calls. Completed and broken transfers are expected to report exactly once,
  // and transfers that were never opened report zero times.
  int responses = 0;
  // Stays -1 until a response is reported. FTP transfers report 0 here, because they have no HTTP
  // code.
  int status = -1;
  // Empty when the server gave no size, as with chunked coding, a body that ends at close, or a
  // 204.
  std::optional<uint64_t> length;
  std::string body;
  // Counts OnData calls. Tests use it to show that a large body comes in more than one callback,
  // and that a stop ends the transfer after the first one.
  int pieces = 0;
  // Set if bytes arrive before any response was reported. Every test expects the response report
  // to come first.
  bool data_before_response = false;
  bool stop_at_response = false;
  // SIZE_MAX means the byte count never ends the transfer.
  size_t stop_after_bytes = SIZE_MAX;

  bool OnResponse(int s, std::optional<uint64_t> n) override {
    ++responses;
    status = s;
    length = n;
    // Returning false asks the transport to end the transfer. Tests expect the result to be
    // kStopped, with no data delivered.
    return !stop_at_response;
  }
  bool OnData(const uint8_t* data, size_t n) override {
    if (responses == 0) data_before_response = true;
    body.append(reinterpret_cast<const char*>(data), n);
    ++pieces;
    // With stop_after_bytes = 1, the first non-empty piece already makes body.size() at least 1,
    // so the check 1 < 1 fails. The transfer stops after exactly one piece, whatever its size.
    return body.size() < stop_after_bytes;
  }
};

// Gives readable names in failure messages. The "?" after the switch covers any value outside the
// four enumerators.
const char* Name(TransferResult r) {
  switch (r) {
    case TransferResult::kComplete: return "kComplete";
    case TransferResult::kStopped: return "kStopped";
    case TransferResult::kNotOpened: return "kNotOpened";
    case TransferResult::kBroken: return "kBroken";
  }
  return "?";
}

}  // namespace

// Defined in tessaril::patch itself, not in the anonymous namespace, because argument-dependent
// lookup for TransferResult searches only the enum's own namespace. gtest then prints names
// instead of numbers.
void PrintTo(TransferResult r, std::ostream* os) { *os << Name(r); }

namespace {

// ---------------------------------------------------------------------------
// HTTP against nginx

class HttpTransferTest : public ::testing::Test {
 protected:
  // The 300000-byte body is big enough to arrive in several pieces. The 1000-byte body goes under
  // a name with a blank. The 50000-byte body is served without a length.
  void SetUp() override {
    big_ = Str(RandomBytes(300000, 1));
    spaced_ = Str(RandomBytes(1000, 2));
    unsized_ = Str(RandomBytes(50000, 3));
    WriteFile(root_ / "big.bin", Bytes(big_));
    WriteFile(root_ / "with space.bin", Bytes(spaced_));
    WriteFile(root_ / "empty.bin", {});
    // Tests fetch this file both as nolength/n.bin and as nolength-close/n.bin, and in both cases
    // expect no Content-Length to be reported.
    std::filesystem::create_directory(root_ / "nolength");
    WriteFile(root_ / "nolength/n.bin", Bytes(unsized_));
    NginxServer::Options options;
    // A 302 whose target is a file: URL, used to check that a redirect cannot lead the transport
    // to a local file.
    options.extra_server_config = "    location = /to-file { return 302 file:///etc/hostname; }\n";
    server_ = std::make_unique<NginxServer>(root_.path(), options);
    // One transport serves every request in a test, so connection reuse and usability after a stop
    // can be observed.
    transport_ = MakeCurlTransport();
  }
  void TearDown() override {
    // Server logs are printed only when the test failed.
    if (server_ && HasFailure()) std::cerr << server_->Logs();
  }

  TempDir root_;
  std::string big_, spaced_, unsized_;
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<Transport> transport_;
};

// The cases cover a plain file, a name that needs escaping, an empty body (length 0 is reported,
// not an empty optional) and a redirect. For the redirect, only the final 200 is reported, once.
TEST_F(HttpTransferTest, GetReportsStatusAndLengthThenTheExactBytes) {
  struct Case {
    const char* path;
    const std::string* content;
  };
  // The expected body of empty.bin.
  const std::string none;
  for (const Case& c : {Case{"big.bin", &big_}, Case{"with space.bin", &spaced_}, Case{"empty.bin", &none},
                        Case{"redirect/big.bin", &big_}}) {
    SCOPED_TRACE(c.path);
    Recorder sink;
    EXPECT_EQ(transport_->Get(server_->Url(c.path), sink), TransferResult::kComplete);
    EXPECT_EQ(sink.responses, 1);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.length, std::optional<uint64_t>(c.content->size()));
    EXPECT_FALSE(sink.data_before_response);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints only the size and not up to 300000
    // random bytes.
    EXPECT_TRUE(sink.body == *c.content) << "got " << sink.body.size() << " bytes";
  }
}

TEST_F(HttpTransferTest, LargeBodyArrivesInPieces) {
  Recorder sink;
  ASSERT_EQ(transport_->Get(server_->Url("big.bin"), sink), TransferResult::kComplete);
  // More than one OnData call for 300000 bytes. The body must still join up to the exact content.
  EXPECT_GT(sink.pieces, 1);
  EXPECT_TRUE(sink.body == big_);
}

// HTTP error statuses are still kComplete: the transport passes the status and the server's error
// page to the sink, and leaves the judgment to the caller.
TEST_F(HttpTransferTest, ErrorStatusesReachTheSinkWithTheirBody) {
  for (auto [path, status] : {std::pair{"missing.bin", 404}, std::pair{"forbidden/big.bin", 403}}) {
    SCOPED_TRACE(path);
    Recorder sink;
    EXPECT_EQ(transport_->Get(server_->Url(path), sink), TransferResult::kComplete);
    EXPECT_EQ(sink.responses, 1);
    EXPECT_EQ(sink.status, status);
    ASSERT_TRUE(sink.length.has_value());
    EXPECT_EQ(*sink.length, sink.body.size());
    // nginx's error page contains the status digits, which shows that the body is the server's
    // page.
    EXPECT_NE(sink.body.find(std::to_string(status)), std::string::npos);  // nginx's error page
  }
}

TEST_F(HttpTransferTest, BodyWithoutContentLengthIsReadToItsEnd) {
  // Chunked coding, and a body that ends with the connection.
  for (const char* path : {"nolength/n.bin", "nolength-close/n.bin"}) {
    SCOPED_TRACE(path);
    Recorder sink;
    EXPECT_EQ(transport_->Get(server_->Url(path), sink), TransferResult::kComplete);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.length, std::nullopt);
    EXPECT_TRUE(sink.body == unsized_) << "got " << sink.body.size() << " bytes";
  }
}

// Three transfers on one transport. The third must succeed in full after two transfers that the
// sink cut off.
TEST_F(HttpTransferTest, SinkEndsTheTransferAndTheTransportStaysUsable) {
  Recorder at_response;
  at_response.stop_at_response = true;
  EXPECT_EQ(transport_->Get(server_->Url("big.bin"), at_response), TransferResult::kStopped);
  EXPECT_EQ(at_response.responses, 1);
  EXPECT_EQ(at_response.status, 200);
  // Stopping at the response means OnData is never called.
  EXPECT_TRUE(at_response.body.empty());

  Recorder after_first_piece;
  after_first_piece.stop_after_bytes = 1;
  EXPECT_EQ(transport_->Get(server_->Url("big.bin"), after_first_piece), TransferResult::kStopped);
  EXPECT_EQ(after_first_piece.pieces, 1);
  EXPECT_LT(after_first_piece.body.size(), big_.size());
  // The bytes that did arrive are an exact prefix of the file.
  EXPECT_EQ(after_first_piece.body, big_.substr(0, after_first_piece.body.size()));

  Recorder whole;
  EXPECT_EQ(transport_->Get(server_->Url("big.bin"), whole), TransferResult::kComplete);
  EXPECT_TRUE(whole.body == big_);
}

// Even when no body would follow, the sink's refusal at the response turns the result into
// kStopped, not kComplete.
TEST_F(HttpTransferTest, StopOnAnEmptyBodyIsStopped) {
  Recorder sink;
  sink.stop_at_response = true;
  EXPECT_EQ(transport_->Get(server_->Url("empty.bin"), sink), TransferResult::kStopped);
  EXPECT_EQ(sink.responses, 1);
}

// The 404 in the middle (i == 1) shows that an error response does not cost the kept connection.
TEST_F(HttpTransferTest, RequestsShareOneConnection) {
  for (int i = 0; i < 3; ++i) {
    Recorder sink;
    ASSERT_EQ(transport_->Get(server_->Url(i == 1 ? "missing.bin" : "big.bin"), sink), TransferResult::kComplete);
  }
  std::vector<std::string> log = server_->AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  // "CONN REQS METHOD URI STATUS"
  std::string conn = log[0].substr(0, log[0].find(' '));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].substr(0, log[i].find(' ')), conn) << log[i];
    EXPECT_EQ(log[i].substr(conn.size() + 1, 1), std::to_string(i + 1)) << log[i];
  }
}

// Both the direct file: URL and the redirect to one end as kNotOpened. Not even the 302 itself is
// reported to the sink.
TEST_F(HttpTransferTest, OnlyHttpAndHttpsAreFetched) {
  // A local file, directly and through a redirect: never read.
  for (std::string url : {std::string("file:///etc/hostname"), server_->Url("to-file")}) {
    SCOPED_TRACE(url);
    Recorder sink;
    EXPECT_EQ(transport_->Get(url, sink), TransferResult::kNotOpened);
    EXPECT_EQ(sink.responses, 0);
    EXPECT_TRUE(sink.body.empty());
  }
}

// ---------------------------------------------------------------------------
// HTTP against canned answers

TEST(HttpRequestTest, RequestBypassesCachesAndNamesTheAgent) {
  // Each entry is a raw reply and how long the server holds the connection after sending it. The
  // server also records each request head it receives.
  RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms}});
  auto transport = MakeCurlTransport();
  Recorder sink;
  ASSERT_EQ(transport->Get(server.Url("dir/list.txt"), sink), TransferResult::kComplete);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  // rfind(x, 0) == 0 tests for a prefix, so the request line must come first and match exactly.
  EXPECT_EQ(head.rfind("GET /dir/list.txt HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Corvane\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nPragma: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(sink.body, "ok");
}

TEST(HttpRequestTest, UrlBytesThatNeedEscapingAreEscaped) {
  RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0ms}});
  auto transport = MakeCurlTransport();
  Recorder sink;
  // A blank and a line break must not reach the request line as they are.
  ASSERT_EQ(transport->Get(server.Url("a b\r\nX-Injected: 1"), sink), TransferResult::kComplete);
  const std::string head = server.requests().at(0);
  EXPECT_EQ(head.rfind("GET /a%20b%0D%0AX-Injected:%201 HTTP/1.1\r\n", 0), 0u) << head;
  // No header line named X-Injected may appear anywhere in the head.
  EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
}

// One canned exchange: the reply bytes, how long the server holds the connection after sending
// them, and what the sink and transport must report.
struct CannedCase {
  const char* name;
  std::string reply;
  std::chrono::milliseconds hold;
  TransferResult result;
  int responses;
  int status;
  std::optional<uint64_t> length;
  std::string body;
};

// Test names carry the case's name; this keeps gtest from printing the raw
// bytes of the whole case after it.
void PrintTo(const CannedCase& c, std::ostream* os) { *os << c.name; }

// Each instance sets up its own server and transport from one CannedCase.
class CannedAnswerTest : public ::testing::TestWithParam<CannedCase> {};

// Across the cases, a complete header block gives one response report. A body that is cut short,
// or that stalls, then ends as kBroken. Without a complete header block the result is kNotOpened,
// with no report.
TEST_P(CannedAnswerTest, ResultAndReports) {
  const CannedCase& c = GetParam();
  RawHttpServer server({{c.reply, c.hold}});
  TransferOptions options;
  // A one-second stall timeout makes the 20 s holds end after about 1 s.
  options.stall_timeout_s = 1;
  auto transport = MakeCurlTransport(options);
  Recorder sink;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport->Get(server.Url("file.bin"), sink), c.result);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sink.responses, c.responses);
  // Status and length are checked only when a response was reported, because otherwise they keep
  // their initial values.
  if (c.responses > 0) {
    EXPECT_EQ(sink.status, c.status);
    EXPECT_EQ(sink.length, c.length);
  }
  EXPECT_EQ(sink.body, c.body);
  EXPECT_FALSE(sink.data_before_response);
  // Held connections end by the stall timeout (1 s), long before the hold,
  // also after some bytes came.
  EXPECT_LT(took, 4s);
}

// Half of the 1000 bytes that BodyCutShort advertises: 500 bytes arrive, then the close gives
// kBroken with length 1000. In the same way, Content-Length "12x" is read as 12, and 5 bytes
// followed by a close is kBroken.
const std::string kHalf(500, 'x');

INSTANTIATE_TEST_SUITE_P(
    Http, CannedAnswerTest,
    ::testing::Values(
        CannedCase{"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kHalf, 0ms,
                   TransferResult::kBroken, 1, 200, 1000, kHalf},
        CannedCase{"StallAfterHeaders", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", 20s,
                   TransferResult::kBroken, 1, 200, 1000, "0123456789"},
        CannedCase{"StallBeforeAnyBody", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 20s,
                   TransferResult::kBroken, 1, 200, 1000, ""},
        CannedCase{"StallBeforeHeaders", "", 20s, TransferResult::kNotOpened, 0, 0, std::nullopt, ""},
        CannedCase{"ClosedWithoutReply", "", 0ms, TransferResult::kNotOpened, 0, 0, std::nullopt, ""},
        CannedCase{"HeadersCutShort", "HTTP/1.1 200 OK\r\nContent-Len", 0ms, TransferResult::kNotOpened, 0, 0,
                   std::nullopt, ""},
        CannedCase{"ChunkedIgnoresContentLength",
                   "HTTP/1.1 200 OK\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
                   0ms, TransferResult::kComplete, 1, 200, std::nullopt, "hello"},
        CannedCase{"InterimResponseIsNotTheResponse",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\ngone", 0ms,
                   TransferResult::kComplete, 1, 404, 4, "gone"},
        CannedCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 0ms, TransferResult::kComplete, 1, 204,
                   std::nullopt, ""},
        CannedCase{"Http10BodyToTheEnd", "HTTP/1.0 200 OK\r\n\r\nuntil close", 0ms, TransferResult::kComplete, 1,
                   200, std::nullopt, "until close"},
        // Read as a C library conversion reads it, like curl does.
        CannedCase{"ContentLengthWithTrailingJunk", "HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\nhello", 0ms,
                   TransferResult::kBroken, 1, 200, 12, "hello"}),
    [](const ::testing::TestParamInfo<CannedCase>& info) { return std::string(info.param.name); });

// Nothing listens on the free port, so the connection is refused and the transfer is never opened.
TEST(HttpRequestTest, RefusedConnectionIsNotOpened) {
  auto transport = MakeCurlTransport();
  Recorder sink;
  EXPECT_EQ(transport->Get("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x", sink),
            TransferResult::kNotOpened);
  EXPECT_EQ(sink.responses, 0);
}

// ---------------------------------------------------------------------------
// FTP against vsftpd

class FtpTransferTest : public ::testing::Test {
 protected:
  // The names include a blank, two names that differ only in case, and an empty file. These check
  // that listings and fetches keep names exactly as they are.
  void SetUp() override {
    big_ = Str(RandomBytes(200000, 4));
    files_ = {
        {"Patch 1.bin", Str(RandomBytes(3000, 5))},
        {"mixed.DAT", "the one with the upper-case extension"},
        {"MIXED.dat", "the upper-case name"},
        {"big.bin", big_},
        {"empty.bin", ""},
    };
    for (const auto& [name, content] : files_) WriteFile(root_ / name, Bytes(content));
    // The folders sub/deeper and emptydir must never show up in the root listing, which lists
    // files only.
    std::filesystem::create_directories(root_ / "sub/deeper");
    std::filesystem::create_directory(root_ / "emptydir");
    WriteFile(root_ / "sub/inner.bin", Bytes(std::string(77, 'i')));
    WriteFile(root_ / "sub/deeper/leaf.bin", Bytes("leaf!"));
    server_ = std::make_unique<VsftpdServer>(root_.path());
    transport_ = MakeCurlTransport();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Logs();
  }

  // Converts expected contents into the name-to-size form that ListFtpFolder fills.
  std::map<std::string, uint32_t> Sizes(const std::map<std::string, std::string>& files) {
    std::map<std::string, uint32_t> sizes;
    for (const auto& [name, content] : files) sizes[name] = static_cast<uint32_t>(content.size());
    return sizes;
  }
  std::map<std::string, uint32_t> List() {
    // The "stale" entry shows that ListFtpFolder replaces the map's contents instead of merging
    // into it. The EXPECT reports a failed listing while the returned map is still compared.
    std::map<std::string, uint32_t> listing{{"stale", 1}};
    EXPECT_TRUE(transport_->ListFtpFolder(&listing));
    return listing;
  }
  // An empty user and password make the login anonymous.
  bool Connect() { return transport_->ConnectFtp("127.0.0.1", server_->port(), "", ""); }

  TempDir root_;
  std::string big_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<VsftpdServer> server_;
  std::unique_ptr<Transport> transport_;
};

TEST_F(FtpTransferTest, AnonymousListingHoldsTheExactNamesAndSizesOfFiles) {
  ASSERT_TRUE(Connect());
  // Folders are not listed; names keep blanks and case.
  EXPECT_EQ(List(), Sizes(files_));
}

TEST_F(FtpTransferTest, GetFileReportsItsSizeThenTheExactBytes) {
  ASSERT_TRUE(Connect());
  for (const auto& [name, content] : files_) {
    SCOPED_TRACE(name);
    Recorder sink;
    EXPECT_EQ(transport_->GetFtpFile(name, sink), TransferResult::kComplete);
    EXPECT_EQ(sink.responses, 1);
    // FTP has no HTTP status, so 0 is reported together with the file's size.
    EXPECT_EQ(sink.status, 0);
    EXPECT_EQ(sink.length, std::optional<uint64_t>(content.size()));
    EXPECT_FALSE(sink.data_before_response);
    EXPECT_TRUE(sink.body == content) << "got " << sink.body.size() << " bytes";
  }
}

TEST_F(FtpTransferTest, MissingFilesAreNotOpened) {
  ASSERT_TRUE(Connect());
  // Another case of an existing name is another (missing) file; so is a folder.
  for (const char* name : {"missing.bin", "Mixed.dat", "BIG.BIN", "sub", "inner.bin"}) {
    SCOPED_TRACE(name);
    Recorder sink;
    EXPECT_EQ(transport_->GetFtpFile(name, sink), TransferResult::kNotOpened);
    EXPECT_EQ(sink.responses, 0);
  }
  // A line break in a name never reaches the control connection as one.
  Recorder injected;
  EXPECT_EQ(transport_->GetFtpFile("x\r\nRETR big.bin", injected), TransferResult::kNotOpened);
  EXPECT_TRUE(injected.body.empty());
  // A CR LF in a folder name makes the change fail as a whole, instead of sending a second
  // command.
  EXPECT_FALSE(transport_->SetFtpFolder("sub\r\nCWD /"));
  Recorder sink;
  EXPECT_EQ(transport_->GetFtpFile("big.bin", sink), TransferResult::kComplete);
  // The first and the last position of the RETR log line are equal only if the line occurs exactly
  // once. That single RETR comes from the fetch just above, so the injected name never sent one.
  EXPECT_EQ(server_->Logs().find("RETR big.bin\"\n"), server_->Logs().rfind("RETR big.bin\"\n"));
}

TEST_F(FtpTransferTest, FoldersChangeRelativelyAndAbsolutely) {
  ASSERT_TRUE(Connect());
  const std::map<std::string, uint32_t> sub = {{"inner.bin", 77}};
  const std::map<std::string, uint32_t> deeper = {{"leaf.bin", 5}};

  // Relative changes stack: from the root into sub, then into sub/deeper.
  ASSERT_TRUE(transport_->SetFtpFolder("sub"));
  EXPECT_EQ(List(), sub);
  ASSERT_TRUE(transport_->SetFtpFolder("deeper"));
  EXPECT_EQ(List(), deeper);
  Recorder leaf;
  EXPECT_EQ(transport_->GetFtpFile("leaf.bin", leaf), TransferResult::kComplete);
  EXPECT_EQ(leaf.body, "leaf!");

  // A missing folder fails and leaves the folder as it was.
  EXPECT_FALSE(transport_->SetFtpFolder("missing"));
  // An absolute missing path and a case variant of an existing folder fail the same way, and the
  // current folder stays deeper.
  EXPECT_FALSE(transport_->SetFtpFolder(server_->ClientPath("sub/missing")));
  EXPECT_FALSE(transport_->SetFtpFolder("Deeper"));
  EXPECT_EQ(List(), deeper);

  ASSERT_TRUE(transport_->SetFtpFolder(".."));
  EXPECT_EQ(List(), sub);
  // An empty relative path under ClientPath leads back to the server root. The trailing slash
  // below is accepted as well.
  ASSERT_TRUE(transport_->SetFtpFolder(server_->ClientPath("")));
  EXPECT_EQ(List(), Sizes(files_));
  ASSERT_TRUE(transport_->SetFtpFolder(server_->ClientPath("sub/deeper/")));
  EXPECT_EQ(List(), deeper);
  ASSERT_TRUE(transport_->SetFtpFolder(server_->ClientPath("emptydir")));
  EXPECT_EQ(List(), (std::map<std::string, uint32_t>{}));
  Recorder sink;
  // big.bin is resolved in the current folder, emptydir, where it does not exist.
  EXPECT_EQ(transport_->GetFtpFile("big.bin", sink), TransferResult::kNotOpened);
}

TEST_F(FtpTransferTest, FolderWithBlanksInItsName) {
  std::filesystem::create_directory(root_ / "Patch Files");
  WriteFile(root_ / "Patch Files/a b.bin", Bytes("ab"));
  // Read and search permission for others is added to the folder and file created here, so the
  // server can list and send them whatever user it runs as.
  std::filesystem::permissions(root_ / "Patch Files", std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(root_ / "Patch Files/a b.bin", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(transport_->SetFtpFolder("Patch Files"));
  EXPECT_EQ(List(), (std::map<std::string, uint32_t>{{"a b.bin", 2}}));
  Recorder sink;
  EXPECT_EQ(transport_->GetFtpFile("a b.bin", sink), TransferResult::kComplete);
  EXPECT_EQ(sink.body, "ab");
}

// The connection must survive a stop mid-body and a stop at the response, and still list and fetch
// afterwards.
TEST_F(FtpTransferTest, SinkEndsTheTransferAndTheConnectionStaysUsable) {
  ASSERT_TRUE(Connect());
  Recorder first;
  first.stop_after_bytes = 1;
  EXPECT_EQ(transport_->GetFtpFile("big.bin", first), TransferResult::kStopped);
  EXPECT_LT(first.body.size(), big_.size());
  EXPECT_EQ(first.body, big_.substr(0, first.body.size()));

  Recorder at_response;
  at_response.stop_at_response = true;
  EXPECT_EQ(transport_->GetFtpFile("big.bin", at_response), TransferResult::kStopped);
  // The size is reported before any data, and is reported even when the sink stops the transfer at
  // that point.
  EXPECT_EQ(at_response.length, std::optional<uint64_t>(big_.size()));
  EXPECT_TRUE(at_response.body.empty());

  EXPECT_EQ(List(), Sizes(files_));
  Recorder whole;
  EXPECT_EQ(transport_->GetFtpFile("big.bin", whole), TransferResult::kComplete);
  EXPECT_TRUE(whole.body == big_);
}

TEST_F(FtpTransferTest, ConnectReplacesTheConnectionAndItsFolder) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(transport_->SetFtpFolder("sub"));
  // A second Connect starts again at the login folder, so the earlier change into sub is lost.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(List(), Sizes(files_));
}

TEST_F(FtpTransferTest, NothingWorksWithoutAConnection) {
  std::map<std::string, uint32_t> listing{{"stale", 1}};
  Recorder sink;
  // Never connected.
  EXPECT_FALSE(transport_->SetFtpFolder("sub"));
  EXPECT_FALSE(transport_->ListFtpFolder(&listing));
  // A failed listing still clears the map, so no stale entries survive.
  EXPECT_TRUE(listing.empty());
  EXPECT_EQ(transport_->GetFtpFile("big.bin", sink), TransferResult::kNotOpened);

  // A refused connection replaces a working one.
  ASSERT_TRUE(Connect());
  // The refused connection drops the working one, so everything after it fails as if the transport
  // had never connected.
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", FreeLoopbackPort(), "", ""));
  listing = {{"stale", 1}};
  EXPECT_FALSE(transport_->ListFtpFolder(&listing));
  EXPECT_TRUE(listing.empty());
  EXPECT_EQ(transport_->GetFtpFile("big.bin", sink), TransferResult::kNotOpened);
  EXPECT_EQ(sink.responses, 0);

  // Host names that would change the URL are refused before connecting.
  for (const char* host : {"", "127.0.0.1/x", "user@127.0.0.1", "127.0.0.1 x", "a\r\nb"}) {
    // The cases cover an empty host, a path, user info, a blank and a line break. Each would
    // change the URL that is built, so each is refused before any connection is made.
    EXPECT_FALSE(transport_->ConnectFtp(host, server_->port(), "", "")) << host;
  }
}

TEST_F(FtpTransferTest, AnAnonymousServerRefusesOtherLogins) {
  // The fixture's server accepts only anonymous logins, so a named user is refused.
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), "someone", "secret"));
}

// ---------------------------------------------------------------------------
// FTP logins

class FtpLoginTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "patcher";
  // The password contains '@', which would end the user-info part of a URL if it were left
  // unescaped.
  static constexpr char kPassword[] = "Pw.Is-secret@example.com";

  void SetUp() override {
    // The test skips here, before any server or transport is created.
    if (!VsftpdServer::LoginSupported()) {
      GTEST_SKIP() << "vsftpd logins need root (PAM service file and chroot); see tests/support/servers.h";
    }
    std::filesystem::create_directory(root_ / "public");
    std::filesystem::create_directory(root_ / "private");
    WriteFile(root_ / "public/open.bin", Bytes("open"));
    WriteFile(root_ / "private/patch.bin", Bytes(std::string(123, 'p')));
    VsftpdServer::Options options;
    options.user = kUser;
    options.password = kPassword;
    // The named user lands in the private folder, while anonymous logins see the public one.
    options.user_root = root_ / "private";
    server_ = std::make_unique<VsftpdServer>(root_ / "public", options);
    transport_ = MakeCurlTransport();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Logs();
  }

  TempDir root_;
  std::unique_ptr<VsftpdServer> server_;
  std::unique_ptr<Transport> transport_;
};

TEST_F(FtpLoginTest, UserAndPasswordLogIn) {
  ASSERT_TRUE(transport_->ConnectFtp("127.0.0.1", server_->port(), kUser, kPassword));
  std::map<std::string, uint32_t> listing;
  ASSERT_TRUE(transport_->ListFtpFolder(&listing));
  EXPECT_EQ(listing, (std::map<std::string, uint32_t>{{"patch.bin", 123}}));
  Recorder sink;
  EXPECT_EQ(transport_->GetFtpFile("patch.bin", sink), TransferResult::kComplete);
  EXPECT_EQ(sink.body, std::string(123, 'p'));

  // Anonymous on the same server sees the public folder.
  ASSERT_TRUE(transport_->ConnectFtp("127.0.0.1", server_->port(), "", ""));
  ASSERT_TRUE(transport_->ListFtpFolder(&listing));
  EXPECT_EQ(listing, (std::map<std::string, uint32_t>{{"open.bin", 4}}));
}

TEST_F(FtpLoginTest, BadLoginsAreRefused) {
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), kUser, "wrong"));
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), kUser, ""));
  // User names are compared case-sensitively.
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), "PATCHER", kPassword));
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), "nobody-here", kPassword));
  std::map<std::string, uint32_t> listing;
  // After only failed logins there is no connection to list.
  EXPECT_FALSE(transport_->ListFtpFolder(&listing));
}

TEST_F(FtpLoginTest, PasswordIsNeverTraced) {
  // A login with a wrong password (the right one with one extra character), then a good login,
  // then a failing fetch. Together they give the trace connects, a refusal and a RETR error.
  EXPECT_FALSE(transport_->ConnectFtp("127.0.0.1", server_->port(), kUser, std::string(kPassword) + "x"));
  ASSERT_TRUE(transport_->ConnectFtp("127.0.0.1", server_->port(), kUser, kPassword));
  Recorder sink;
  EXPECT_EQ(transport_->GetFtpFile("missing.bin", sink), TransferResult::kNotOpened);
  // The file holds everything traced so far by this process, including earlier tests, so neither
  // password may appear anywhere in it.
  std::string trace = Str(testing::ReadFile(kTracePath));
  EXPECT_NE(trace.find("transfer: connect"), std::string::npos) << trace;  // the failed login was traced
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(kPassword), std::string::npos) << trace;
}

}  // namespace
}  // namespace tessaril::patch
