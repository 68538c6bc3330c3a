// Tessaril, the game's launcher.
#include <string>
#include <vector>

#include "launcher/app/tessaril_app.h"

int main(int argc, char** argv) {
  // The whole argv, program name included; InitInstance ends the process itself.
  tessaril::launcher::TheApp().InitInstance(std::vector<std::string>(argv, argv + argc));
}
