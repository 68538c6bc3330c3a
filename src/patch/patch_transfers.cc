// The patch engine's transfers: the web folder's files, patch files and
// patch archives, over the transport the run opened.
#include <algorithm>
#include <memory>
#include <optional>

#include "archive/pak_file.h"
#include "archive/pak_reader.h"
#include "patch/patch_engine.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/trace.h"

namespace tessaril::patch {

namespace {

// Cuts a transfer's body into the engine's pieces and reports each one.
class PieceSink : public TransferSink {
 public:
  // `on_response` decides whether to go on; `on_piece` takes each piece
  // and may refuse it.
  PieceSink(std::function<bool(int, std::optional<uint64_t>)> on_response,
            std::function<bool(const uint8_t*, size_t)> on_piece)
      : on_response_(std::move(on_response)), on_piece_(std::move(on_piece)) {
    // Reserving one full piece up front means the buffer does not grow while OnData fills it.
    piece_.reserve(kTransferPiece);
  }

  // The decision is kept in ok_, so Finish flushes nothing after a refused response, and status
  // and length stay readable once the transfer is over.
  bool OnResponse(int status, std::optional<uint64_t> length) override {
    status_ = status;
    length_ = length;
    return ok_ = on_response_(status, length);
  }

  // Bytes gather in piece_ until it holds exactly kTransferPiece, then go out as one piece; were
  // the piece size 4, chunks of 3 and 3 bytes would send one piece of 4 and keep 2 for Finish.
  bool OnData(const uint8_t* data, size_t n) override {
    while (n > 0) {
      const size_t take = std::min(n, kTransferPiece - piece_.size());
      piece_.insert(piece_.end(), data, data + take);
      data += take;
      n -= take;
      // A refused piece returns false, which the transport turns into a stopped transfer.
      if (piece_.size() == kTransferPiece && !Flush()) return false;
    }
    return true;
  }

  // Hands over the last, shorter piece; false when it was refused.
  bool Finish() { return !ok_ || piece_.empty() || Flush(); }

  bool ok() const { return ok_; }
  uint64_t bytes() const { return bytes_; }
  int status() const { return status_; }
  std::optional<uint64_t> length() const { return length_; }

 private:
  // bytes_ grows before the callback runs, so it also counts a piece that was refused.
  bool Flush() {
    bytes_ += piece_.size();
    ok_ = on_piece_(piece_.data(), piece_.size());
    piece_.clear();
    return ok_;
  }

  std::function<bool(int, std::optional<uint64_t>)> on_response_;
  std::function<bool(const uint8_t*, size_t)> on_piece_;
  std::vector<uint8_t> piece_;
  uint64_t bytes_ = 0;
  int status_ = 0;
  std::optional<uint64_t> length_;
  // Stays true when no response ever came, so Finish then succeeds; callers judge such a transfer
  // by its TransferResult.
  bool ok_ = true;
};

// FTP reports status 0, so this bound only ever rejects HTTP responses.
constexpr int kFirstErrorStatus = 400;

}  // namespace

// A new transport replaces the previous one and any FTP connection it held, so the FTP flag and
// the listing are reset to match.
bool CPatchEngine::OpenSession() {
  transport_ = make_transport_ ? make_transport_() : MakeCurlTransport();
  ftp_connected_ = false;
  ftp_listing_.clear();
  return transport_ != nullptr;
}

// A g_use_protocol of 1 fetches over HTTP from g_http_address plus the name; any other value uses
// the current FTP folder, which needs ConnectFtp first.
TransferResult CPatchEngine::FetchPatchFile(const std::string& name, TransferSink& sink) {
  if (config_.g_use_protocol == 1) return transport_->Get(config_.g_http_address + name, sink);
  if (!ftp_connected_) return TransferResult::kNotOpened;
  return transport_->GetFtpFile(name, sink);
}

// The body goes to a ".download" file beside the target, which replaces the target only when
// whole; with `base` the file comes from base + name and its size from Content-Length, otherwise
// from expected_size_ over FetchPatchFile.
bool CPatchEngine::DownloadFile(const std::string& name, const std::string* base) {
  SetStatusMsg(23, name);
  if (transport_ == nullptr || !IsSafeRelativePath(name)) return false;

  auto& fs = platform::DefaultFileSystem();
  const std::string target = LocalPath(name);
  const std::string temp = target + ".download";
  std::unique_ptr<platform::File> file;
  // An expected size of 0 turns the size check below off.
  uint64_t expected = base != nullptr ? 0 : expected_size_;
  uint64_t written = 0;

  PieceSink sink(
      [&](int status, std::optional<uint64_t> length) {
        if (base != nullptr) {
          if (!length) return false;  // the web folder always names the length
          expected = *length;
        }
        if (status >= kFirstErrorStatus) return false;
        // A false result from Open is read as success here; the temporary file is created only
        // after the response is accepted, so an error page never creates it.
        return !fs.Open(temp, platform::OpenMode::kCreateTruncate, platform::Sharing::kShared, &file);
      },
      [&](const uint8_t* data, size_t n) {
        // A true result from WriteAt counts as a failed write: the piece is refused and the
        // transfer stops.
        if (file->WriteAt(written, data, n)) return false;
        written += n;
        SetStatus("%s - %llu/%llu", name.c_str(), static_cast<unsigned long long>(written),
                  static_cast<unsigned long long>(expected));
        // The percentage is cut to a whole number: 512 of 2048 bytes gives 25.
        if (expected > 0) SetPercent(static_cast<float>(static_cast<int>(written * 100.0 / expected)));
        return true;
      });
  const TransferResult result = base != nullptr ? transport_->Get(*base + name, sink) : FetchPatchFile(name, sink);
  // Finish must come before the size check so the last, shorter piece is written and counted.
  const bool finished = sink.Finish();

  // Only a whole file replaces the older one: a short transfer, an error
  // page or a failed write leaves what was there.
  const bool whole = result == TransferResult::kComplete && sink.ok() && finished && file != nullptr &&
                     (expected == 0 || written == expected) && !file->Sync();
  // The file is closed before the temporary file is renamed or removed.
  file.reset();
  // A false result from Rename counts as success; when the rename fails, the code falls through,
  // deletes the temporary file and keeps the old target.
  if (whole && !fs.Rename(temp, target)) return true;
  // A size mismatch or a refused write fails without a trace line.
  if (sink.status() >= kFirstErrorStatus || result != TransferResult::kComplete) {
    platform::Trace("download of %s failed (status %d)", name.c_str(), sink.status());
  }
  if (fs.Exists(temp)) fs.Remove(temp);
  return false;
}

bool CPatchEngine::ConnectFtp(const std::string& server) {
  if (transport_ == nullptr) return false;
  // The service's login where its servers need one; anonymous elsewhere.
  const bool login = config_.g_nation_type == 0 &&
                     (config_.g_server_type == 2 || config_.g_server_type == 12 || config_.g_server_type == 20);
  // The port is the low 16 bits of g_ftp_port: 65557 becomes 21.
  const auto port = static_cast<uint16_t>(config_.g_ftp_port & 0xFFFF);
  // The flag holds the last attempt's result, so a failed reconnect closes the FTP path of
  // FetchPatchFile.
  ftp_connected_ = transport_->ConnectFtp(server, port, login ? config_.g_ftp_user : "",
                                          login ? config_.g_ftp_password : "");
  return ftp_connected_;
}

bool CPatchEngine::SetFtpFolder(const std::string& folder) {
  return transport_ != nullptr && ftp_connected_ && transport_->SetFtpFolder(folder);
}

// The listing is emptied first, so after a failed listing, or without a connection, GetRemoteSize
// finds no name.
size_t CPatchEngine::ListFtpFolder() {
  ftp_listing_.clear();
  if (transport_ != nullptr && ftp_connected_) transport_->ListFtpFolder(&ftp_listing_);
  return ftp_listing_.size();
}

uint32_t CPatchEngine::GetRemoteSize(const std::string& name) {
  // Over FTP the size comes from the last ListFtpFolder, with no request; an unlisted name gives
  // 0.
  if (config_.g_use_protocol == 0) {
    auto it = ftp_listing_.find(name);
    return it == ftp_listing_.end() ? 0 : it->second;
  }
  if (transport_ == nullptr) return 0;
  int status = 0;
  std::optional<uint64_t> length;
  PieceSink sink(
      [&](int s, std::optional<uint64_t> l) {
        status = s;
        length = l;
        return false;  // the headers tell all; the body is not read
      },
      [](const uint8_t*, size_t) { return false; });
  // Refusing the response stops the GET after its headers, so kStopped is the usual result here;
  // only kNotOpened means no answer at all.
  if (transport_->Get(config_.g_http_address + name, sink) == TransferResult::kNotOpened) return 0;
  // A length beyond 32 bits keeps its low 32 bits; 0 also stands for an unknown length.
  if (status == 200) return length ? static_cast<uint32_t>(*length) : 0;
  if (status == 404) {
    SetStatus("%s file does not exist.(Code:%d)", name.c_str(), status);
  } else {
    SetStatus("%s file cannot be downloaded.(Code:%d)", name.c_str(), status);
  }
  return 0;
}

// The archive is built in memory and is handed to updater_ only after exactly expected_size_ bytes
// arrived and the image opened.
bool CPatchEngine::DownloadArchive(const std::string& name) {
  SetStatusMsg(23, name);
  if (transport_ == nullptr) return false;
  const uint64_t expected = expected_size_;
  auto pak = std::make_unique<archive::CDataPakReadToMemory>(expected);
  uint64_t received = 0;
  PieceSink sink([&](int status, std::optional<uint64_t>) { return status < kFirstErrorStatus; },
                 [&](const uint8_t* data, size_t n) {
                   // received never exceeds expected, so this subtraction cannot wrap.
                   if (n > expected - received) return false;  // more than announced: not this archive
                   pak->Image().Append(data, n);
                   received += n;
                   SetStatus("%s - %llu/%llu", name.c_str(), static_cast<unsigned long long>(received),
                             static_cast<unsigned long long>(expected));
                   if (expected > 0) SetPercent(static_cast<float>(static_cast<int>(received * 100.0 / expected)));
                   return true;
                 });
  const TransferResult result = FetchPatchFile(name, sink);
  const bool finished = sink.Finish();
  // received != expected also rejects a transfer that was reported complete but came up short.
  if (result != TransferResult::kComplete || !finished || !sink.ok() || received != expected || !pak->Open()) {
    platform::Trace("patch archive %s rejected (%llu of %llu bytes)", name.c_str(),
                    static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected));
    return false;
  }
  updater_.AddSource(std::move(pak));
  return true;
}

// A local archive must already have size expected_size_; it is then copied into memory one
// kTransferPiece at a time, with progress shown as for a download.
bool CPatchEngine::LoadLocalArchive(const std::string& name) {
  archive::CReadPakFile file;
  if (!file.Open(LocalPath(name)) || file.GetSize() != expected_size_) return false;
  const uint64_t size = file.GetSize();
  auto pak = std::make_unique<archive::CDataPakReadToMemory>(size);
  // For a zero-size file the loop body never runs, so the percentage never divides by 0.
  for (uint64_t pos = 0; pos < size;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kTransferPiece, size - pos));
    const uint8_t* piece = file.Read(pos, n);
    // A failed read drops the partly filled image, and nothing is added to updater_.
    if (piece == nullptr) return false;
    pak->Image().Append(piece, n);
    pos += n;
    SetStatus("%s - %llu/%llu", name.c_str(), static_cast<unsigned long long>(pos),
              static_cast<unsigned long long>(size));
    SetPercent(static_cast<float>(static_cast<int>(pos * 100.0 / size)));
  }
  if (!pak->Open()) return false;
  updater_.AddSource(std::move(pak));
  return true;
}

// Only the size is compared with expected_size_; the content is not read.
bool CPatchEngine::IsLocalComplete(const std::string& name) {
  archive::CReadPakFile file;
  return file.Open(LocalPath(name)) && file.GetSize() == expected_size_;
}

}  // namespace tessaril::patch
