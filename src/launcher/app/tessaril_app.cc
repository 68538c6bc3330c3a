/*
 * Starts the launcher and runs it to its end. It moves to the executable's folder and takes the
 * argument text, replaced by the decoded URL when the command line is a browser launch. It then
 * waits for a launcher that handed over to this one, plugs the self-updater and the full-client
 * step into the patch engine, and runs the main dialog through a GTK or console frontend. The
 * process exits with the dialog's result.
 */
#include "launcher/app/tessaril_app.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "launcher/app/full_client_installer.h"
#include "launcher/app/launch_args.h"
#include "launcher/app/self_updater.h"
#include "launcher/ui/console_frontend.h"
#include "launcher/ui/gtk_frontend.h"
#include "launcher/ui/tessaril_dlg.h"
#include "patch/patch_engine.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tessaril::launcher {

CTessarilApp& TheApp() {
  static CTessarilApp app;
  return app;
}

namespace {

// The patch engine restarts the launcher through the self-updater.
class SelfUpdaterRestarter : public patch::LauncherRestarter {
 public:
  bool IsUpdatePending(const std::string& file_name) override {
    return TheSelfUpdater().IsUpdatePending(file_name);
  }
  void Restart(const std::string& file_name) override { TheSelfUpdater().RestartUpdated(file_name, true); }
};

}  // namespace

// Console when TESSARIL_HEADLESS is exactly "1" (so "true" does not count), or when DISPLAY and
// WAYLAND_DISPLAY are both unset or empty.
bool UseConsoleFrontend() {
  const char* headless = std::getenv("TESSARIL_HEADLESS");
  if (headless != nullptr && std::string(headless) == "1") return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0');
}

void CTessarilApp::InitInstance(const std::vector<std::string>& argv) {
  const std::string module = platform::ExecutablePath();
  const std::string folder = platform::DirName(module);
  platform::SetCurrentDirectory(folder);

  LaunchArgs() = platform::CommandTail(argv);
  const std::string command_line = platform::FullCommandLine(argv);
  ProtocolLaunch launch;
  if (DecodeProtocolLaunch(command_line, &launch)) {
    platform::SetCurrentDirectory(launch.folder);  // a failure is ignored
    LaunchArgs() = launch.args;
  }

  // Must come before the first TheSelfUpdater call, or the updater would be built from
  // /proc/self/cmdline instead of this command line.
  InitSelfUpdater(module, command_line);
  TheSelfUpdater().WaitForOldInstance();

  // Static, so the pointers handed to the engine stay valid after InitInstance.
  static SelfUpdaterRestarter restarter;
  static FullClientStep full_client(patch::TheEngine());
  patch::TheEngine().SetRestarter(&restarter);
  patch::TheEngine().SetFullClientInstaller(&full_client);

  // The skinned window when there is a display to show it on, else the
  // console; a display that cannot be opened also gives the console.
  std::unique_ptr<DialogFrontend> frontend;
  if (!UseConsoleFrontend() && gtk_init_check(nullptr, nullptr)) {
    frontend = std::make_unique<GtkFrontend>();
  } else {
    frontend = std::make_unique<ConsoleFrontend>();
  }
  CTessarilDlg dialog(*frontend, patch::TheEngine(), platform::DefaultRegistry(), LaunchArgs(), folder);
  m_pMainWnd = &dialog;
  const int result = dialog.DoModal();
  // Ends the process here with the dialog's result as exit code, so InitInstance and main never
  // return normally.
  platform::ExitProcessNow(result);
}

}  // namespace tessaril::launcher
