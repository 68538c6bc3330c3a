// Replacing the launcher's own executable and handing over to the new one.
//
// A new launcher arrives in the launcher's folder under a configured name.
// RestartUpdated retires the running executable (".old" appended), moves
// the new one into its place, takes the hand-over lock and starts it; the
// old process then ends. The new process waits in WaitForOldInstance until
// the old one has ended (the kernel drops its lock), then deletes the
// retired file.
#pragma once

#include <string>

#include "platform/named_lock.h"

namespace tessaril::launcher {

inline constexpr const char* kHandOverLockName = "{1756BDA9-7FA6-4735-AE8B-233202357CEA}";
inline constexpr const char* kRetiredSuffix = ".old";

class CSelfUpdater {
 public:
  // `module_path`: the running executable; `command_line`: the full
  // command line, whose arguments the successor gets and which is searched
  // for the stove switches ("/stove_live", "/stove_sandbox").
  CSelfUpdater(std::string module_path, std::string command_line);

  // Waits for a predecessor that holds the hand-over lock, then deletes the
  // retired executable. Does nothing while this process holds the lock.
  void WaitForOldInstance();

  // True when a new executable named `file_name` waits in the launcher's
  // folder and no stove switch is given.
  bool IsUpdatePending(const std::string& file_name) const;

  // Swaps in the new executable (unless a stove switch is given or the name
  // is empty), takes the hand-over lock and starts the launcher again with
  // the same arguments. With `exit_after` the process ends at once when the
  // start succeeded. False when the name holds "..", another launcher is
  // restarting, or the start failed; then nothing more happens in this
  // process.
  bool RestartUpdated(const std::string& file_name, bool exit_after);

  // Delay before deleting the retired file, so the old process is gone.
  void SetRetireDelayMs(int ms) { retire_delay_ms_ = ms; }

 private:
  std::string Folder() const;
  bool HasStoveSwitch() const;

  std::string module_path_;
  std::string command_line_;
  platform::NamedLock lock_;
  bool holding_ = false;
  int retire_delay_ms_ = 1000;
};

// The process's updater.
CSelfUpdater& TheSelfUpdater();
void InitSelfUpdater(std::string module_path, std::string command_line);

}  // namespace tessaril::launcher
