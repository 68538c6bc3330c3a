/*
 * Runs the launcher window's start-up sequence and its background patch worker on behalf of a
 * front-end. OnInitDialog registers the URL protocol, runs the startup scripts, has the front-end
 * build the window and lets the scripts add buttons and texts. It then gives the engine window
 * hooks and starts the worker thread. The worker calls back through those hooks, and patch
 * completion is handed to the UI thread. The destructor clears the callbacks held by the
 * front-end, engine and host.
 */
#include "launcher/ui/tessaril_dlg.h"

#include <thread>

#include "launcher/game/game_start.h"
#include "platform/process.h"

namespace tessaril::launcher {

CTessarilDlg::CTessarilDlg(DialogFrontend& frontend, patch::CPatchEngine& engine, platform::Registry& registry,
                           std::string launch_args, std::string launcher_folder)
    : frontend_(frontend),
      engine_(engine),
      registry_(registry),
      launch_args_(std::move(launch_args)),
      launcher_folder_(std::move(launcher_folder)) {
  // The destructor resets this to nullptr, so the front-end cannot call into a destroyed dialog.
  frontend_.button_clicked = [this](int id) { OnButtonClick(id); };
}

CTessarilDlg::~CTessarilDlg() {
  if (worker_.joinable()) {
    // A finished worker is joined; a running one is detached, because destroying a joinable
    // std::thread terminates the process.
    if (worker_done_) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }
  frontend_.button_clicked = nullptr;
  engine_.SetWindowHooks({});
  engine_.SetProgressSink(nullptr);
  host_.SetWindow(nullptr, nullptr);
}

bool CTessarilDlg::OnInitDialog() {
  // Registration is skipped when either stove argument appears anywhere in the launch arguments.
  if (launch_args_.find("/stove_live") == std::string::npos &&
      launch_args_.find("/stove_sandbox") == std::string::npos) {
    RegisterUrlProtocol(registry_, platform::CurrentDirectory());
  }

  host_.SetWindow(&frontend_, &frontend_.Ui());
  LauncherConfig& config = Config();
  if (!RunScriptStartup(host_, launch_args_, launcher_folder_, registry_, engine_, &config,
                        [&] { RunFirstRunSetup(config.g_nation_type); })) {
    return false;
  }
  if (!frontend_.BuildWindow(host_, config)) return false;

  host_.CallFunction("CreateButtons", "");
  host_.CallFunction("CreateTextInfos", "");
  frontend_.BringToForeground();

  engine_.SetProgressSink(&frontend_);
  StartPatchWorker();
  initialized_ = true;
  return true;
}

int CTessarilDlg::DoModal() {
  if (!OnInitDialog()) frontend_.OnInitFailed();
  return frontend_.RunModalLoop();
}

void CTessarilDlg::OnButtonClick(int id) {
  if (id == kGameStartButtonId) {
    host_.CallFunction("ExecuteGame", "");
  } else {
    host_.CallFunction("ExecuteButton", "d", id);
  }
}

void CTessarilDlg::OnPatchComplete() {
  // With launch arguments the game starts at once; otherwise the start buttons are only enabled.
  if (!launch_args_.empty()) {
    host_.CallFunction("ExecuteGame", "");
  } else {
    host_.CallFunction("EnableGameStartButtons", "d", 1);
  }
}

void CTessarilDlg::StartPatchWorker() {
  patch::WindowHooks hooks;
  // RunSync keeps the worker waiting until OnPatchComplete has run the script call on the UI
  // thread.
  hooks.patch_complete = [this] { frontend_.Ui().RunSync([this] { OnPatchComplete(); }); };
  hooks.end_dialog = [this](int result) { frontend_.EndDialog(result); };
  hooks.run_delete_script = [this](std::vector<std::string>* names) {
    if (!host_.LoadScript(kDeleteFilesScript)) return false;
    host_.GetTableTexts("DELETE_FILE", names);
    return true;
  };
  engine_.SetWindowHooks(std::move(hooks));
  engine_.Configure(Config(), launch_args_);
  // Set before the thread exists, so it is already true when StartPatchWorker returns.
  engine_.running = true;
  worker_ = std::thread([this] {
    engine_.RunPatch();
    engine_.running = false;
    frontend_.OnPatchRunEnded(engine_.completed);
    // Set last, after the front-end is told, so the destructor joins only a thread with no work
    // left.
    worker_done_ = true;
  });
}

}  // namespace tessaril::launcher
