// The launcher's patch engine: one global object that owns the message
// cache, the status line and percentage, the delete list and the run flags.
//
// The patch run itself arrives with the transfers; until then RunPatch
// does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archive/notifier.h"
#include "patch/message_catalog.h"
#include "platform/message_box.h"

namespace tessaril::patch {

inline constexpr const char* kNoMessage = "No MSG";

// How the engine reaches the main window.
struct WindowHooks {
  // The run completed: runs the window's handling on the UI thread and
  // returns when it is done.
  std::function<void()> patch_complete;
  // Ends the main window's modal loop (the "OnlyPatch" ending).
  std::function<void(int)> end_dialog;
};

class CPatchEngine {
 public:
  CPatchEngine();
  explicit CPatchEngine(UiLanguage language);

  // The text of message `id`: the cached one, else the resource text of the
  // engine's language (cut to 255 bytes, then cached), else "No MSG" (not
  // cached). The reference stays valid for the engine's life. Thread-safe.
  const std::string& GetMsg(int id);
  // Stores a script's text for `id` unless the cache has one already.
  void PreloadMsg(int id, const std::string& text);

  // Formats into at most 1023 bytes and shows it on the progress window;
  // dropped without one.
  void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetPercent(float percent);
  // The progress window; null drops status and percentage.
  void SetProgressSink(platform::ProgressSink* sink) { sink_.store(sink); }

  // Names of main-archive entries to remove at the next commit.
  void AddDeleteFile(std::string name);
  std::vector<std::string> DeleteList() const;
  void ClearDeleteList();

  // The run procedure; the worker thread calls it once.
  void RunPatch();
  void SetWindowHooks(WindowHooks hooks);
  // Tells the main window that the run completed and waits for its
  // handling; nothing without a window.
  void NotifyPatchComplete();

  std::atomic<bool> completed{false};  // a run ended successfully
  std::atomic<bool> running{false};    // the worker thread runs

  UiLanguage Language() const { return language_; }

 private:
  UiLanguage language_;
  std::mutex cache_mutex_;
  std::map<int, std::string> cache_;
  std::atomic<platform::ProgressSink*> sink_{nullptr};
  WindowHooks hooks_;
  mutable std::mutex delete_mutex_;
  std::vector<std::string> delete_list_;
};

// The process's engine.
CPatchEngine& TheEngine();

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
