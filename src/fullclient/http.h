// HTTP and HTTPS for the full-client downloader, over libcurl.
//
// HttpSession, HttpConnection and HttpRequest wrap the transfer library the
// way the downloader uses it: a session per run, one connection per host,
// one request per exchange. Every failure raises HttpException with a
// 32-bit code: a libcurl error code for transport failures, or one of the
// codes below. Nothing here retries; callers do (3 attempts, 100 ms apart).
//
// Requests of one connection reuse TCP and TLS connections through a
// connection cache shared by all its requests; requests may run on
// different threads at once (each request is used by one thread). TLS
// certificates are always verified, against the system's store or the CA
// file named by the environment variable TESSARIL_CA_FILE. Connecting may
// take 60 s; a transfer that receives nothing for 30 s fails.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::fullclient {

// Codes of HttpException besides libcurl's.
inline constexpr uint32_t kErrorFileTooLarge = 14;       // Content-Length of 4 GiB or more
inline constexpr uint32_t kErrorNoData = 30;             // a read gave nothing though data was announced
inline constexpr uint32_t kErrorHeaderNotFound = 12150;  // the queried header is missing
inline constexpr uint32_t kUnexpectedStatus = 0x200003E9;
inline constexpr uint32_t kLengthMismatch = 0x200003EA;
inline constexpr uint32_t kCrcMismatch = 0x200003EB;
inline constexpr uint32_t kBadResumeTrailer = 0x200003EC;

class HttpException : public std::exception {
 public:
  explicit HttpException(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  const char* what() const noexcept override { return "HttpException"; }

 private:
  uint32_t code_;
};

// A run's session: user agent "Tessaril Launcher".
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Test hooks: the connect and stall limits in seconds (60 and 30).
  void SetTimeouts(long connect_s, long stall_s);
  long connect_timeout_s() const { return connect_s_; }
  long stall_timeout_s() const { return stall_s_; }

 private:
  long connect_s_ = 60;
  long stall_s_ = 30;
};

// The host of a URL ("http" or "https" scheme, default ports 80 and 443).
// Raises when the URL cannot be cracked.
class HttpConnection {
 public:
  HttpConnection(std::shared_ptr<HttpSession> session, std::string_view url);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool secure() const { return secure_; }
  const HttpSession& session() const { return *session_; }

  // The share object of this connection's requests (a CURLSH*): DNS and
  // TLS session caches. Live connections stay with the transfer handles
  // that the connection keeps for its next requests.
  void* Share() const;

 private:
  friend class HttpRequest;  // takes easy handles from the connection's pool

  std::shared_ptr<HttpSession> session_;
  std::string host_;
  uint16_t port_ = 0;
  bool secure_ = false;
  struct ShareState;
  std::unique_ptr<ShareState> share_;
};

// One exchange: "GET" or "HEAD" for the path of `url` on the connection.
class HttpRequest {
 public:
  HttpRequest(std::shared_ptr<HttpConnection> connection, std::string_view verb, std::string_view url);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // "Range: bytes=first-last" replaces any earlier range.
  void SetRange(uint64_t first, uint64_t last);
  // Sends the request and waits for the response; the HTTP status.
  int Send();
  // The Content-Length; raises kErrorHeaderNotFound when there is none.
  uint64_t GetContentLength();
  // True when Accept-Ranges is exactly "bytes".
  bool AcceptsByteRanges();
  // Appends the whole body to `out`; raises kErrorFileTooLarge when the
  // announced length is 4 GiB or more, kErrorNoData when the body ends
  // before the announced length.
  void ReadAll(std::vector<uint8_t>& out);

 private:
  struct State;
  std::shared_ptr<HttpConnection> connection_;
  std::unique_ptr<State> state_;
};

std::unique_ptr<HttpRequest> MakeRequest(std::shared_ptr<HttpConnection> connection, std::string_view verb,
                                         std::string_view url);

// "{}, {:#010x}": the identifier, a comma and a blank, the code as 0x and
// eight lower-case hexadecimal digits.
std::string WithCode(std::string_view identifier, uint32_t code);

// CRC-32 (zlib's crc32 started from 0) of bytes, continuing `crc`.
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

}  // namespace tessaril::fullclient
