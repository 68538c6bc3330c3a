// Tessaril, the game's launcher.
#include <string>
#include <vector>

#include "launcher/app/tessaril_app.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int result = tessaril::launcher::TheApp().InitInstance(args);
  // The patch worker is not waited for: the process ends with the window.
  tessaril::platform::ExitProcessNow(result);
}
