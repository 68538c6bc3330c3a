// The launcher's patch engine.
//
// One engine per process (TheEngine). It owns the message cache, the status
// line and percentage, the delete list, the transfers, the updater of the
// main archive and the run flags. The patch worker calls RunPatch once: the
// run installs the client when it is missing, checks that the patch servers
// are open, fetches the patches newer than the stored number in order,
// writes plain patch files into the client folder at once, merges patch
// archives into the main archive at a commit, records the number of the
// last applied patch and tells the main window.
//
// Everything the run needs from outside (the window, the self-updater, the
// scripts' delete list, the full-client installer, the transport, the
// memory budget) comes through hooks, so the launcher wires the real ones
// and tests their doubles. Message texts come from scripts and are never
// used as printf formats: only their "%s" is filled in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "archive/notifier.h"
#include "archive/pak_update.h"
#include "patch/launcher_config.h"
#include "patch/message_catalog.h"
#include "patch/patch_list.h"
#include "patch/transfer.h"
#include "platform/message_box.h"

namespace tessaril::patch {

inline constexpr const char* kNoMessage = "No MSG";
inline constexpr const char* kRepackFileName = "tmpdata.dpk";
inline constexpr uint64_t kDefaultRepackThreshold = 104857600;  // 100 MiB
// Piece size of transfers; a status line follows each piece.
inline constexpr size_t kTransferPiece = 10240;

// How the engine reaches the main window.
struct WindowHooks {
  // The run completed: runs the window's handling on the UI thread and
  // returns when it is done.
  std::function<void()> patch_complete;
  // Ends the main window's modal loop (the "OnlyPatch" ending).
  std::function<void(int)> end_dialog;
  // Runs the DeleteFiles script and appends the texts of its DELETE_FILE
  // table to `list` (the script may also add names itself while it runs).
  // False when the script cannot be loaded.
  std::function<bool(std::vector<std::string>* list)> run_delete_script;
};

// Replacing the launcher's own executable (the self-updater).
class LauncherRestarter {
 public:
  virtual ~LauncherRestarter() = default;
  virtual bool IsUpdatePending(const std::string& file_name) = 0;
  // Ends the process when the new launcher starts; returns otherwise.
  virtual void Restart(const std::string& file_name) = 0;
};

// Installing the complete client when it is missing.
class FullClientInstaller {
 public:
  enum class Result { kFailed, kInstalled, kInstalledRestart };
  virtual ~FullClientInstaller() = default;
  virtual Result Run() = 0;
};

class CPatchEngine {
 public:
  CPatchEngine();
  explicit CPatchEngine(UiLanguage language);
  ~CPatchEngine();

  // ---- Messages and progress ----

  // The text of message `id`: the cached one, else the resource text of the
  // engine's language (cut to 255 bytes, then cached), else "No MSG" (not
  // cached). The reference stays valid for the engine's life. Thread-safe.
  const std::string& GetMsg(int id);
  // Stores a script's text for `id` unless the cache has one already.
  void PreloadMsg(int id, const std::string& text);
  // Message `id` with its "%s" filled by `arg` ("%%" gives '%'; anything
  // else stays as written).
  std::string FormatMsg(int id, std::string_view arg = {});

  // Formats into at most 1023 bytes and shows it on the progress window;
  // dropped without one. Only for the engine's own formats.
  void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Message `id` (with its "%s" filled) as the status line.
  void SetStatusMsg(int id, std::string_view arg = {});
  void SetPercent(float percent);
  // The progress window; null drops status and percentage.
  void SetProgressSink(platform::ProgressSink* sink) { sink_.store(sink); }

  // ---- Delete list ----

  void AddDeleteFile(std::string name);
  std::vector<std::string> DeleteList() const;
  void ClearDeleteList();

  // ---- Wiring ----

  void SetWindowHooks(WindowHooks hooks);
  void SetRestarter(LauncherRestarter* restarter) { restarter_ = restarter; }
  void SetFullClientInstaller(FullClientInstaller* installer) { installer_ = installer; }
  // Makes the transport when the run opens its session (libcurl by default).
  void SetTransportFactory(std::function<std::unique_ptr<Transport>()> factory);
  // Bytes of patch archives one run may hold (default: 70 % of the memory
  // available to the process).
  void SetMemoryBudget(std::function<uint64_t()> budget);
  // The configuration and launch arguments of the run.
  void Configure(const LauncherConfig& config, std::string launch_args);

  // Tells the main window that the run completed and waits for its
  // handling; nothing without a window.
  void NotifyPatchComplete();

  // ---- The run ----

  // The run procedure; the worker thread calls it once.
  void RunPatch();
  // Patch list, downloads and commits; true when every item was applied.
  bool RunPatchList();
  // Merges the collected archives and applies the delete list (when there
  // is anything), asks about repacking when `ask`, and records `n` when it
  // is above the stored number.
  bool Commit(uint32_t n, bool ask);
  // Starts the new launcher; returns only when that fails.
  void Restart();
  // Refills the delete list from the DeleteFiles script.
  void LoadDeleteList();

  // ---- Transfers ----

  bool OpenSession();
  // Downloads `name` into the client folder from `base` + name (the web
  // folder), or from the patch file server when `base` is null. False when
  // the source cannot be opened or answers an error status, when fewer
  // bytes arrive than announced, or when the file cannot be written; an
  // older file of the name is then left as it was.
  bool DownloadFile(const std::string& name, const std::string* base);
  bool ConnectFtp(const std::string& server);
  bool SetFtpFolder(const std::string& folder);
  size_t ListFtpFolder();
  // The size of a patch file on the server; 0 when it is not available.
  uint32_t GetRemoteSize(const std::string& name);
  // Downloads a patch archive into memory and hands it to the updater.
  bool DownloadArchive(const std::string& name);
  // Loads a complete local copy of a patch archive.
  bool LoadLocalArchive(const std::string& name);
  bool IsLocalComplete(const std::string& name);

  // ---- State ----

  std::atomic<bool> completed{false};  // a run ended successfully
  std::atomic<bool> running{false};    // the worker thread runs

  UiLanguage Language() const { return language_; }
  uint32_t StoredPatchNumber() const { return stored_number_; }
  uint32_t ExpectedSize() const { return expected_size_; }
  void SetExpectedSize(uint32_t size) { expected_size_ = size; }
  archive::CDataPakUpdate& Updater() { return updater_; }
  const LauncherConfig& Settings() const { return config_; }
  void SetRepackThreshold(uint64_t bytes) { repack_threshold_ = bytes; }

  // The number file: 0 when missing or shorter than 4 bytes.
  uint32_t ReadNumberFile() const;

 private:
  bool RepackStep();
  // The local path of a name relative to the client folder.
  std::string LocalPath(const std::string& name) const;
  // A transfer of the patch file server (HTTP or FTP by configuration).
  TransferResult FetchPatchFile(const std::string& name, TransferSink& sink);

  UiLanguage language_;
  std::mutex cache_mutex_;
  std::map<int, std::string> cache_;
  std::atomic<platform::ProgressSink*> sink_{nullptr};
  mutable std::mutex delete_mutex_;
  std::vector<std::string> delete_list_;

  WindowHooks hooks_;
  LauncherRestarter* restarter_ = nullptr;
  FullClientInstaller* installer_ = nullptr;
  std::function<std::unique_ptr<Transport>()> make_transport_;
  std::function<uint64_t()> memory_budget_;
  LauncherConfig config_;
  std::string launch_args_;

  std::unique_ptr<Transport> transport_;
  bool ftp_connected_ = false;
  std::map<std::string, uint32_t> ftp_listing_;
  archive::CDataPakUpdate updater_;
  std::string current_name_;
  uint32_t expected_size_ = 0;
  uint32_t stored_number_ = 0;
  uint64_t repack_threshold_ = kDefaultRepackThreshold;
};

// The process's engine.
CPatchEngine& TheEngine();

// 70 % of what this process can still allocate: the smaller of the memory
// the system has available and the address-space limit.
uint64_t DefaultMemoryBudget();

// Archive progress as a percentage and a "%d%% processing..." status line,
// each new percentage once.
class CPatchNotifier : public archive::CNotifier {
 public:
  explicit CPatchNotifier(CPatchEngine& engine) : engine_(engine) {}
  void OnProgress(uint64_t done, uint64_t total) override;

 private:
  uint32_t last_percent_ = 0;
  CPatchEngine& engine_;
};

}  // namespace tessaril::patch
