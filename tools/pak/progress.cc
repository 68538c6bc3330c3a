/*
 * Draws a one-line text progress bar for archive operations through the CNotifier interface.
 * OnProgress turns done/total into tenths of a percent and redraws in place with a carriage
 * return, only when that value changes and, except at completion, no more often than every 50 ms.
 * Finish ends the line; the destructor calls it, so a bar left drawn always gets its newline.
 */
#include "pak/progress.h"

#include <unistd.h>

#include <string>

namespace tessaril::tools {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
}  // namespace

TerminalProgress::TerminalProgress(std::string label, std::FILE* out)
    : label_(std::move(label)), out_(out), enabled_(::isatty(::fileno(out)) == 1) {}

TerminalProgress::~TerminalProgress() { Finish(); }

void TerminalProgress::OnProgress(uint64_t done, uint64_t total) {
  if (!enabled_ || total == 0) return;
  if (done > total) done = total;
  // done * 1000 would overflow only for totals beyond 16 EiB / 1000.
  const int permille = static_cast<int>(total > UINT64_MAX / 1000 ? done / (total / 1000) : done * 1000 / total);
  const auto now = std::chrono::steady_clock::now();
  if (permille == last_permille_) return;
  // Completion is drawn even inside the 50 ms window, so the bar always ends at 100 %.
  if (done != total && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_permille_ = permille;
  last_draw_ = now;
  const int filled = permille * kBarWidth / 1000;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  std::fprintf(out_, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), permille / 10);
  std::fflush(out_);
  drawn_ = true;
}

void TerminalProgress::Finish() {
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
  // Forgetting the last value lets a later bar on a new line redraw even at the same percentage.
  last_permille_ = -1;
}

}  // namespace tessaril::tools
