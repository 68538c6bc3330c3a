// libcurl behind HttpSession, HttpConnection and HttpRequest.
//
// Connection reuse. libcurl documents that a connection cache shared
// through a share object (CURL_LOCK_DATA_CONNECT) must not be used by
// several threads at once, and concurrent use of one crashes in the
// versions we ship against. So the share object of a connection shares
// only what is safe across threads, the DNS cache and the TLS session
// cache, and connections are reused another way: every easy handle keeps
// its own live connections between transfers, and each HttpConnection keeps
// the easy handles of finished requests in a pool. A request takes a handle
// from the pool (or makes one) and gives it back when destroyed, so the
// next request, on whichever thread, finds the TCP and TLS connection still
// open. A handle is used by one request at a time.
//
// Bodies. libcurl pushes the body while Send waits, so Send keeps it and
// ReadAll hands it over. A response announcing 4 GiB or more is cut off
// right after its head: Send returns its status, and ReadAll raises
// kErrorFileTooLarge without reading anything. A body that ends before its
// announced length (libcurl's CURLE_PARTIAL_FILE) also lets Send return the
// status, and ReadAll raises kErrorNoData. ReadAll leaves its vector
// unchanged whenever it raises, so a caller that retries into the same
// vector starts clean.
//
// Redirects are followed, at most 10, the way the Windows transfer library
// follows them by default: only to http and https, and never from https
// down to http. No cookies are kept. HTTP/1.1 is used on both schemes.
#include "fullclient/http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

namespace tessaril::fullclient {
namespace {

// The header query of GetContentLength found a value that is no number.
constexpr uint32_t kErrorInvalidHeader = 12153;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Bodies of unknown or announced length are buffered in growing pieces
// beyond this, so that a lying Content-Length cannot make us reserve GiBs.
constexpr size_t kMaxUpfrontReserve = size_t{64} << 20;
// Idle easy handles (and their live connections) a connection keeps.
constexpr size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// CURLU failures as transfer codes: an unsupported scheme, else a bad URL.
[[noreturn]] void RaiseUrlError(CURLUcode rc) {
  throw HttpException(rc == CURLUE_UNSUPPORTED_SCHEME ? CURLE_UNSUPPORTED_PROTOCOL : CURLE_URL_MALFORMAT);
}

// One URL parsed by libcurl, without decoding or normalising its path.
class ParsedUrl {
 public:
  explicit ParsedUrl(std::string_view url) : handle_(curl_url()) {
    if (handle_ == nullptr) throw HttpException(CURLE_OUT_OF_MEMORY);
    std::string text(url);
    CURLUcode rc = curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
      curl_url_cleanup(handle_);
      RaiseUrlError(rc);
    }
  }
  ~ParsedUrl() { curl_url_cleanup(handle_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // The part, or `missing` when the URL has none.
  std::string Get(CURLUPart part, unsigned flags = 0, std::string missing = {}) const {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(handle_, part, &value, flags);
    if (rc != CURLUE_OK) {
      if (value != nullptr) curl_free(value);
      switch (rc) {
        case CURLUE_NO_PORT:
        case CURLUE_NO_QUERY:
        case CURLUE_NO_ZONEID:
        case CURLUE_NO_FRAGMENT:
        case CURLUE_NO_USER:
        case CURLUE_NO_PASSWORD:
        case CURLUE_NO_OPTIONS:
          return missing;
        default:
          RaiseUrlError(rc);
      }
    }
    std::string out(value);
    curl_free(value);
    return out;
  }

 private:
  CURLU* handle_;
};

}  // namespace

// ---------------------------------------------------------------------------
// HttpSession

HttpSession::HttpSession() { GlobalInit(); }

HttpSession::~HttpSession() = default;

void HttpSession::SetTimeouts(long connect_s, long stall_s) {
  connect_s_ = connect_s;
  stall_s_ = stall_s;
}

// ---------------------------------------------------------------------------
// HttpConnection

struct HttpConnection::ShareState {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string base;  // "scheme://host:port"

  std::mutex pool_lock;
  std::vector<CURL*> idle;  // guarded by pool_lock

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareState*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareState*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // An easy handle with no transfer running, reset to default options but
  // keeping its live connections.
  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> hold(pool_lock);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw HttpException(CURLE_OUT_OF_MEMORY);
    return easy;
  }

  void Release(CURL* easy) {
    {
      std::lock_guard<std::mutex> hold(pool_lock);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  ~ShareState() {
    // Handles first: a share object still in use cannot be cleaned up.
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpConnection::HttpConnection(std::shared_ptr<HttpSession> session, std::string_view url)
    : session_(std::move(session)) {
  GlobalInit();
  ParsedUrl parsed(url);
  std::string scheme = parsed.Get(CURLUPART_SCHEME);
  if (EqualsNoCase(scheme, "https")) {
    secure_ = true;
  } else if (!EqualsNoCase(scheme, "http")) {
    throw HttpException(CURLE_UNSUPPORTED_PROTOCOL);
  }
  // IPv6 literals come back in brackets, ready to be put into a URL.
  host_ = parsed.Get(CURLUPART_HOST);
  std::string zone = parsed.Get(CURLUPART_ZONEID);
  if (!zone.empty() && host_.size() > 2 && host_.front() == '[') {
    host_.insert(host_.size() - 1, "%25" + zone);
  }
  std::string port = parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (host_.empty() || port.empty() || *end != '\0' || number == 0 || number > 65535) {
    throw HttpException(CURLE_URL_MALFORMAT);
  }
  port_ = static_cast<uint16_t>(number);

  share_ = std::make_unique<ShareState>();
  share_->base = (secure_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
  share_->share = curl_share_init();
  if (share_->share == nullptr) throw HttpException(CURLE_OUT_OF_MEMORY);
  CURLSH* sh = share_->share;
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &ShareState::Lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &ShareState::Unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, share_.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    throw HttpException(CURLE_FAILED_INIT);
  }
}

HttpConnection::~HttpConnection() = default;

void* HttpConnection::Share() const { return share_->share; }

// ---------------------------------------------------------------------------
// HttpRequest

struct HttpRequest::State {
  using Clock = std::chrono::steady_clock;

  HttpConnection::ShareState* pool = nullptr;
  CURL* easy = nullptr;
  std::string url;
  bool head = false;
  std::string range;  // "first-last", empty for the whole body
  char error[CURL_ERROR_SIZE] = {};

  // The response: the last one when redirects were followed.
  bool sent = false;
  long status = 0;
  bool in_head = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  bool too_large = false;  // cut off after the head: Content-Length >= 4 GiB
  bool cut_short = false;  // the body ended before its announced length

  // Stall watch: the time anything last arrived, once connected.
  std::chrono::seconds stall_limit{30};
  bool connected = false;
  bool stalled = false;
  Clock::time_point last_arrival = Clock::now();

  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (EqualsNoCase(key, name)) return &value;
    }
    return nullptr;
  }

  void Touch() { last_arrival = Clock::now(); }

  // Decimal digits only; a value beyond 64 bits counts as the largest.
  static bool ParseLength(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      unsigned digit = static_cast<unsigned>(c - '0');
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        value = std::numeric_limits<uint64_t>::max();
        continue;
      }
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    size_t n = size * count;
    self->Touch();
    std::string_view line(data, n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response (an interim one, a redirect or the final one).
      self->headers.clear();
      self->body.clear();
      self->in_head = true;
      size_t blank = line.find(' ');
      std::string code =
          blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1, 3));
      self->status = std::strtol(code.c_str(), nullptr, 10);
      return n;
    }
    if (!self->in_head) return n;  // trailers of a chunked body
    if (Trim(line).empty()) {
      self->in_head = false;
      if (self->status < 200 || self->head) return n;
      uint64_t length = 0;
      const std::string* value = self->Find("Content-Length");
      if (value != nullptr && ParseLength(*value, length)) {
        if (length >= kFourGiB) {
          self->too_large = true;
          return 0;  // ends the transfer before its body
        }
        self->body.reserve(static_cast<size_t>(std::min<uint64_t>(length, kMaxUpfrontReserve)));
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    self->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    size_t n = size * count;
    self->Touch();
    self->body.insert(self->body.end(), reinterpret_cast<uint8_t*>(data),
                      reinterpret_cast<uint8_t*>(data) + n);
    return n;
  }

  // Called once the connection is up (connecting has its own time-out).
  static int OnConnected(void* user, char*, char*, int, int) {
    auto* self = static_cast<State*>(user);
    self->connected = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  // libcurl calls this often while data flows and about once a second when
  // nothing does. Its own low-speed limit averages over a window, so it
  // notices a stall late after a burst; this ends the transfer once nothing
  // at all has arrived for the limit.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<State*>(user);
    if (self->connected && Clock::now() - self->last_arrival >= self->stall_limit) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }
};

HttpRequest::HttpRequest(std::shared_ptr<HttpConnection> connection, std::string_view verb,
                         std::string_view url)
    : connection_(std::move(connection)), state_(std::make_unique<State>()) {
  if (verb == "HEAD") {
    state_->head = true;
  } else if (verb != "GET") {
    throw HttpException(CURLE_BAD_FUNCTION_ARGUMENT);
  }
  // Only the path (with any query) is taken from `url`; scheme, host and
  // port are the connection's. A fragment is never sent.
  std::string path;
  if (!url.empty() && url.front() == '/') {
    path = std::string(url.substr(0, url.find('#')));
  } else {
    ParsedUrl parsed(url);
    path = parsed.Get(CURLUPART_PATH);
    std::string query = parsed.Get(CURLUPART_QUERY);
    if (!query.empty()) path += "?" + query;
  }
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  state_->url = connection_->share_->base + path;
  state_->pool = connection_->share_.get();
  state_->easy = state_->pool->Acquire();
}

HttpRequest::~HttpRequest() {
  if (state_ != nullptr && state_->easy != nullptr) state_->pool->Release(state_->easy);
}

void HttpRequest::SetRange(uint64_t first, uint64_t last) {
  state_->range = std::to_string(first) + "-" + std::to_string(last);
}

int HttpRequest::Send() {
  State& s = *state_;
  CURL* easy = s.easy;
  const HttpSession& session = connection_->session();
  s.sent = false;
  s.status = 0;
  s.in_head = false;
  s.headers.clear();
  s.body.clear();
  s.too_large = false;
  s.cut_short = false;
  s.connected = false;
  s.stalled = false;
  s.stall_limit = std::chrono::seconds(session.stall_timeout_s());
  s.error[0] = '\0';

  curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, connection_->secure() ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tessaril Launcher");
  curl_easy_setopt(easy, CURLOPT_SHARE, connection_->Share());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.error);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_RANGE, s.range.empty() ? nullptr : s.range.c_str());

  // TLS peers and host names are always verified.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca_file = std::getenv("TESSARIL_CA_FILE");
  if (ca_file != nullptr && ca_file[0] != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, session.connect_timeout_s());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &State::OnConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &s);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);

  CURLcode rc = curl_easy_perform(easy);
  if (s.stalled) throw HttpException(CURLE_OPERATION_TIMEDOUT);
  bool complete_head = s.status >= 200 && !s.in_head;
  if (rc == CURLE_WRITE_ERROR && s.too_large) {
    // Ended on purpose after the head.
  } else if (rc == CURLE_PARTIAL_FILE && complete_head) {
    s.cut_short = true;
  } else if (rc != CURLE_OK) {
    throw HttpException(static_cast<uint32_t>(rc));
  }
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) s.status = code;
  s.sent = true;
  return static_cast<int>(s.status);
}

uint64_t HttpRequest::GetContentLength() {
  const std::string* value = state_->sent ? state_->Find("Content-Length") : nullptr;
  if (value == nullptr) throw HttpException(kErrorHeaderNotFound);
  uint64_t length = 0;
  if (!State::ParseLength(*value, length)) throw HttpException(kErrorInvalidHeader);
  return length;
}

bool HttpRequest::AcceptsByteRanges() {
  const std::string* value = state_->sent ? state_->Find("Accept-Ranges") : nullptr;
  return value != nullptr && *value == "bytes";
}

void HttpRequest::ReadAll(std::vector<uint8_t>& out) {
  State& s = *state_;
  if (!s.sent) throw HttpException(CURLE_BAD_FUNCTION_ARGUMENT);
  try {
    if (GetContentLength() >= kFourGiB) throw HttpException(kErrorFileTooLarge);
  } catch (const HttpException& e) {
    if (e.code() != kErrorHeaderNotFound) throw;
  }
  if (s.cut_short) throw HttpException(kErrorNoData);
  if (out.empty()) {
    out.swap(s.body);
  } else {
    out.reserve(out.size() + s.body.size());
    out.insert(out.end(), s.body.begin(), s.body.end());
  }
  s.body.clear();
  s.body.shrink_to_fit();
}

std::unique_ptr<HttpRequest> MakeRequest(std::shared_ptr<HttpConnection> connection, std::string_view verb,
                                         std::string_view url) {
  return std::make_unique<HttpRequest>(std::move(connection), verb, url);
}

}  // namespace tessaril::fullclient
