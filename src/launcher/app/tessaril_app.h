// The launcher process: start-up, then the main window until it closes.
#pragma once

#include <string>
#include <vector>

namespace tessaril::launcher {

class CTessarilDlg;

class CTessarilApp {
 public:
  // Makes the launcher's folder the current one, takes the arguments
  // (decoding a browser launch), waits for a predecessor that is handing
  // over, and runs the main window. When the window's loop ends, the
  // process ends with its result; the patch worker is not waited for.
  [[noreturn]] void InitInstance(const std::vector<std::string>& argv);

  // The running main window, for code that must reach it.
  CTessarilDlg* m_pMainWnd = nullptr;
};

CTessarilApp& TheApp();

// True when the launcher runs without a window.
bool UseConsoleFrontend();

}  // namespace tessaril::launcher
