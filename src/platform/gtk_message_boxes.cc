/*
 * Shows message boxes as modal GTK dialogs, converting game text to displayable UTF-8 first. Show
 * presets the safe answer and has RunDialog build, run and destroy the dialog on the UI thread.
 * RunDialog maps the icon and buttons to GTK types and maps the response back, using SafeAnswer
 * for any response that no button gave.
 */
#include "platform/gtk_message_boxes.h"

#include <gtk/gtk.h>

namespace tessaril::platform {

std::string DisplayText(std::string_view bytes) {
  const gssize len = static_cast<gssize>(bytes.size());
  // Valid UTF-8 is returned unchanged, so CP949 conversion is tried only on invalid input.
  if (g_utf8_validate(bytes.data(), len, nullptr)) return std::string(bytes);
  gsize written = 0;
  if (gchar* converted = g_convert(bytes.data(), len, "UTF-8", "CP949", nullptr, &written, nullptr)) {
    std::string out(converted, written);
    g_free(converted);
    return out;
  }
  // Reached only when the CP949 conversion also fails; invalid sequences then become U+FFFD.
  gchar* valid = g_utf8_make_valid(bytes.data(), len);
  std::string out(valid);
  g_free(valid);
  return out;
}

namespace {

// The answer for a box dismissed without a button: OK for kOk, Cancel for kOkCancel, No for
// kYesNo.
MsgAnswer SafeAnswer(MsgButtons buttons) {
  switch (buttons) {
    case MsgButtons::kOk:
      return MsgAnswer::kOk;
    case MsgButtons::kOkCancel:
      return MsgAnswer::kCancel;
    case MsgButtons::kYesNo:
      break;
  }
  return MsgAnswer::kNo;
}

MsgAnswer RunDialog(const std::string& text, const std::string& caption, MsgButtons buttons, MsgIcon icon) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (icon) {
    case MsgIcon::kNone:
      break;
    case MsgIcon::kInformation:
      type = GTK_MESSAGE_INFO;
      break;
    case MsgIcon::kWarning:
      type = GTK_MESSAGE_WARNING;
      break;
    case MsgIcon::kError:
      type = GTK_MESSAGE_ERROR;
      break;
    case MsgIcon::kQuestion:
      type = GTK_MESSAGE_QUESTION;
      break;
  }
  const GtkButtonsType gtk_buttons = buttons == MsgButtons::kOk         ? GTK_BUTTONS_OK
                                     : buttons == MsgButtons::kOkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                        : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, gtk_buttons, "%s", DisplayText(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), DisplayText(caption).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  switch (response) {
    case GTK_RESPONSE_OK:
      return MsgAnswer::kOk;
    case GTK_RESPONSE_CANCEL:
      return MsgAnswer::kCancel;
    case GTK_RESPONSE_YES:
      return MsgAnswer::kYes;
    case GTK_RESPONSE_NO:
      return MsgAnswer::kNo;
    // Any other response, such as closing the window, gives the safe answer.
    default:
      return SafeAnswer(buttons);
  }
}

}  // namespace

MsgAnswer GtkMessageBoxes::Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                                MsgIcon icon) {
  // Preset to the safe answer; the lambda replaces it once the dialog has run on the UI thread.
  MsgAnswer answer = SafeAnswer(buttons);
  ui_.RunSync([&] { answer = RunDialog(text, caption, buttons, icon); });
  return answer;
}

}  // namespace tessaril::platform
