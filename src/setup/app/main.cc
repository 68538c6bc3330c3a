// setup, the settings tool: edits the game's settings in the game folder
// (the current folder; the launcher starts it there).
#include <gtk/gtk.h>

#include <cstdio>

#include "platform/gtk_message_boxes.h"
#include "platform/gtk_ui_thread.h"
#include "platform/registry.h"
#include "setup/device_lists.h"
#include "setup/lua_option.h"
#include "setup/setup_art.h"
#include "setup/setup_dialog.h"
#include "setup/xrandr_graphics.h"

int main(int argc, char** argv) {
  using namespace tessaril;
  // Needs a display: if none can be opened, main exits with 1 before anything else is built.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "setup: cannot open the display\n");
    return 1;
  }
  GList* icons = nullptr;
  // The program icon at three sizes becomes the default for every window; GTK takes its own
  // references, so the list and ours are released right after.
  for (int size : {16, 32, 48}) icons = g_list_append(icons, setup::LoadIconResource(setup::kIconProgram, size));
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  platform::GtkUiThread ui;
  platform::GtkMessageBoxes boxes(ui);
  // Registered for message boxes and cleared before boxes is destroyed at the end of main.
  platform::SetBoxes(&boxes);

  setup::XrandrGraphicsSystem graphics;
  setup::DeviceLists lists(graphics);
  setup::SetupEnvironment env;
  env.lua = &setup::CLuaOption::Instance();
  env.registry = &platform::DefaultRegistry();
  env.lists = &lists;
  env.boxes = &boxes;
  // The game client counts as running while TopLevelWindowExists finds "Tessaril".
  env.game_client_running = [] { return setup::TopLevelWindowExists("Tessaril"); };

  setup::CSetupApp app(env);
  app.InitInstance();
  // ExitInstance's result becomes the exit status.
  const int status = app.ExitInstance();
  platform::SetBoxes(nullptr);
  return status;
}
