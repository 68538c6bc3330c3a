// FullDownloader's first steps: the archive URL from the list file, the
// manifest from the archive's tail.
//
// Run creates the session and the archive connection before calling these.
// Called on their own (tests), they create what is missing themselves: the
// session with this downloader's time-outs, and the connection for the
// archive URL that GetFullClientURL found; a failure there is shown like
// Run's own.
#include <chrono>
#include <thread>

#include "fullclient/full_downloader.h"

namespace tessaril::fullclient {

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryDelay{100};

}  // namespace

bool FullDownloader::GetFullClientURL() {
  if (session_ == nullptr) {
    try {
      auto session = std::make_shared<HttpSession>();
      session->SetTimeouts(connect_s_, stall_s_);
      session_ = std::move(session);
    } catch (const HttpException& e) {
      ShowErrorCode(errors::kSession, e.code());
      return false;
    }
  }
  std::vector<uint8_t> body;
  for (int attempt = 1;; ++attempt) {
    try {
      body.clear();
      // A new connection per attempt: the list file may live on another
      // host than the archive.
      auto connection = std::make_shared<HttpConnection>(session_, settings_.full_address);
      const std::unique_ptr<HttpRequest> request = MakeRequest(connection, "GET", settings_.full_address);
      if (request->Send() != 200) throw HttpException(kUnexpectedStatus);
      request->ReadAll(body);
      break;
    } catch (const HttpException& e) {
      if (attempt == kAttempts) {
        ShowErrorCode(errors::kListFetch, e.code());
        return false;
      }
      std::this_thread::sleep_for(kRetryDelay);
    }
  }
  std::optional<std::string> url =
      ArchiveUrlOfListFile(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!url) {
    ShowError(errors::kListEmpty);
    return false;
  }
  archive_url_ = std::move(*url);
  return true;
}

bool FullDownloader::FetchManifest() {
  if (connection_ == nullptr) {
    try {
      if (session_ == nullptr) {
        auto session = std::make_shared<HttpSession>();
        session->SetTimeouts(connect_s_, stall_s_);
        session_ = std::move(session);
      }
      connection_ = std::make_shared<HttpConnection>(session_, archive_url_);
    } catch (const HttpException& e) {
      ShowErrorCode(errors::kSession, e.code());
      return false;
    }
  }
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const bool last = attempt == kAttempts;
    uint64_t length = 0;
    try {
      const std::unique_ptr<HttpRequest> head = MakeRequest(connection_, "HEAD", archive_url_);
      if (head->Send() != 200) throw HttpException(kUnexpectedStatus);
      // Without ranges neither the tail nor any file can be fetched:
      // retrying does not help.
      if (!head->AcceptsByteRanges()) {
        ShowError(errors::kNoByteRanges);
        return false;
      }
      length = head->GetContentLength();
    } catch (const HttpException& e) {
      if (last) {
        ShowErrorCode(errors::kArchiveHead, e.code());
        return false;
      }
      std::this_thread::sleep_for(kRetryDelay);
      continue;
    }

    std::vector<uint8_t> tail;
    try {
      const uint64_t start = length > kManifestTail ? length - kManifestTail : 0;
      const std::unique_ptr<HttpRequest> get = MakeRequest(connection_, "GET", archive_url_);
      get->SetRange(start, length - 1);
      if (get->Send() != 206) throw HttpException(kUnexpectedStatus);
      get->ReadAll(tail);
    } catch (const HttpException& e) {
      if (last) {
        ShowErrorCode(errors::kArchiveTail, e.code());
        return false;
      }
      std::this_thread::sleep_for(kRetryDelay);
      continue;
    }

    // A CRC mismatch may be a damaged transfer: earlier attempts fetch the
    // tail again, the last one reports it.
    std::string_view data;
    switch (ScanTail(tail, last, &data)) {
      case TailScan::kFound:
        return ParseManifest(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      case TailScan::kCrcMismatch:
        ShowError(errors::kManifestCrc);
        return false;
      case TailScan::kNotFound:
        break;
    }
  }
  ShowError(errors::kManifestMissing);
  return false;
}

bool FullDownloader::ParseManifest(const uint8_t* data, size_t n) {
  std::string message;
  if (!ParseManifestJson(std::string_view(reinterpret_cast<const char*>(data), n), &entries_, &message)) {
    ShowError(std::string(errors::kManifestJson) + ", " + message);
    return false;
  }
  return true;
}

}  // namespace tessaril::fullclient
