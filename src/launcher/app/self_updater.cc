#include "launcher/app/self_updater.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tessaril::launcher {

namespace {

// The arguments after the program name, each followed by one space. The
// quotes are not put back: an argument holding blanks reaches the next
// launcher as several arguments, as it always has.
std::string ArgumentText(const std::string& command_line) {
  const std::vector<std::string> args = platform::SplitCommandLine(command_line, /*has_program=*/true);
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) {
    out += args[i];
    out += ' ';
  }
  return out;
}

bool ContainsStoveSwitch(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded.find("/stove_live") != std::string::npos ||
         folded.find("/stove_sandbox") != std::string::npos;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CSelfUpdater::CSelfUpdater(std::string module_path, std::string command_line)
    : module_path_(std::move(module_path)), command_line_(std::move(command_line)), lock_(kHandOverLockName) {}

std::string CSelfUpdater::Folder() const {
  // The module path is a native path: '/' is the only separator.
  const size_t slash = module_path_.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return module_path_.substr(0, slash);
}

bool CSelfUpdater::HasStoveSwitch() const { return ContainsStoveSwitch(ArgumentText(command_line_)); }

void CSelfUpdater::WaitForOldInstance() {
  if (holding_) return;
  // A predecessor holds the lock from just before it starts us until it
  // ends; the kernel drops it then, however it ends. Without a predecessor
  // the lock is free and this returns at once.
  if (lock_.Open()) {
    lock_.Acquire();
    lock_.Close();
  }
  const std::string retired = module_path_ + kRetiredSuffix;
  if (IsFile(retired)) {
    // The predecessor's last steps may still be under way after its lock is
    // gone; give it time before its executable goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(retire_delay_ms_));
    platform::DefaultFileSystem().Remove(retired);  // a failure is harmless
  }
}

bool CSelfUpdater::IsUpdatePending(const std::string& file_name) const {
  if (file_name.empty() || file_name.find("..") != std::string::npos) return false;
  if (HasStoveSwitch()) return false;
  return IsFile(platform::ResolvePath(platform::DefaultFileSystem(), Folder(), file_name));
}

bool CSelfUpdater::RestartUpdated(const std::string& file_name, bool exit_after) {
  if (holding_) return false;
  const std::string args = ArgumentText(command_line_);

  // With a stove switch the store's own client manages the executable: the
  // files stay as they are, but the launcher still restarts.
  if (!ContainsStoveSwitch(args) && !file_name.empty()) {
    if (file_name.find("..") != std::string::npos) return false;
    platform::FileSystem& fs = platform::DefaultFileSystem();
    const std::string new_path = platform::ResolvePath(fs, Folder(), file_name);
    if (IsFile(new_path)) {
      const std::string retired = module_path_ + kRetiredSuffix;
      if (!fs.Rename(module_path_, retired)) {
        if (fs.Rename(new_path, module_path_)) {
          fs.Rename(retired, module_path_);  // roll back; nothing to report
        } else {
          // A delivered file seldom carries the execute bits; the new
          // launcher gets the permissions of the one it replaces.
          struct stat st;
          if (::stat(retired.c_str(), &st) == 0) ::chmod(module_path_.c_str(), st.st_mode & 07777);
        }
      }
    }
  }

  // The lock tells the successor to wait until this process has ended, and
  // tells a second launcher in the same state that one restart is enough.
  // A lock file that cannot be opened at all leaves the hand-over unordered
  // rather than blocking the update.
  if (lock_.Open()) {
    if (!lock_.TryAcquire()) {
      lock_.Close();
      return false;
    }
    holding_ = true;
  }

  if (platform::ShellOpen(module_path_, args)) return false;  // the lock stays held
  if (exit_after) platform::ExitProcessNow(0);
  return true;
}

namespace {

std::mutex g_updater_mu;
// Never destroyed: the patch worker may still use it while the process
// exits, and the kernel drops the lock with the process anyway.
CSelfUpdater* g_updater = nullptr;

// This process's own command line, built from its argv as the start-up
// builds it.
std::string OwnCommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return platform::FullCommandLine(argv);
}

}  // namespace

CSelfUpdater& TheSelfUpdater() {
  std::lock_guard<std::mutex> guard(g_updater_mu);
  if (g_updater == nullptr) g_updater = new CSelfUpdater(platform::ExecutablePath(), OwnCommandLine());
  return *g_updater;
}

void InitSelfUpdater(std::string module_path, std::string command_line) {
  std::lock_guard<std::mutex> guard(g_updater_mu);
  delete g_updater;
  g_updater = new CSelfUpdater(std::move(module_path), std::move(command_line));
}

}  // namespace tessaril::launcher
