// Installing the complete client from the published archive.
//
// FullDownloader::Run brings the client folder (the current folder) to the
// manifest's state: it fetches the list file and the manifest, checks every
// local file, tests the free space, downloads large files chunk by chunk
// with resume, then fetches the small files while the large ones are
// re-checked in the background, and writes the number file (the marker of
// a complete client) last. Every failure shows an error box whose text is
// a fixed identifier, with a code where there is one.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/manifest.h"

namespace tessaril::fullclient {

// What the downloader needs of the patch engine.
class DownloadOwner {
 public:
  virtual ~DownloadOwner() = default;
  // Message `id` with its "%s" filled by `arg`.
  virtual std::string FormatMsg(int id, std::string_view arg) = 0;
  virtual void SetPercent(float percent) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
};

// Where the downloader gets its settings.
struct DownloadSettings {
  std::string full_address;     // the list file's URL (g_full_address)
  std::string inf_file_name;    // the marker (g_inf_file_name)
  std::string patch_up_name;    // where a new launcher goes (g_patch_up_name)
  std::string self_name;        // the launcher's own file name ("Tessaril")
};

class FullDownloader {
 public:
  // `owner` may be null.
  FullDownloader(DownloadOwner* owner, DownloadSettings settings);
  ~FullDownloader();

  bool Run();
  // Set when a fetched small file lies below a "Corvane" folder: the
  // launcher's scripts changed.
  bool NeedsRestart() const { return needs_restart_; }

  // Test hooks.
  void SetFreeSpaceQuery(std::function<bool(const std::string& folder, uint64_t* bytes)> query);
  void SetSessionTimeouts(long connect_s, long stall_s);

  // ---- parts of Run, open for tests ----
  bool GetFullClientURL();
  bool FetchManifest();
  bool ParseManifest(const uint8_t* data, size_t n);
  bool DownloadFiles();
  bool IsFileUpToDate(const ManifestEntry& entry) { return CheckFile(entry) == FileState::kCurrent; }
  bool CheckDiskSpace(uint64_t needed);

  const std::string& ArchiveUrl() const { return archive_url_; }
  const std::vector<ManifestEntry>& Entries() const { return entries_; }

 private:
  enum class FileState { kCurrent, kStale, kFailed };  // kFailed: a box was shown
  FileState CheckFile(const ManifestEntry& entry);
  void SetProgress(float percent);
  void ShowStatus(int id, std::string_view arg = {});
  void ShowError(const std::string& text);
  void ShowErrorCode(std::string_view identifier, uint32_t code);
  // False after showing a box; a missing file is no failure (*exists false).
  bool CalcFileCrc(const std::string& path, bool* exists, uint64_t* size, uint32_t* crc);
  bool SaveFile(const ManifestEntry& entry, const std::vector<uint8_t>& bytes);
  void AppendUninstallList(const ManifestEntry& entry);
  std::string DisplayName() const;
  std::string PathOf(const std::string& file_path) const;

  DownloadOwner* owner_;
  DownloadSettings settings_;
  std::string client_folder_;
  std::ofstream uninstall_list_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpConnection> connection_;
  std::string archive_url_;
  uint64_t total_bytes_ = 0;
  bool needs_restart_ = false;
  std::vector<ManifestEntry> entries_;
  std::function<bool(const std::string&, uint64_t*)> free_space_;
  long connect_s_ = 60;
  long stall_s_ = 30;
};

// "{:.{}f} {}" of bytes in Bytes, KB, MB, GB or TB (1024 steps), with
// `decimals` digits (none for Bytes): 1,300,000,000 gives "1.21 GB".
std::string FormatByteSize(uint64_t bytes, int decimals);

// Error identifiers of the full-client downloader.
namespace errors {
inline constexpr const char* kListFetch = "535CD284-C084-42BC-97C1-F0A213CA92C7";
inline constexpr const char* kListEmpty = "B89FF5E6-86CE-40E2-BBC9-0DAD80359785";
inline constexpr const char* kArchiveHead = "3E2C9C4C-BFCA-45D6-B800-1FF0442F7453";
inline constexpr const char* kNoByteRanges = "848A253F-2FC2-45F7-AA30-D244C1A80861";
inline constexpr const char* kArchiveTail = "79643D97-CF87-425D-B358-A824B180DEEE";
inline constexpr const char* kManifestCrc = "EC776BC3-AABA-4473-B475-86F8C4B73A6C";
inline constexpr const char* kManifestMissing = "FE4ADB56-216E-4591-A49F-96296239CC27";
inline constexpr const char* kManifestJson = "56BC4CE5-E659-4881-9F2F-370C17EF42FC";
inline constexpr const char* kSession = "CA086030-8738-413E-BE82-29A68B2FD4D6";
inline constexpr const char* kRecheck = "CE7D3428-6A0F-42CE-869A-38F9904C6FF1";
inline constexpr const char* kFreeSpace = "2DD74A6C-420D-43C1-9FC6-2501F45A446E";
inline constexpr const char* kCheckOpen = "BEB10648-46B3-4622-BB2D-698282C021DE";
inline constexpr const char* kCheckSize = "BD506AF0-5C95-4276-81E3-FFA8ED5A350F";
inline constexpr const char* kCheckRead = "19B024D1-B36D-4F71-A2AF-3C9C06774C8E";
inline constexpr const char* kCheckLength = "9A5B266E-4B0A-42F3-9996-643E4C435AF7";
inline constexpr const char* kSaveFolder = "A450B62E-5C6C-48AE-921B-40DB875BF17E";
inline constexpr const char* kSaveCreate = "64482030-06C7-4E4F-81E2-74690B126DB9";
inline constexpr const char* kSaveWrite = "2120AFC9-ADBE-4C98-903B-D46187D7999D";
inline constexpr const char* kTempFolder = "96338A57-8F26-4D26-B190-530873B35DAE";
inline constexpr const char* kTempOpen = "62BA387D-3F03-4E8D-B5BA-C87E880C733A";
inline constexpr const char* kTempSize = "F5EA62C1-F72A-4616-8AF9-275F0929301A";
inline constexpr const char* kTrailerSeek = "6AFD9C2E-B7FF-4C58-92EE-485AE214BDDD";
inline constexpr const char* kTrailerRead = "BD57C420-5E86-42C5-8DB4-50653C6F4087";
inline constexpr const char* kTempCreate = "68BD7275-5CC6-4282-8488-6C845E1A7C2C";
inline constexpr const char* kFullSizeSeek = "8F15BDC0-5ACA-449C-9444-2E503FAA977A";
inline constexpr const char* kFullSizeSet = "5EF5ACDB-2533-4914-87B8-128CF55618A6";
inline constexpr const char* kStaleDelete = "CC3F5D72-E3A7-451B-8114-E848EBB73E30";
inline constexpr const char* kChunkFetch = "E2879B03-D591-442F-BDAB-1A39075AC882";
inline constexpr const char* kChunkSeek = "5F86414B-1604-4F1F-8F29-96D33BBF110E";
inline constexpr const char* kChunkWrite = "CA24B74C-3600-4171-8FCE-0A4C4488D3BD";
inline constexpr const char* kTrailerWriteSeek = "4E133959-A217-445E-8808-F5DE214D54F1";
inline constexpr const char* kTrailerWrite = "EFA3489B-897C-48BF-B505-B5C9E9C1A91C";
inline constexpr const char* kFinalSizeSeek = "4CCE26FD-D3EE-4F5C-963B-8A076D908347";
inline constexpr const char* kTrailerCut = "BE617B0D-4847-4907-95DB-88EEDC22FC04";
inline constexpr const char* kFinalRename = "119EE688-2C4F-42A4-8B5C-675455040BE0";
inline constexpr const char* kEntryFetch = "C03FC437-CA56-4A8F-A1D9-FD2CCA93FF6D";
}  // namespace errors

}  // namespace tessaril::fullclient
