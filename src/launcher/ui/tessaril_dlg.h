// The launcher's main window: the logic that is the same whatever draws it.
//
// CTessarilDlg runs the initialisation sequence (protocol registration,
// scripts and configuration, first-run rule, the window's own parts, the
// scripts' buttons and texts, the patch worker), answers button clicks and
// the end of a patch run, and runs the modal loop. What is drawn and how
// the loop runs belongs to a front-end: the GTK window, or the console
// front-end used without a display.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launcher/script/launcher_config.h"
#include "launcher/script/lua_host.h"
#include "launcher/script/script_window.h"
#include "patch/patch_engine.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/ui_thread.h"

namespace tessaril::launcher {

// Script function ids: -1 is the game start button.
inline constexpr int kGameStartButtonId = -1;

class DialogFrontend : public ScriptWindow, public platform::ProgressSink {
 public:
  virtual platform::UiThread& Ui() = 0;
  // The window's own parts from the scripts: frame, skin and region, web
  // view, progress bar. False stops the initialisation (no buttons, no run).
  virtual bool BuildWindow(CLuaHost& host, const LauncherConfig& config) = 0;
  // Runs the modal loop until EndDialog or the window is closed; returns
  // the result given to EndDialog.
  virtual int RunModalLoop() = 0;
  // The patch worker has finished its run (after any completion handling).
  virtual void OnPatchRunEnded(bool completed) { (void)completed; }
  // The initialisation stopped early: the window stays without skin and run.
  virtual void OnInitFailed() {}
  // Brings the window to the foreground once the scripts made their
  // buttons and texts.
  virtual void BringToForeground() {}

  // Set by CTessarilDlg while it exists: a skinned button was clicked. The
  // front-end calls it on the UI thread with the button's id.
  std::function<void(int)> button_clicked;
};

class CTessarilDlg {
 public:
  CTessarilDlg(DialogFrontend& frontend, patch::CPatchEngine& engine, platform::Registry& registry,
               std::string launch_args, std::string launcher_folder);
  // Nobody waits for a patch worker that is still running: the launcher
  // process ends with its window, and so does the worker. A dialog that
  // outlives its process is therefore only destroyed once its worker ended.
  ~CTessarilDlg();

  // The initialisation sequence; false when it stopped early.
  bool OnInitDialog();
  // OnInitDialog, then the modal loop; the loop's result.
  int DoModal();

  // A skinned button was clicked (on the UI thread).
  void OnButtonClick(int id);
  // The patch run completed; runs on the UI thread while the worker waits.
  void OnPatchComplete();

  CLuaHost& Host() { return host_; }
  bool Initialized() const { return initialized_; }

 private:
  void StartPatchWorker();

  DialogFrontend& frontend_;
  patch::CPatchEngine& engine_;
  platform::Registry& registry_;
  std::string launch_args_;
  std::string launcher_folder_;
  CLuaHost host_;
  bool initialized_ = false;
  std::thread worker_;
  std::atomic<bool> worker_done_{false};
};

}  // namespace tessaril::launcher
