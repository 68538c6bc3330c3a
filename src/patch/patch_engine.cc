/*
 * Carries out the patch run and serves the engine's messages and progress. Message texts come from
 * the resource table and are cached, and status lines are cut on UTF-8 character boundaries.
 * RunPatch checks the install, the allow file and then the patch list. RunPatchList takes each
 * pending item in list order, downloads it and either stages an archive or unpacks a plain file.
 * Commit merges the staged archives, applies the delete list and records the patch number. The
 * worker thread, the UI hooks and the progress sink share the message cache, the delete list and
 * the sink, which is why they use mutexes and atomics.
 */
#include "patch/patch_engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "patch/patch_bundle.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/trace.h"

namespace tessaril::patch {

namespace {

// Resource texts are read as into a 256-byte buffer, status lines are
// formatted into 1024 bytes; both keep room for the terminator.
constexpr size_t kResourceTextMax = 255;
constexpr size_t kStatusTextMax = 1023;

// Length of `s` without a UTF-8 sequence that a cut left incomplete at its
// end, so a cut text never carries half a character to the display. Bytes
// that are not UTF-8 at all are left alone: there is no character to keep
// whole.
size_t WithoutBrokenTail(std::string_view s) {
  // Works backwards to the last lead byte. Example: "..\xE3\x81" finds 0xE3 two bytes back, which
  // needs 3 bytes, so the length drops by 2. If the full "\xE3\x81\x82" is there, the length stays
  // as it is.
  size_t n = s.size();
  // A sequence is at most 4 bytes: its lead byte is among the last four.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t need = (c & 0x80) == 0x00   ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 0;
    // A need of 0 means the lead byte is invalid, and the length is kept. If four trailing
    // continuation bytes are found, the loop ends and the length is also kept.
    return need > back ? n - back : n;
  }
  return n;
}

// The first `max` bytes of `s`, or fewer where the cut would split a
// character.
std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  s = s.substr(0, max);
  return s.substr(0, WithoutBrokenTail(s));
}

// Kept in a function-local static so that GetMsg can return a reference that stays valid.
const std::string& NoMessage() {
  static const std::string text(kNoMessage);
  return text;
}

}  // namespace

CPatchEngine::CPatchEngine() : CPatchEngine(CurrentUiLanguage()) {}

CPatchEngine::CPatchEngine(UiLanguage language) : language_(language) {}

// A missing text is not cached, so later calls try the resource again.
const std::string& CPatchEngine::GetMsg(int id) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  const char* text = ResourceString(language_, id);
  // An empty resource counts as missing, as a failed resource load does.
  if (text == nullptr || text[0] == '\0') return NoMessage();
  // Map nodes never move and entries are never replaced or erased, so the
  // reference outlives the lock.
  return cache_.emplace(id, std::string(CutUtf8(text, kResourceTextMax))).first->second;
}

void CPatchEngine::PreloadMsg(int id, const std::string& text) {
  std::lock_guard lock(cache_mutex_);
  // try_emplace never replaces an existing entry, so references that GetMsg already handed out
  // stay valid.
  cache_.try_emplace(id, text);
}

void CPatchEngine::SetStatus(const char* format, ...) {
  platform::ProgressSink* sink = sink_.load();
  if (sink == nullptr) return;
  char buffer[kStatusTextMax + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full untruncated length. A value above 1023 means the buffer kept only
  // the first 1023 bytes, and the UTF-8 tail is then trimmed.
  int full = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (full < 0) return;  // nothing sensible was formatted
  bool cut = static_cast<size_t>(full) > kStatusTextMax;
  std::string_view text(buffer, cut ? kStatusTextMax : static_cast<size_t>(full));
  if (cut) text = text.substr(0, WithoutBrokenTail(text));
  sink->SetText(std::string(text));
}

void CPatchEngine::SetPercent(float percent) {
  if (platform::ProgressSink* sink = sink_.load()) sink->SetPos(percent);
}

void CPatchEngine::AddDeleteFile(std::string name) {
  std::lock_guard lock(delete_mutex_);
  delete_list_.push_back(std::move(name));
}

std::vector<std::string> CPatchEngine::DeleteList() const {
  std::lock_guard lock(delete_mutex_);
  // Returns a copy, so callers can use it while other threads change the list.
  return delete_list_;
}

void CPatchEngine::ClearDeleteList() {
  std::lock_guard lock(delete_mutex_);
  delete_list_.clear();
}

void CPatchEngine::SetWindowHooks(WindowHooks hooks) { hooks_ = std::move(hooks); }

void CPatchEngine::NotifyPatchComplete() {
  if (hooks_.patch_complete) hooks_.patch_complete();
}

namespace {

constexpr const char* kWebFolderError = "webfolder access error[check the web folder limit]";

}  // namespace

// Example: the text "Got %s (100%%)" with the arg "a.vgz" gives "Got a.vgz (100%)". A second "%s"
// and a lone trailing '%' are copied as written.
std::string CPatchEngine::FormatMsg(int id, std::string_view arg) {
  const std::string& text = GetMsg(id);
  std::string out;
  out.reserve(text.size() + arg.size());
  bool filled = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (text[i + 1] == 's' && !filled) {
        out.append(arg);
        filled = true;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void CPatchEngine::SetStatusMsg(int id, std::string_view arg) {
  const std::string text = FormatMsg(id, arg);
  SetStatus("%s", text.c_str());
}

void CPatchEngine::Configure(const LauncherConfig& config, std::string launch_args) {
  config_ = config;
  launch_args_ = std::move(launch_args);
}

void CPatchEngine::SetTransportFactory(std::function<std::unique_ptr<Transport>()> factory) {
  make_transport_ = std::move(factory);
}

void CPatchEngine::SetMemoryBudget(std::function<uint64_t()> budget) { memory_budget_ = std::move(budget); }

std::string CPatchEngine::LocalPath(const std::string& name) const { return platform::ResolvePath(name); }

uint32_t CPatchEngine::ReadNumberFile() const {
  std::vector<uint8_t> bytes;
  // ReadWholeFile reads at most 1 MiB. A read failure, a missing name or fewer than 4 bytes all
  // give 0, so every patch counts as pending.
  if (config_.g_inf_file_name.empty() ||
      platform::ReadWholeFile(platform::DefaultFileSystem(), LocalPath(config_.g_inf_file_name), &bytes, 1 << 20) ||
      bytes.size() < 4) {
    return 0;
  }
  return platform::LoadLE32(bytes.data());
}

void CPatchEngine::RunPatch() {
  auto& fs = platform::DefaultFileSystem();
  const std::string number_file = LocalPath(config_.g_inf_file_name);
  // Only a number file that exists and is not a folder counts as an installed client.
  const bool installed = !config_.g_inf_file_name.empty() && fs.Exists(number_file) && !fs.IsDirectory(number_file);
  if (!installed) {
    if (installer_ == nullptr) {
      platform::Trace("no full-client installer");
      return;
    }
    switch (installer_->Run()) {
      case FullClientInstaller::Result::kFailed:
        return;
      case FullClientInstaller::Result::kInstalledRestart:
        Restart();
        return;
      case FullClientInstaller::Result::kInstalled:
        break;
    }
  }
  // Restart returns only when it fails, and the run then carries on with the current launcher.
  if (restarter_ != nullptr && restarter_->IsUpdatePending(config_.g_patch_up_name)) Restart();

  if (!OpenSession()) {
    SetStatusMsg(17);
    return;
  }
  if (!DownloadFile(config_.g_patch_allow_name, &config_.g_web_address)) {
    SetStatusMsg(17);
    return;
  }
  {
    archive::CReadPakFile allow;
    if (!allow.Open(LocalPath(config_.g_patch_allow_name))) return;
    const uint8_t* head = allow.Read(0, 4);
    if (head == nullptr) {
      platform::Boxes().Show(kWebFolderError, "Tessaril");
      return;
    }
    // An allow file starting with "deny" means the servers are closed. The run stops with 100 %
    // and message 11, and completed stays false.
    if (std::memcmp(head, "deny", 4) == 0) {
      SetPercent(100);
      SetStatusMsg(11);
      return;
    }
  }
  if (!RunPatchList()) return;

  // Patch-only launches close the window without setting completed or notifying.
  if (launch_args_.find("OnlyPatch") != std::string::npos) {
    if (hooks_.end_dialog) hooks_.end_dialog(0);
    return;
  }
  completed = true;
  NotifyPatchComplete();
  SetStatusMsg(21);
}

bool CPatchEngine::RunPatchList() {
  if (!DownloadFile(config_.g_patch_list_name, &config_.g_web_address)) {
    SetStatusMsg(17);
    return false;
  }
  PatchList list;
  if (!ParsePatchList(LocalPath(config_.g_patch_list_name), &list)) {
    SetStatusMsg(28);
    return false;
  }
  // Read again here because Commit compares with it and raises it after each successful write.
  stored_number_ = ReadNumberFile();

  // Stays 0 when nothing is pending, so the final Commit applies deletes and merges but never
  // writes the number.
  uint32_t last = 0;
  if (stored_number_ < list.maximum) {
    SetStatusMsg(16);
    if (config_.g_use_protocol == 0) {
      if (!ConnectFtp(config_.g_ftp_address)) {
        platform::Boxes().Show(GetMsg(19), GetMsg(18));
        return false;
      }
      SetFtpFolder(config_.g_ftp_path);  // a missing folder shows up as missing files
      ListFtpFolder();
    }
    const uint64_t budget = memory_budget_ ? memory_budget_() : DefaultMemoryBudget();
    uint64_t archive_total = 0;

    // Items from the first one not before (stored + 1, 0, ""), in list order.
    const PatchListItem from{static_cast<int32_t>(stored_number_ + 1), 0, ""};
    // Depends on the items being sorted by PatchListOrder. Example: with a stored number of 41,
    // the loop starts at the first item numbered 42.
    auto it = std::lower_bound(list.items.begin(), list.items.end(), from, PatchListOrder);
    for (; it != list.items.end(); ++it) {
      const uint32_t cur = static_cast<uint32_t>(it->number);
      last = cur;
      current_name_ = it->name.substr(0, 255);
      const std::string& name = current_name_;
      // Records cur - 1 so that the items before the failing one are merged and never fetched
      // again.
      const auto fail = [&] {
        Commit(cur - 1, false);
        SetStatusMsg(24, name);
        return false;
      };
      if (!IsSafeRelativePath(name)) return fail();

      expected_size_ = GetRemoteSize(name);
      if (expected_size_ == 0) return fail();

      if (IsPatchArchiveName(name)) {
        archive_total += expected_size_;
        // Sums the server sizes of the archives staged in memory. Once this passes the budget, the
        // earlier items are committed and a fresh process continues from the next number.
        if (archive_total > budget) {
          // A fresh process continues with all its memory.
          if (Commit(cur - 1, false)) Restart();
          return false;
        }
        if (!LoadLocalArchive(name) && !DownloadArchive(name)) return fail();
      } else {
        if (!IsLocalComplete(name) && !DownloadFile(name, nullptr)) return fail();
        // Plain files go straight into the client folder, and the downloaded bundle is deleted
        // afterwards.
        if (!UnpackPatchFile(*this, name, true)) {
          Commit(cur - 1, false);
          SetStatusMsg(25, name);
          return false;
        }
      }

      // A restart flag or a pending launcher update commits the current item, including it, before
      // the launcher is replaced.
      if (it->flag == kRestartFlag ||
          (restarter_ != nullptr && restarter_->IsUpdatePending(config_.g_patch_up_name))) {
        if (Commit(cur, false)) Restart();
        return false;
      }
    }
  }

  SetStatusMsg(20);
  // ask is true only here, so the repack question comes only at the end of a full run.
  if (!Commit(last, true)) return false;
  SetPercent(100);
  return true;
}

bool CPatchEngine::Commit(uint32_t n, bool ask) {
  LoadDeleteList();
  const std::vector<std::string> doomed = DeleteList();
  // The archive is opened only when there are archives to merge or names to delete, and
  // SetClientFolder always comes before Open.
  if (updater_.SourceCount() > 0 || !doomed.empty()) {
    SetPercent(0);
    SetStatusMsg(10);
    updater_.SetClientFolder(".");
    CPatchNotifier notifier(*this);
    if (!updater_.Open(LocalPath(config_.g_dpk_file_name)) || !updater_.UpdatePakData(&notifier, doomed)) {
      platform::Trace("commit failed: %s", updater_.LastError().c_str());
      platform::Boxes().Show(GetMsg(31), "Error");
      return false;
    }
    if (ask) {
      const uint64_t size = updater_.FileSize();
      const uint64_t free = updater_.FreeTotal();
      // Repacking is offered only when the free space is over a fifth of the file and above the
      // threshold. Example: 250 MB free in a 1000 MB file gives 1250 > 1000, and 250 MB is more
      // than 100 MiB, so the question is asked.
      if (free * 5 > size && free > repack_threshold_ &&
          platform::Boxes().Show(GetMsg(34), "Error", platform::MsgButtons::kYesNo, platform::MsgIcon::kQuestion) ==
              platform::MsgAnswer::kYes) {
        if (!RepackStep()) {
          platform::Boxes().Show(GetMsg(31), "Error");
          return false;
        }
      }
    }
    updater_.Close();
  }

  if (n > stored_number_) {
    uint8_t bytes[4];
    platform::StoreLE32(bytes, n);
    // Replaced whole: a crash must never leave a short number file, which
    // would count as 0 and apply every patch again.
    auto& fs = platform::DefaultFileSystem();
    if (!platform::WriteFileAtomically(fs, LocalPath(config_.g_inf_file_name), bytes, sizeof bytes)) {
      // The cached number follows the file only after the write succeeds.
      stored_number_ = n;
    }
  }
  return true;
}

bool CPatchEngine::RepackStep() {
  const std::string repacked = LocalPath(kRepackFileName);
  CPatchNotifier notifier(*this);
  if (!updater_.Repack(repacked, &notifier)) return false;
  // Closed before the rename so that the main archive is no longer in use when it is replaced.
  updater_.Close();
  // The rename replaces the old archive in one step; deleting it first
  // would lose it for good if the rename then failed.
  auto& fs = platform::DefaultFileSystem();
  const std::string main = LocalPath(config_.g_dpk_file_name);
  if (fs.Rename(repacked, main)) return false;
  // Syncs the folder so that the rename itself survives a crash.
  fs.SyncDir(platform::DirName(main));
  return true;
}

void CPatchEngine::Restart() {
  if (restarter_ != nullptr) restarter_->Restart(config_.g_patch_up_name);
}

void CPatchEngine::LoadDeleteList() {
  // Cleared first so that each commit uses only the script's current names.
  ClearDeleteList();
  if (!hooks_.run_delete_script) return;
  std::vector<std::string> names;
  // If the script cannot be loaded, both script files are removed when present and the list stays
  // empty.
  if (!hooks_.run_delete_script(&names)) {
    auto& fs = platform::DefaultFileSystem();
    for (const char* script : {"Corvane\\LuaFiles514\\Local\\DeleteFiles.lub",
                               "Corvane\\LuaFiles514\\Local\\DeleteFiles.lua"}) {
      const std::string path = platform::ResolvePath(script);
      if (fs.Exists(path)) fs.Remove(path);
    }
    return;
  }
  for (auto& name : names) AddDeleteFile(std::move(name));
}

CPatchEngine::~CPatchEngine() = default;

LauncherConfig& Config() {
  static LauncherConfig config;
  return config;
}

CPatchEngine& TheEngine() {
  // Built on first use, with the language of the environment at that moment.
  static CPatchEngine engine(CurrentUiLanguage());
  return engine;
}

uint64_t DefaultMemoryBudget() {
  uint64_t available = UINT64_MAX;
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long long kib = 0;
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        available = kib * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    available = std::min<uint64_t>(available, limit.rlim_cur);
  }
  // With no MemAvailable line and no address-space limit, 2 GiB is assumed, which gives a budget
  // of 1503238553 bytes.
  if (available == UINT64_MAX) available = uint64_t{1} << 31;
  return static_cast<uint64_t>(static_cast<double>(available) * 0.7);
}

void CPatchNotifier::OnProgress(uint64_t done, uint64_t total) {
  if (total == 0) return;
  // Unsigned 64-bit arithmetic, as the archive counters are; the result is
  // a percentage for any done <= total.
  uint32_t percent = static_cast<uint32_t>(done * 100 / total);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  engine_.SetPercent(static_cast<float>(percent));
  engine_.SetStatus("%d%% processing...", static_cast<int>(percent));
}

}  // namespace tessaril::patch
