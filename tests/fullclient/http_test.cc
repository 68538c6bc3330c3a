// HttpSession, HttpConnection and HttpRequest against real servers on
// loopback: nginx over HTTP and HTTPS (test CA), a canned-answer server for
// answers no real server gives on purpose, and a proxy that damages chosen
// answers.
#include "fullclient/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"
#include "support/test_util.h"

namespace tessaril::fullclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FlakyProxy;
using testing::FreeLoopbackPort;
using testing::NginxServer;
using testing::RandomBytes;
using testing::RawHttpServer;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// libcurl honours the proxy variables, and the CA variable changes what
// HTTPS trusts: the tests start from neither and set them where they test
// them.
const bool kCleanEnvironment = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "TESSARIL_CA_FILE"}) {
    ::unsetenv(name);
  }
  return true;
}();

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The code `f` raised, or nothing.
std::optional<uint32_t> RaisedCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpException& e) {
    return e.code();
  }
  return std::nullopt;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t first, size_t last) {
  return {v.begin() + static_cast<ptrdiff_t>(first), v.begin() + static_cast<ptrdiff_t>(last) + 1};
}

struct Fetched {
  int status = 0;
  std::vector<uint8_t> body;
};

Fetched Fetch(const std::shared_ptr<HttpConnection>& connection, const std::string& url,
              std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
  auto request = MakeRequest(connection, "GET", url);
  if (range) request->SetRange(range->first, range->second);
  Fetched out;
  out.status = request->Send();
  request->ReadAll(out.body);
  return out;
}

// An access log line of NginxServer: "CONN REQS METHOD URI STATUS".
struct LogLine {
  std::string connection;
  int requests_on_connection = 0;
  std::string method;
  std::string uri;
  int status = 0;
};

std::vector<LogLine> ParseLog(const std::vector<std::string>& lines) {
  std::vector<LogLine> out;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    LogLine l;
    in >> l.connection >> l.requests_on_connection >> l.method >> l.uri >> l.status;
    out.push_back(l);
  }
  return out;
}

class FullHttpTest : public ::testing::Test {
 protected:
  FullHttpTest() {
    data_ = RandomBytes(300000, 7);
    WriteFile(root_ / "data.bin", data_);
    fs::create_directories(root_ / "nolength");
    WriteFile(root_ / "nolength/data.bin", data_);
  }

  std::shared_ptr<HttpConnection> Connect(const std::string& url) {
    return std::make_shared<HttpConnection>(session_, url);
  }

  TempDir root_;
  std::vector<uint8_t> data_;
  std::shared_ptr<HttpSession> session_ = std::make_shared<HttpSession>();
};

// ---------------------------------------------------------------------------
// URLs

struct CrackCase {
  const char* url;
  const char* host;
  uint16_t port;
  bool secure;
};

TEST(FullHttpConnectionTest, KeepsHostPortAndScheme) {
  auto session = std::make_shared<HttpSession>();
  for (const CrackCase& c : std::vector<CrackCase>{
           {"http://127.0.0.1/full/client.tar", "127.0.0.1", 80, false},
           {"https://cdn.example.com/full/client.tar", "cdn.example.com", 443, true},
           {"https://cdn.example.com:8443/full/client.tar", "cdn.example.com", 8443, true},
           {"http://cdn.example.com:8080", "cdn.example.com", 8080, false},
           {"HTTPS://cdn.example.com/x", "cdn.example.com", 443, true},
           {"http://[::1]:8080/x", "[::1]", 8080, false},
           {"http://user:secret@cdn.example.com:81/x?a=1#top", "cdn.example.com", 81, false},
       }) {
    SCOPED_TRACE(c.url);
    HttpConnection connection(session, c.url);
    EXPECT_EQ(connection.host(), c.host);
    EXPECT_EQ(connection.port(), c.port);
    EXPECT_EQ(connection.secure(), c.secure);
    EXPECT_NE(connection.Share(), nullptr);
  }
}

TEST(FullHttpConnectionTest, RaisesWhenTheUrlCannotBeCracked) {
  auto session = std::make_shared<HttpSession>();
  for (const auto& [url, code] : std::vector<std::pair<const char*, uint32_t>>{
           {"ftp://cdn.example.com/client.tar", CURLE_UNSUPPORTED_PROTOCOL},
           {"file:///tmp/client.tar", CURLE_UNSUPPORTED_PROTOCOL},
           {"cdn.example.com/client.tar", CURLE_URL_MALFORMAT},
           {"", CURLE_URL_MALFORMAT},
           {"http://", CURLE_URL_MALFORMAT},
           {"http://cdn.example.com:99999/", CURLE_URL_MALFORMAT},
           {"http://cdn.example.com:0/", CURLE_URL_MALFORMAT},
           {"http://cdn.example.com:port/", CURLE_URL_MALFORMAT},
       }) {
    SCOPED_TRACE(url);
    EXPECT_EQ(RaisedCode([&] { HttpConnection connection(session, url); }), code);
  }
}

TEST(FullHttpRequestTest, OnlyGetAndHeadAreMade) {
  auto connection = std::make_shared<HttpConnection>(std::make_shared<HttpSession>(), "http://127.0.0.1/");
  EXPECT_EQ(RaisedCode([&] { MakeRequest(connection, "POST", "/x"); }), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(RaisedCode([&] { MakeRequest(connection, "get", "/x"); }), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(RaisedCode([&] { MakeRequest(connection, "GET", "/x"); }), std::nullopt);
  EXPECT_EQ(RaisedCode([&] { MakeRequest(connection, "HEAD", "http://127.0.0.1/x"); }), std::nullopt);
}

// ---------------------------------------------------------------------------
// Exchanges with nginx

TEST_F(FullHttpTest, GetGivesStatusLengthAndTheExactBody) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url("data.bin"));
  auto request = MakeRequest(connection, "GET", nginx.Url("data.bin"));
  EXPECT_EQ(request->Send(), 200);
  EXPECT_EQ(request->GetContentLength(), data_.size());
  EXPECT_TRUE(request->AcceptsByteRanges());
  std::vector<uint8_t> body = {'p', 'r', 'e'};
  request->ReadAll(body);
  ASSERT_EQ(body.size(), 3 + data_.size());
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 3), (std::vector<uint8_t>{'p', 'r', 'e'}));
  EXPECT_TRUE(std::equal(data_.begin(), data_.end(), body.begin() + 3));
  // The body is handed over once.
  std::vector<uint8_t> again;
  request->ReadAll(again);
  EXPECT_TRUE(again.empty());

  auto log = ParseLog(nginx.AccessLog(1));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].uri, "/data.bin");
}

TEST_F(FullHttpTest, HeadGivesLengthAndRangesWithoutABody) {
  NginxServer nginx(root_.path());
  auto request = MakeRequest(Connect(nginx.Url()), "HEAD", nginx.Url("data.bin"));
  EXPECT_EQ(request->Send(), 200);
  EXPECT_EQ(request->GetContentLength(), data_.size());
  EXPECT_TRUE(request->AcceptsByteRanges());
  std::vector<uint8_t> body = {'x'};
  request->ReadAll(body);
  EXPECT_EQ(body, std::vector<uint8_t>{'x'});
  auto log = ParseLog(nginx.AccessLog(1));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "HEAD");
}

TEST_F(FullHttpTest, ServerWithoutRangesGivesTheWholeFile) {
  NginxServer::Options options;
  options.byte_ranges = false;
  NginxServer nginx(root_.path(), options);
  auto connection = Connect(nginx.Url());
  auto head = MakeRequest(connection, "HEAD", nginx.Url("data.bin"));
  EXPECT_EQ(head->Send(), 200);
  EXPECT_FALSE(head->AcceptsByteRanges());
  Fetched got = Fetch(connection, nginx.Url("data.bin"), std::make_pair(uint64_t{10}, uint64_t{19}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data_);
}

TEST_F(FullHttpTest, AcceptsByteRangesOnlyForExactlyBytes) {
  for (const auto& [field, accepts] : std::vector<std::pair<std::string, bool>>{
           {"Accept-Ranges: bytes\r\n", true},
           {"accept-ranges: bytes\r\n", true},  // the name is case-insensitive, the value is not
           {"Accept-Ranges: none\r\n", false},
           {"Accept-Ranges: Bytes\r\n", false},
           {"Accept-Ranges: bytes, none\r\n", false},
           {"", false},
       }) {
    SCOPED_TRACE(field);
    RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + field + "\r\n", 0ms}});
    auto request = MakeRequest(Connect(server.Url()), "HEAD", server.Url("file"));
    EXPECT_EQ(request->Send(), 200);
    EXPECT_EQ(request->AcceptsByteRanges(), accepts);
  }
}

TEST_F(FullHttpTest, LastRangeWinsAndReachesTheServerAsBytes) {
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port());
  auto connection = Connect(proxy.Url());
  auto request = MakeRequest(connection, "GET", proxy.Url("data.bin"));
  request->SetRange(10, 19);
  request->SetRange(1000, 1999);
  EXPECT_EQ(request->Send(), 206);
  EXPECT_EQ(request->GetContentLength(), 1000u);
  std::vector<uint8_t> body;
  request->ReadAll(body);
  EXPECT_EQ(body, Slice(data_, 1000, 1999));

  // The last byte alone, and offsets past 4 GiB written in full (nginx
  // refuses a range beyond the file with 416).
  Fetched last = Fetch(connection, proxy.Url("data.bin"), std::make_pair(data_.size() - 1, data_.size() - 1));
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body, Slice(data_, data_.size() - 1, data_.size() - 1));
  auto far = MakeRequest(connection, "GET", proxy.Url("data.bin"));
  far->SetRange(5000000000ull, 5000000099ull);
  EXPECT_EQ(far->Send(), 416);

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=1000-1999");
  EXPECT_EQ(requests[1].range,
            "bytes=" + std::to_string(data_.size() - 1) + "-" + std::to_string(data_.size() - 1));
  EXPECT_EQ(requests[2].range, "bytes=5000000000-5000000099");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/data.bin");
  }
}

TEST_F(FullHttpTest, ErrorStatusesAreReturnedNotRaised) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url());
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, int>>{{"missing.bin", 404}, {"forbidden/data.bin", 403}}) {
    SCOPED_TRACE(path);
    Fetched got;
    EXPECT_EQ(RaisedCode([&] { got = Fetch(connection, nginx.Url(path)); }), std::nullopt);
    EXPECT_EQ(got.status, status);
    EXPECT_FALSE(got.body.empty());  // nginx's error page
  }
}

TEST_F(FullHttpTest, BodyWithoutLengthIsReadToItsEnd) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url());
  // Chunked coding, and a body that ends with the connection.
  for (const char* path : {"nolength/data.bin", "nolength-close/data.bin"}) {
    SCOPED_TRACE(path);
    auto request = MakeRequest(connection, "GET", nginx.Url(path));
    EXPECT_EQ(request->Send(), 200);
    EXPECT_EQ(RaisedCode([&] { request->GetContentLength(); }), kErrorHeaderNotFound);
    std::vector<uint8_t> body;
    request->ReadAll(body);
    EXPECT_EQ(body, data_);
  }
}

TEST_F(FullHttpTest, QueryIsKeptAndOnlyThePathIsTakenFromTheUrl) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url());
  // Scheme, host and port are the connection's; a fragment is not sent.
  for (const std::string& url : {std::string("http://elsewhere.invalid:1/data.bin?v=3#part"),
                                 nginx.Url("data.bin?v=3"), std::string("/data.bin?v=3")}) {
    SCOPED_TRACE(url);
    Fetched got = Fetch(connection, url);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, data_);
  }
  auto log = ParseLog(nginx.AccessLog(3));
  ASSERT_EQ(log.size(), 3u);
  for (const LogLine& line : log) EXPECT_EQ(line.uri, "/data.bin?v=3");
}

TEST_F(FullHttpTest, RedirectsAreFollowed) {
  NginxServer nginx(root_.path());
  Fetched got = Fetch(Connect(nginx.Url()), nginx.Url("redirect/data.bin"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data_);
  auto log = ParseLog(nginx.AccessLog(2));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 302);
  EXPECT_EQ(log[1].uri, "/data.bin");
}

TEST_F(FullHttpTest, RequestsOfAConnectionReuseItsTcpConnection) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(connection, nginx.Url("data.bin"), std::make_pair(uint64_t(i), uint64_t(i + 99))).status,
              206);
  }
  auto log = ParseLog(nginx.AccessLog(3));
  ASSERT_EQ(log.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].connection, log[0].connection);
    EXPECT_EQ(log[i].requests_on_connection, i + 1);
  }
}

TEST_F(FullHttpTest, ThreadsShareOneConnectionObject) {
  NginxServer nginx(root_.path());
  auto connection = Connect(nginx.Url());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  constexpr size_t kPiece = 9973;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kPerThread; ++i) {
          size_t first = (static_cast<size_t>(t * kPerThread + i) * kPiece) % (data_.size() - kPiece);
          auto request = MakeRequest(connection, "GET", nginx.Url("data.bin"));
          request->SetRange(first, first + kPiece - 1);
          if (request->Send() != 206) throw std::runtime_error("status");
          std::vector<uint8_t> body;
          request->ReadAll(body);
          if (body != Slice(data_, first, first + kPiece - 1))
            throw std::runtime_error("bytes of " + std::to_string(first));
        }
      } catch (const HttpException& e) {
        failures[t] = WithCode("request", e.code());
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  // Never more TCP connections than requests running at once.
  auto log = ParseLog(nginx.AccessLog(kThreads * kPerThread));
  ASSERT_EQ(log.size(), size_t{kThreads * kPerThread});
  std::set<std::string> tcp;
  for (const LogLine& line : log) tcp.insert(line.connection);
  EXPECT_LE(tcp.size(), size_t{kThreads});
}

// ---------------------------------------------------------------------------
// Lengths and short bodies

TEST_F(FullHttpTest, LengthOf4GiBOrMoreIsRefusedWithoutReadingTheBody) {
  for (const char* length : {"4294967296", "18446744073709551615", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    // The server would keep the connection open for 20 s after a few bytes.
    RawHttpServer server({{std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                               "\r\nAccept-Ranges: bytes\r\n\r\nsome bytes",
                           20s}});
    auto connection = Connect(server.Url());
    auto start = Clock::now();
    auto request = MakeRequest(connection, "GET", server.Url("client.tar"));
    EXPECT_EQ(request->Send(), 200);
    EXPECT_TRUE(request->AcceptsByteRanges());  // headers after Content-Length are there too
    std::vector<uint8_t> body = {'k'};
    EXPECT_EQ(RaisedCode([&] { request->ReadAll(body); }), kErrorFileTooLarge);
    EXPECT_EQ(body, std::vector<uint8_t>{'k'});
    EXPECT_LT(Clock::now() - start, 10s);
    if (std::string(length) == "4294967296") {
      EXPECT_EQ(request->GetContentLength(), 4294967296ull);
    }
  }
  // A HEAD answer only announces: its length is readable, ReadAll refuses.
  RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", 0ms}});
  auto head = MakeRequest(Connect(server.Url()), "HEAD", server.Url("client.tar"));
  EXPECT_EQ(head->Send(), 200);
  EXPECT_EQ(head->GetContentLength(), 5000000000ull);
  std::vector<uint8_t> body;
  EXPECT_EQ(RaisedCode([&] { head->ReadAll(body); }), kErrorFileTooLarge);
}

TEST_F(FullHttpTest, BodyCutShortRaisesNoData) {
  for (const std::string& reply : {
           std::string("HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n") + std::string(40, 'a'),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nfive!"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"),
       }) {
    SCOPED_TRACE(reply);
    RawHttpServer server({{reply, 0ms}});
    auto request = MakeRequest(Connect(server.Url()), "GET", server.Url("client.tar"));
    int status = request->Send();
    EXPECT_TRUE(status == 200 || status == 206) << status;
    std::vector<uint8_t> body = {'k'};
    EXPECT_EQ(RaisedCode([&] { request->ReadAll(body); }), kErrorNoData);
    EXPECT_EQ(body, std::vector<uint8_t>{'k'});  // nothing appended
  }
}

TEST_F(FullHttpTest, ContentLengthThatIsNoNumberRaisesOnQuery) {
  RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello", 0ms}});
  auto request = MakeRequest(Connect(server.Url()), "GET", server.Url("x"));
  int status = 0;
  // libcurl itself may refuse such an answer; if it passes, the query raises.
  if (RaisedCode([&] { status = request->Send(); }) == std::nullopt) {
    EXPECT_EQ(status, 200);
    auto code = RaisedCode([&] { request->GetContentLength(); });
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, kErrorHeaderNotFound);
    std::vector<uint8_t> body;
    EXPECT_EQ(RaisedCode([&] { request->ReadAll(body); }), code);
  }
}

// ---------------------------------------------------------------------------
// Transport failures

TEST_F(FullHttpTest, RefusedConnectionRaisesTheTransferCode) {
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/client.tar";
  auto request = MakeRequest(Connect(url), "GET", url);
  EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_COULDNT_CONNECT);
}

TEST_F(FullHttpTest, ClosedWithoutAnswerRaises) {
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port(), {{1, FlakyProxy::FaultKind::kNoReply, 0}});
  auto connection = Connect(proxy.Url());
  auto request = MakeRequest(connection, "GET", proxy.Url("data.bin"));
  EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_GOT_NOTHING);
  // The next request of the connection is unharmed.
  EXPECT_EQ(Fetch(connection, proxy.Url("data.bin")).body, data_);
}

// Sends a head and then one body byte every `gap`: slow, never silent for
// long.
class DripServer {
 public:
  DripServer(int bytes, std::chrono::milliseconds gap) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("drip server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, bytes, gap] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      (void)::recv(fd, buf, sizeof(buf), 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (int i = 0; ok && i < bytes; ++i) {
        std::this_thread::sleep_for(gap);
        ok = ::send(fd, "d", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(fd);
    });
  }
  ~DripServer() {
    thread_.join();
    ::close(listen_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drip"; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(FullHttpTest, TransferThatReceivesNothingForTheStallLimitFails) {
  session_->SetTimeouts(60, 1);
  // Silent before the head, and silent in the middle of the body.
  for (const std::string& reply :
       {std::string(),
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") + std::string(10, 'a')}) {
    SCOPED_TRACE(reply);
    RawHttpServer server({{reply, 20s}});
    auto request = MakeRequest(Connect(server.Url()), "GET", server.Url("client.tar"));
    auto start = Clock::now();
    EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_OPERATION_TIMEDOUT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
  }
  // The same through the proxy, after part of a real file.
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port(), {{1, FlakyProxy::FaultKind::kStall, 5000}});
  auto request = MakeRequest(Connect(proxy.Url()), "GET", proxy.Url("data.bin"));
  EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FullHttpTest, SlowButSteadyTransferOutlastsTheStallLimit) {
  session_->SetTimeouts(60, 1);
  DripServer server(6, 400ms);  // 2.4 s in all, never 1 s silent
  auto request = MakeRequest(Connect(server.Url()), "GET", server.Url());
  EXPECT_EQ(request->Send(), 200);
  std::vector<uint8_t> body;
  request->ReadAll(body);
  EXPECT_EQ(body, std::vector<uint8_t>(6, 'd'));
}

// ---------------------------------------------------------------------------
// Damage on the way

TEST_F(FullHttpTest, ProxyDamagesOnlyTheChosenRequest) {
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port(), {{2, FlakyProxy::FaultKind::kFlipByte, 777}});
  auto connection = Connect(proxy.Url());
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < 3; ++i) {
    Fetched got = Fetch(connection, proxy.Url("data.bin"));
    EXPECT_EQ(got.status, 200);
    bodies.push_back(got.body);
  }
  EXPECT_EQ(bodies[0], data_);
  EXPECT_EQ(bodies[2], data_);
  ASSERT_EQ(bodies[1].size(), data_.size());
  std::vector<size_t> differ;
  for (size_t i = 0; i < data_.size(); ++i) {
    if (bodies[1][i] != data_[i]) differ.push_back(i);
  }
  EXPECT_EQ(differ, std::vector<size_t>{777});
  EXPECT_NE(Crc32(0, bodies[1].data(), bodies[1].size()), Crc32(0, data_.data(), data_.size()));
  EXPECT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(proxy.connections(), 1);  // kept alive across the three
}

TEST_F(FullHttpTest, ProxyCutsABodyShort) {
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port(), {{1, FlakyProxy::FaultKind::kCutBody, 1234}});
  auto connection = Connect(proxy.Url());
  auto request = MakeRequest(connection, "GET", proxy.Url("data.bin"));
  request->SetRange(0, 99999);
  EXPECT_EQ(request->Send(), 206);
  std::vector<uint8_t> body;
  EXPECT_EQ(RaisedCode([&] { request->ReadAll(body); }), kErrorNoData);
  EXPECT_TRUE(body.empty());
  Fetched again = Fetch(connection, proxy.Url("data.bin"), std::make_pair(uint64_t{0}, uint64_t{99999}));
  EXPECT_EQ(again.body, Slice(data_, 0, 99999));
}

TEST_F(FullHttpTest, ProxyVariablesAreHonoured) {
  NginxServer nginx(root_.path());
  FlakyProxy proxy("127.0.0.1", nginx.port());
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  Fetched got = Fetch(Connect(nginx.Url()), nginx.Url("data.bin"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data_);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/data.bin");
}

// ---------------------------------------------------------------------------
// HTTPS

TEST_F(FullHttpTest, HttpsWithTheTestCaTrusted) {
  NginxServer::Options options;
  options.tls = true;
  NginxServer nginx(root_.path(), options);
  ASSERT_EQ(nginx.Url().rfind("https://127.0.0.1:", 0), 0u);
  ScopedEnv ca("TESSARIL_CA_FILE", nginx.CaFile());
  std::string by_name = "https://localhost:" + std::to_string(nginx.port()) + "/data.bin";
  for (const std::string& url : {nginx.Url("data.bin"), by_name}) {
    SCOPED_TRACE(url);
    auto connection = Connect(url);
    EXPECT_TRUE(connection->secure());
    EXPECT_EQ(connection->port(), nginx.port());
    Fetched whole = Fetch(connection, url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, data_);
    Fetched part = Fetch(connection, url, std::make_pair(uint64_t{100}, uint64_t{299}));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, Slice(data_, 100, 299));
  }
  // Two connections, each reused for its second request.
  auto log = ParseLog(nginx.AccessLog(4));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].requests_on_connection, 2);
  EXPECT_EQ(log[3].requests_on_connection, 2);
}

TEST_F(FullHttpTest, HttpsFailsVerificationWithoutTheTestCa) {
  NginxServer::Options options;
  options.tls = true;
  NginxServer nginx(root_.path(), options);
  for (bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "TESSARIL_CA_FILE empty" : "TESSARIL_CA_FILE unset");
    std::optional<ScopedEnv> env;
    if (set_empty) env.emplace("TESSARIL_CA_FILE", "");
    auto request = MakeRequest(Connect(nginx.Url()), "GET", nginx.Url("data.bin"));
    EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_TRUE(nginx.AccessLog().empty());
}

TEST_F(FullHttpTest, HttpsIsNotRedirectedToPlainHttp) {
  NginxServer plain(root_.path());
  NginxServer::Options options;
  options.tls = true;
  options.extra_server_config = "    location = /down { return 302 " + plain.Url("data.bin") + "; }\n";
  NginxServer secure(root_.path(), options);
  ScopedEnv ca("TESSARIL_CA_FILE", secure.CaFile());
  auto request = MakeRequest(Connect(secure.Url()), "GET", secure.Url("down"));
  EXPECT_EQ(RaisedCode([&] { request->Send(); }), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(plain.AccessLog().empty());
}

// ---------------------------------------------------------------------------
// Texts

TEST(FullWithCodeTest, IdentifierCommaAndTenCharacterHex) {
  for (const auto& [code, text] : std::vector<std::pair<uint32_t, std::string>>{
           {0, "E2879B03-D591-442F-BDAB-1A39075AC882, 0x00000000"},
           {kUnexpectedStatus, "E2879B03-D591-442F-BDAB-1A39075AC882, 0x200003e9"},
           {kErrorFileTooLarge, "E2879B03-D591-442F-BDAB-1A39075AC882, 0x0000000e"},
           {0xFFFFFFFFu, "E2879B03-D591-442F-BDAB-1A39075AC882, 0xffffffff"},
       }) {
    EXPECT_EQ(WithCode("E2879B03-D591-442F-BDAB-1A39075AC882", code), text);
  }
}

}  // namespace
}  // namespace tessaril::fullclient
