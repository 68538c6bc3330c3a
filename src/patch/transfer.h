// Transfers of the patch engine: HTTP(S) GET from the web folder and the
// patch file server, and FTP from the patch file server.
//
// A Transport is used by the patch worker only. A transfer reports to a
// TransferSink: first the response (HTTP status and Content-Length when
// known), then the body piece by piece. Connecting waits at most 60 s, and a
// transfer that receives nothing for 30 s fails. HTTP requests bypass every
// cache. FTP runs in passive binary mode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessaril::patch {

struct TransferOptions {
  std::string agent = "Corvane";
  long connect_timeout_s = 60;
  long stall_timeout_s = 30;  // no byte received for this long: failure
};

class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The response has begun. `status` is the HTTP status (0 for FTP);
  // `length` the announced body length, when there is one. Returning false
  // ends the transfer here (TransferResult::kStopped).
  virtual bool OnResponse(int status, std::optional<uint64_t> length) = 0;
  // The next piece of the body. Returning false ends the transfer
  // (TransferResult::kStopped).
  virtual bool OnData(const uint8_t* data, size_t n) = 0;
};

enum class TransferResult {
  kComplete,  // the whole body arrived
  kStopped,   // the sink ended it
  kNotOpened,  // no response: no connection, refused, unknown file
  kBroken,    // a response began but the body ended early or the
              // connection failed midway
};

class Transport {
 public:
  virtual ~Transport() = default;

  // GET of `url`; the response status does not make it fail.
  virtual TransferResult Get(const std::string& url, TransferSink& sink) = 0;

  // Connects to an FTP server, replacing an earlier connection. An empty
  // user logs in anonymously. False when the server cannot be reached or
  // refuses the login.
  virtual bool ConnectFtp(const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password) = 0;
  // Changes the FTP folder (relative to the current one, or absolute).
  virtual bool SetFtpFolder(const std::string& folder) = 0;
  // The files of the current FTP folder: exact name -> size (low 32 bits).
  // False when the listing fails (then `out` is empty).
  virtual bool ListFtpFolder(std::map<std::string, uint32_t>* out) = 0;
  // Retrieves a file of the current FTP folder.
  virtual TransferResult GetFtpFile(const std::string& name, TransferSink& sink) = 0;
};

// The libcurl transport.
std::unique_ptr<Transport> MakeCurlTransport(const TransferOptions& options = {});

}  // namespace tessaril::patch
