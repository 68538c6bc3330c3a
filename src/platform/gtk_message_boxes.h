// Message boxes as GTK dialogs, and texts made fit for showing.
#pragma once

#include <string>
#include <string_view>

#include "platform/message_box.h"
#include "platform/ui_thread.h"

namespace tessaril::platform {

// A modal GtkMessageDialog without owner window: the caption is its title,
// the buttons and the icon are those asked for. Callable from any thread:
// off the UI thread the box is shown by the UI thread (RunSync) while the
// caller waits. Closing the box without a button gives the safe answer
// (OK, Cancel, No). Needs gtk_init.
class GtkMessageBoxes : public MessageBoxes {
 public:
  explicit GtkMessageBoxes(UiThread& ui) : ui_(ui) {}
  MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                 MsgIcon icon) override;

 private:
  UiThread& ui_;
};

// The narrow texts of the game data are UTF-8 here; bytes that are not
// valid UTF-8 are taken as CP949 (the game's code page), and what still
// does not convert becomes U+FFFD.
std::string DisplayText(std::string_view bytes);

}  // namespace tessaril::platform
