// The launcher's window on GTK 3: the skinned main window with its buttons,
// texts, progress bar and news view.
//
// BuildWindow makes the window from the scripts' tables:
//  - title "Corvane" and the icon ("Tessaril.png" in the launcher's folder,
//    else a drawn one); size w x h from MainFrameInfo, centred on the
//    monitor; no frame;
//  - the skin MainFrameInfo.SkinName: its area (0, 0, w, h) is painted,
//    and its non-magenta pixels (green up to 16 counts as magenta) are the
//    window's shape and the area that takes input;
//  - the news view (WebKitGTK) in the HtmlViewInfo rectangle, which loads
//    NoticeUrl once it is ready; links that ask for a new window open in
//    the user's browser instead;
//  - the progress bar in the ProgressBarInfo rectangle, with that table's
//    segment bitmap and colour, and for the regions 2, 4, 7 and 101 its
//    font and gauge offset.
// A skin that gives no window (no area, or every pixel magenta) leaves a
// plain w x h window without buttons, bar or run; the user can only close
// it. So does a start-up that stopped before the window was built, with a
// window of the empty template's size.
//
// Texts added by the scripts are drawn on the skin in their order. A drag
// with the left button anywhere on the skin moves the window; over a
// button, the bar or the news view it does not. Closing the window (the
// window manager's close, Alt+F4) ends the modal loop with 2, as the
// cancel of a dialog does.
//
// Threads: everything runs on the UI thread (the one that constructed the
// front-end, after gtk_init) except SetText, SetPos and EndDialog, which
// the patch worker calls. While the front-end exists, message boxes are
// GTK dialogs (platform::SetBoxes).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/ui/bmp_button.h"
#include "launcher/ui/bmp_region.h"
#include "launcher/ui/progress_wnd.h"
#include "launcher/ui/tessaril_dlg.h"
#include "platform/gtk_message_boxes.h"
#include "platform/gtk_ui_thread.h"

namespace tessaril::launcher {

// The size of the empty dialog template the window starts from.
inline constexpr int kTemplateWidth = 320;
inline constexpr int kTemplateHeight = 240;
// The result of a window closed by the user (the dialog's cancel).
inline constexpr int kCancelResult = 2;

class GtkFrontend : public DialogFrontend {
 public:
  GtkFrontend();
  ~GtkFrontend() override;
  GtkFrontend(const GtkFrontend&) = delete;
  GtkFrontend& operator=(const GtkFrontend&) = delete;

  platform::UiThread& Ui() override { return ui_; }
  bool BuildWindow(CLuaHost& host, const LauncherConfig& config) override;
  // gtk_main until EndDialog or the window is closed.
  int RunModalLoop() override;
  // The window stays up after the run, until the user closes it.
  void OnPatchRunEnded(bool) override { run_ended_ = true; }
  void OnInitFailed() override;
  void BringToForeground() override;

  // ScriptWindow
  void CreateButton(const ButtonInfo& info) override;
  void EnableButton(int32_t id, bool enable) override;
  void AddText(const TextInfo& info) override;
  void Minimize() override;
  // Any thread: hides the window and ends the modal loop with `result`
  // (the first result given wins).
  void EndDialog(int result) override;

  // ProgressSink, any thread: the progress bar's values.
  void SetText(const std::string& text) override { progress_.SetText(text); }
  void SetPos(float percent) override { progress_.SetPos(percent); }

  // Navigates the news view to HtmlViewInfo.NoticeUrl (`notice`) or
  // NoticeCloseUrl; nothing without a view or for an empty address.
  void ShowNotice(bool notice);

  // Where links that ask for a new window go; by default the user's
  // browser (platform::ShellOpen(url, "")).
  void SetUrlOpener(std::function<void(const std::string&)> open) { open_url_ = std::move(open); }

  // ---- For tests and diagnostics ----
  GtkWindow* Window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  CProgressWnd& Progress() { return progress_; }
  const std::vector<std::unique_ptr<CBmpButton>>& ButtonList() const { return buttons_; }
  const std::vector<TextInfo>& Texts() const { return texts_; }
  // Null until the view is ready, and after its web process died.
  WebKitWebView* WebView() const { return web_view_; }
  const bmp_region& Skin() const { return skin_; }
  bool Ended() const { return ended_; }
  // The patch worker has told the window that its run ended.
  bool RunEnded() const { return run_ended_.load(); }

 private:
  void EnsureWindow(int w, int h);
  void ShowPlain();
  void CreateWebView();
  void OnWebViewReady();
  // Orders the children as the window system would: see Restack in the .cc.
  void Restack();
  void OpenUrl(const std::string& url);

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreateWindow(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void OnWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  platform::GtkUiThread ui_;
  platform::GtkMessageBoxes boxes_{ui_};
  CLuaHost* host_ = nullptr;

  GtkWidget* window_ = nullptr;
  GtkWidget* frame_ = nullptr;  // the GtkFixed holding the children
  int w_ = 0, h_ = 0;
  bmp_region skin_;              // window shape; picture = the skin's area
  CProgressWnd progress_{ui_};
  std::vector<std::unique_ptr<CBmpButton>> buttons_;
  std::vector<TextInfo> texts_;
  // The children from top to bottom (see Restack).
  std::vector<GtkWidget*> stacking_;

  guint web_view_source_ = 0;
  WebKitWebView* web_view_ = nullptr;
  std::function<void(const std::string&)> open_url_;

  bool dragging_ = false;
  double drag_x_ = 0, drag_y_ = 0;

  std::atomic<bool> run_ended_{false};
  bool ended_ = false;
  bool in_loop_ = false;
  int result_ = 0;
};

}  // namespace tessaril::launcher
