// Message boxes and the progress display, as interfaces: the launcher's
// window implements them with GTK, the console front-end with the terminal.
#pragma once

#include <string>

namespace tessaril::platform {

enum class MsgButtons { kOk, kOkCancel, kYesNo };
enum class MsgIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class MsgAnswer { kOk, kCancel, kYes, kNo };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows a modal box without owner window; returns the button chosen.
  virtual MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons = MsgButtons::kOk,
                         MsgIcon icon = MsgIcon::kNone) = 0;
};

// Prints "[caption] text" to standard error and answers with the safe
// default: OK, Cancel, or No. Thread-safe.
class ConsoleMessageBoxes : public MessageBoxes {
 public:
  MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                 MsgIcon icon) override;
};

// The process-wide boxes; console until a front-end installs its own.
MessageBoxes& Boxes();
void SetBoxes(MessageBoxes* boxes);  // null restores the console boxes

// A status line with a percentage bar.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void SetText(const std::string& text) = 0;
  // 0 to 100; the display keeps the integer part.
  virtual void SetPos(float percent) = 0;
};

}  // namespace tessaril::platform
