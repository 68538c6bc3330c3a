// A progress bar on the terminal for long archive operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/notifier.h"

namespace tessaril::tools {

// Draws "label [#####.....]  50%" on one line of `out`, redrawn in place,
// at most every few hundredths of a second and at 100 %. Draws nothing at
// all unless `out` is a terminal, so piped or logged output stays clean.
class TerminalProgress : public archive::CNotifier {
 public:
  TerminalProgress(std::string label, std::FILE* out = stderr);
  ~TerminalProgress() override;

  void OnProgress(uint64_t done, uint64_t total) override;
  // Ends the bar's line if one was drawn.
  void Finish();

  bool Enabled() const { return enabled_; }

 private:
  std::string label_;
  std::FILE* out_;
  bool enabled_;
  bool drawn_ = false;
  int last_permille_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace tessaril::tools
