// The libcurl transport.
//
// HTTP: one easy handle per transport, run through its own multi handle,
// which keeps connections to a server open and reuses them between requests.
// FTP: one more pair that holds the control connection; curl logs in again by
// itself when the server dropped an idle connection, and ConnectFtp replaces
// the pair, which closes the old connection. The FTP folder is kept here as
// an absolute path (the entry path reported after login, then changed by
// SetFtpFolder) and every FTP URL names it in full, so that curl's own "CWD"
// bookkeeping on a reused connection cannot leave us in another folder.
//
// Results: kNotOpened until the final response head (HTTP) or the server's
// "150"/"125" for the file (FTP) has arrived, kBroken after that.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "patch/transfer.h"
#include "platform/trace.h"

namespace tessaril::patch {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// An easy handle and the multi handle that runs its requests. The multi
// handle keeps the connections between requests and closes them when it
// goes.
struct Handle {
  Multi multi;  // destroyed last
  Easy easy;

  bool Open() {
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!multi || !easy) Close();
    return easy != nullptr;
  }
  void Close() {
    easy.reset();
    multi.reset();
  }
  explicit operator bool() const { return easy != nullptr; }
  CURL* get() const { return easy.get(); }
};

// The longest wait for socket activity before curl looks at its requests
// again. curl's own loop waits up to a second when it has set no timer,
// which libcurl 7.88 does right after it set up an FTP data connection:
// every such transfer would start up to a second late.
constexpr int kPollCapMs = 20;

// Runs the request set up on `handle` to its end.
CURLcode Perform(Handle& handle) {
  CURLM* multi = handle.multi.get();
  CURL* easy = handle.easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, kPollCapMs, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// Percent-encodes every byte outside the unreserved set, except '/' when
// `keep_slash`.
std::string Escape(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

// URLs come from configuration and patch lists: bytes a URL cannot carry
// as they are (blanks, control bytes, non-ASCII) are percent-encoded and the
// rest is left alone, as a browser would do. This also keeps CR/LF out of
// the request line.
std::string CleanUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) {
      AppendEscaped(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The URL without user information, for trace lines.
std::string UrlForTrace(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

// The host as it goes into a URL: an IPv6 address gets its brackets, and
// anything that would change the URL's meaning makes it no host name.
std::optional<std::string> UrlHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    return inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos
               ? std::optional<std::string>(host)
               : std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("/?#@[]\\%", c) != nullptr) return std::nullopt;
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// When `line` is the header `name`, its trimmed value.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(line[i]) != Lower(name[i])) return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// A decimal number of at most 19 digits (so it cannot overflow).
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The value of a Content-Length header: its leading decimal digits, as a
// C library conversion reads them ("12x" is 12); none, or more than 19, is
// no length.
std::optional<uint64_t> ParseLength(std::string_view s) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  return ParseDecimal(s.substr(0, digits));
}

bool ContainsChunked(std::string_view value) {
  static constexpr std::string_view kChunked = "chunked";
  if (value.size() < kChunked.size()) return false;
  for (size_t i = 0; i + kChunked.size() <= value.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kChunked.size() && match; ++k) match = Lower(value[i + k]) == kChunked[k];
    if (match) return true;
  }
  return false;
}

// Ends a request that receives nothing for `limit_s` seconds once its
// connection is up (connecting has its own timeout). curl's low-speed limit
// is not used for this: it averages over several seconds, so it notices a
// stall late after a burst and cuts a slow trickle that still delivers.
struct StallWatch {
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(long limit_s) : limit(std::chrono::seconds(limit_s)) {}

  std::chrono::seconds limit;
  bool timing = false;  // the connection is up
  bool stalled = false;
  Clock::time_point last = Clock::now();
  curl_off_t received = 0;

  void Touch() { last = Clock::now(); }

  void Install(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  }

  static void Uninstall(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  }

  static int OnConnected(void* user, char*, char*, int, int) {
    auto* self = static_cast<StallWatch*>(user);
    self->timing = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  // curl calls this often while data flows and about once a second when
  // nothing happens.
  static int OnProgress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto* self = static_cast<StallWatch*>(user);
    if (now_received != self->received) {
      self->received = now_received;
      self->Touch();
    }
    if (self->timing && Clock::now() - self->last >= self->limit) {
      self->stalled = true;
      return 1;  // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
  }

  // A header callback that only notes that something arrived (FTP replies
  // of probes and listings).
  static size_t OnReply(char*, size_t size, size_t count, void* user) {
    static_cast<StallWatch*>(user)->Touch();
    return size * count;
  }
};

// State of one transfer, shared with curl's callbacks.
struct Exchange {
  Exchange(CURL* easy, TransferSink& sink, bool ftp, long stall_s)
      : easy(easy), sink(sink), ftp(ftp), watch(stall_s) {}

  CURL* easy;
  TransferSink& sink;
  bool ftp;
  bool began = false;      // the final response (HTTP) or the file (FTP 150/125) has begun
  bool responded = false;  // OnResponse was called
  bool stopped = false;    // the sink ended the transfer
  StallWatch watch;

  // The header block being read (HTTP).
  int status = 0;
  std::optional<uint64_t> length;
  bool chunked = false;
  bool location = false;

  // Calls OnResponse once; false when the transfer is to end.
  bool Respond(int code, std::optional<uint64_t> announced) {
    if (responded) return !stopped;
    responded = true;
    if (!sink.OnResponse(code, announced)) stopped = true;
    return !stopped;
  }

  // The length curl knows (FTP: from SIZE or the 150 reply).
  std::optional<uint64_t> CurlLength() const {
    curl_off_t n = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK || n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }

  int CurlStatus() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  bool HttpHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one (1xx), a redirect curl follows, or
      // the final one.
      status = 0;
      length.reset();
      chunked = false;
      location = false;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::optional<uint64_t> code = ParseDecimal(line.substr(sp + 1, 3));
        if (code) status = static_cast<int>(*code);
      }
      return true;
    }
    if (!line.empty()) {
      if (auto v = HeaderValue(line, "Content-Length")) {
        length = ParseLength(*v);
      } else if (auto te = HeaderValue(line, "Transfer-Encoding")) {
        chunked = chunked || ContainsChunked(*te);
      } else if (auto loc = HeaderValue(line, "Location")) {
        location = !loc->empty();
      }
      return true;
    }
    // The end of a header block. Interim responses and redirects that curl
    // follows are not the response the caller asked for.
    if (status < 200) return true;
    if (status >= 300 && status < 400 && status != 304 && location) return true;
    began = true;
    // With chunked coding a Content-Length does not describe the body.
    return Respond(status, chunked ? std::nullopt : length);
  }

  bool FtpReplyLine(std::string_view line) {
    // "150 Opening BINARY mode data connection for x (123 bytes)." or 125:
    // the server has opened the file.
    if (began || !(line.starts_with("150") || line.starts_with("125"))) return true;
    began = true;
    std::optional<uint64_t> announced = CurlLength();
    if (!announced) {
      size_t open = line.rfind('(');
      size_t end = line.find(" bytes", open == std::string_view::npos ? 0 : open);
      if (open != std::string_view::npos && end != std::string_view::npos) {
        announced = ParseDecimal(line.substr(open + 1, end - open - 1));
      }
    }
    return Respond(0, announced);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->watch.Touch();
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    bool go = self->ftp ? self->FtpReplyLine(line) : self->HttpHeaderLine(line);
    return go ? n : 0;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->watch.Touch();
    size_t n = size * count;
    if (!self->responded) {
      // Not expected (the header callbacks answer first), but the sink
      // must see the response before any data.
      self->began = true;
      bool go = self->ftp ? self->Respond(0, self->CurlLength())
                          : self->Respond(self->CurlStatus(), self->CurlLength());
      if (!go) return 0;
    }
    if (self->stopped) return 0;
    if (n == 0) return 0;
    if (!self->sink.OnData(reinterpret_cast<const uint8_t*>(data), n)) {
      self->stopped = true;
      return 0;
    }
    return n;
  }
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransferOptions& options) : options_(options) {
    GlobalInit();
    Slist headers;
    curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (list != nullptr) {
      headers.reset(list);
      list = curl_slist_append(list, "Pragma: no-cache");
      if (list == nullptr) headers.reset();
    }
    no_cache_ = std::move(headers);
  }

  TransferResult Get(const std::string& url, TransferSink& sink) override {
    if (!http_) {
      if (!http_.Open()) return TransferResult::kNotOpened;
      CURL* easy = http_.get();
      SetBasics(easy);
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, no_cache_.get());
      curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.agent.c_str());
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      // A web folder served under the publisher's own certificate authority
      // is trusted through the same setting as the full-client downloads.
      const char* ca_file = std::getenv("TESSARIL_CA_FILE");
      if (ca_file != nullptr && ca_file[0] != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
    }
    CURL* easy = http_.get();
    std::string clean = CleanUrl(url);
    curl_easy_setopt(easy, CURLOPT_URL, clean.c_str());
    return Transfer(http_, sink, /*ftp=*/false, "GET", clean);
  }

  bool ConnectFtp(const std::string& host, uint16_t port, const std::string& user,
                  const std::string& password) override {
    ftp_.Close();
    folder_.clear();
    base_.clear();
    std::optional<std::string> host_part = UrlHost(host);
    if (!host_part) return false;
    if (!ftp_.Open()) return false;
    CURL* easy = ftp_.get();
    base_ = "ftp://" + *host_part + ":" + std::to_string(port) + "/";
    SetBasics(easy);
    if (!user.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    // Replies on the control connection (login included) wait at most this.
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, options_.stall_timeout_s);
    // Log in now: curl sends USER, PASS and PWD. The entry path is where
    // relative folders start.
    if (!Probe(base_, "connect")) {
      ftp_.Close();
      return false;
    }
    char* entry = nullptr;
    if (curl_easy_getinfo(ftp_.get(), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry != nullptr &&
        entry[0] == '/') {
      folder_ = entry;
    }
    return true;
  }

  bool SetFtpFolder(const std::string& folder) override {
    if (!ftp_ || folder.empty()) return false;
    std::string next;
    if (folder[0] == '/') {
      next = folder;
    } else {
      next = folder_;
      if (!next.empty() && next.back() != '/') next.push_back('/');
      next += folder;
    }
    while (next.size() > 1 && next.back() == '/') next.pop_back();
    if (!Probe(FolderUrl(next), "CWD")) return false;
    folder_ = std::move(next);
    return true;
  }

  bool ListFtpFolder(std::map<std::string, uint32_t>* out) override {
    out->clear();
    if (!ftp_) return false;
    CURL* easy = ftp_.get();
    std::map<std::string, uint32_t> listing;
    // curl reads the LIST reply with its own parser (Unix and DOS formats)
    // and reports every entry before it would fetch it; we only take note
    // and skip. The match function accepts every name, so that no name
    // is read as a pattern.
    std::string url = FolderUrl(folder_) + "*";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WILDCARDMATCH, 1L);
    curl_easy_setopt(easy, CURLOPT_CHUNK_BGN_FUNCTION, &OnListEntry);
    curl_easy_setopt(easy, CURLOPT_CHUNK_DATA, &listing);
    curl_easy_setopt(easy, CURLOPT_FNMATCH_FUNCTION, &MatchAll);
    StallWatch watch(options_.stall_timeout_s);
    CURLcode rc = Run(ftp_, watch);
    curl_easy_setopt(easy, CURLOPT_WILDCARDMATCH, 0L);
    curl_easy_setopt(easy, CURLOPT_CHUNK_BGN_FUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_CHUNK_DATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_FNMATCH_FUNCTION, nullptr);
    // With wildcard matching, "no file matched" is how curl reports an
    // empty folder; a failed CWD or LIST has other codes.
    if (rc != CURLE_OK && !(rc == CURLE_REMOTE_FILE_NOT_FOUND && !watch.stalled)) {
      TraceFailure("LIST", url, rc, watch.stalled);
      return false;
    }
    *out = std::move(listing);
    return true;
  }

  TransferResult GetFtpFile(const std::string& name, TransferSink& sink) override {
    if (!ftp_) return TransferResult::kNotOpened;
    CURL* easy = ftp_.get();
    std::string url = FolderUrl(folder_) + Escape(name, /*keep_slash=*/false);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return Transfer(ftp_, sink, /*ftp=*/true, "RETR", url);
  }

 private:
  // Options a handle keeps for all its requests.
  void SetBasics(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
    // URLs are sent as given: "a/../b" must reach the server unchanged.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
  }

  // Performs the request set up on `easy` under `watch`. Between requests
  // the handle holds no pointer into a finished request, and a request
  // without its own callbacks discards what it receives.
  CURLcode Run(Handle& handle, StallWatch& watch, Exchange* exchange = nullptr) {
    CURL* easy = handle.get();
    error_[0] = '\0';
    watch.Install(easy);
    if (exchange != nullptr) {
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange);
    } else {
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &StallWatch::OnReply);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &watch);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    }
    CURLcode rc = Perform(handle);
    StallWatch::Uninstall(easy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    return rc;
  }

  // A request without a transfer on the FTP connection: logs in when
  // needed and changes to the folder of `url`.
  bool Probe(const std::string& url, const char* what) {
    CURL* easy = ftp_.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    StallWatch watch(options_.stall_timeout_s);
    CURLcode rc = Run(ftp_, watch);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    if (rc != CURLE_OK) {
      TraceFailure(what, url, rc, watch.stalled);
      return false;
    }
    return true;
  }

  TransferResult Transfer(Handle& handle, TransferSink& sink, bool ftp, const char* what, const std::string& url) {
    Exchange exchange(handle.get(), sink, ftp, options_.stall_timeout_s);
    CURLcode rc = Run(handle, exchange.watch, &exchange);
    if (exchange.stopped) return TransferResult::kStopped;
    if (rc == CURLE_OK && !exchange.began && !ftp) {
      // curl takes a header block that the connection's end cut short for
      // a response without a body; it is no response.
      TraceFailure(what, url, rc, false);
      return TransferResult::kNotOpened;
    }
    if (rc == CURLE_OK) {
      if (!exchange.responded) {
        // An FTP server that did not say "150" or "125" for the file.
        exchange.began = true;
        if (!exchange.Respond(0, exchange.CurlLength())) return TransferResult::kStopped;
      }
      return TransferResult::kComplete;
    }
    TraceFailure(what, url, rc, exchange.watch.stalled);
    return exchange.began ? TransferResult::kBroken : TransferResult::kNotOpened;
  }

  // The URL of an FTP folder, ending in '/'. An absolute folder begins with
  // an encoded '/' so that curl sends it as it is ("CWD /a/b"); the whole
  // folder goes out in one CWD (CURLFTPMETHOD_SINGLECWD).
  std::string FolderUrl(const std::string& folder) const {
    std::string url = base_;
    if (folder.empty()) return url;
    if (folder[0] == '/') {
      url += "%2F";
      url += Escape(std::string_view(folder).substr(1), /*keep_slash=*/true);
    } else {
      url += Escape(folder, /*keep_slash=*/true);
    }
    if (url.back() != '/') url.push_back('/');
    return url;
  }

  // The FTP password never appears here: it is not part of any URL, and
  // curl's messages do not quote it.
  void TraceFailure(const char* what, const std::string& url, CURLcode rc, bool stalled) const {
    if (stalled) {
      platform::Trace("transfer: %s %s failed: nothing received for %ld s", what, UrlForTrace(url).c_str(),
                      options_.stall_timeout_s);
      return;
    }
    platform::Trace("transfer: %s %s failed: %s (%d)%s%s", what, UrlForTrace(url).c_str(), curl_easy_strerror(rc),
                    static_cast<int>(rc), error_[0] ? ": " : "", error_);
  }

  static long OnListEntry(const void* info, void* user, int /*remains*/) {
    const auto* file = static_cast<const curl_fileinfo*>(info);
    auto* listing = static_cast<std::map<std::string, uint32_t>*>(user);
    if (file->filetype == CURLFILETYPE_FILE && file->filename != nullptr) {
      uint32_t size = (file->flags & CURLFINFOFLAG_KNOWN_SIZE) ? static_cast<uint32_t>(file->size) : 0;
      (*listing)[file->filename] = size;
    }
    return CURL_CHUNK_BGN_FUNC_SKIP;
  }

  static int MatchAll(void* /*user*/, const char* /*pattern*/, const char* /*name*/) {
    return CURL_FNMATCHFUNC_MATCH;
  }

  static size_t Discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

  TransferOptions options_;
  Slist no_cache_;
  Handle http_;
  Handle ftp_;
  std::string base_;    // "ftp://host:port/"
  std::string folder_;  // the current FTP folder, absolute when the entry path was known
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<Transport> MakeCurlTransport(const TransferOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace tessaril::patch
