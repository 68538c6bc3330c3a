// The launcher without a window: the same start-up, scripts and patch run,
// with status lines and a progress bar on the terminal.
//
// Used when there is no display (DISPLAY and WAYLAND_DISPLAY unset) or
// TESSARIL_HEADLESS=1 is set. Message boxes print with their caption and
// questions take their safe answer (platform::ConsoleMessageBoxes). The
// modal loop ends when the scripts end the dialog or the patch run ends;
// its result is then 0 when the run completed, 1 when it did not, and 2
// when the start-up stopped early.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/ui/tessaril_dlg.h"

namespace tessaril::launcher {

class ConsoleFrontend : public DialogFrontend {
 public:
  explicit ConsoleFrontend(FILE* out = stdout);

  platform::UiThread& Ui() override { return ui_; }
  bool BuildWindow(CLuaHost& host, const LauncherConfig& config) override;
  int RunModalLoop() override;
  void OnPatchRunEnded(bool completed) override;
  // Nobody could close a window that never works: the loop ends with 2.
  void OnInitFailed() override;

  // ScriptWindow
  void CreateButton(const ButtonInfo& info) override;
  void EnableButton(int32_t id, bool enable) override;
  void AddText(const TextInfo& info) override;
  void Minimize() override {}
  void EndDialog(int result) override;

  // ProgressSink (called from the worker)
  void SetText(const std::string& text) override;
  void SetPos(float percent) override;

  // The buttons as the scripts made them, with their enabled state.
  struct Button {
    ButtonInfo info;
    bool enabled = false;
  };
  std::vector<Button> Buttons() const;

 private:
  void Draw();  // under mutex_

  FILE* out_;
  bool tty_;
  platform::TaskLoopUiThread ui_;
  mutable std::mutex mutex_;
  std::vector<Button> buttons_;
  std::string status_;
  int percent_ = 0;
  int shown_percent_ = -1;
  // The last status text shown, without its digits, and when.
  std::string shown_shape_;
  std::chrono::steady_clock::time_point shown_at_;
  bool ended_ = false;
};

}  // namespace tessaril::launcher
