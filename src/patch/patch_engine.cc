#include "patch/patch_engine.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <utility>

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

const std::string& NoMessage() {
  static const std::string text(kNoMessage);
  return text;
}

}  // namespace

CPatchEngine::CPatchEngine() : CPatchEngine(CurrentUiLanguage()) {}

CPatchEngine::CPatchEngine(UiLanguage language) : language_(language) {}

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
  cache_.try_emplace(id, text);
}

void CPatchEngine::SetStatus(const char* format, ...) {
  platform::ProgressSink* sink = sink_.load();
  if (sink == nullptr) return;
  char buffer[kStatusTextMax + 1];
  va_list args;
  va_start(args, format);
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

void CPatchEngine::RunPatch() {
  // The run (installation check, server checks, patch list, downloads,
  // commit) arrives with the patch transfers. Until then a run does
  // nothing: it neither reports success nor touches the flags, which belong
  // to the worker thread (running) and to a successful run (completed).
}

CPatchEngine& TheEngine() {
  static CPatchEngine engine(CurrentUiLanguage());
  return engine;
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
