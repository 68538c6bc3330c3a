// A push button drawn from a strip of four state images.
//
// The button's bitmap file is a sheet at least as large as the main window.
// The four images lie side by side at row y, each w x h: normal at x, hover
// at x + w, pressed at x + 2w, disabled at x + 3w, where (x, y, w, h) is
// also the button's rectangle in its parent. The non-magenta part of the
// normal image is the button's outline: it paints only there and takes the
// mouse only there.
//
// Mouse rules (left button only, none while disabled):
//  - press: state pressed, the button holds the mouse until the release;
//  - move while holding: pressed when over the outline, normal when not;
//    move otherwise: hover, with the hand cursor;
//  - leave: normal, the arrow cursor again;
//  - release: normal; a click when the last event of the press was inside
//    (pressing, moving out and back in, then releasing clicks; releasing
//    outside does not). After a click the normal image shows until the
//    pointer moves.
// Disabling shows the disabled image and ignores the mouse; enabling shows
// the normal image.
//
// The widget is a GtkDrawingArea in the parent's GtkFixed: it has a window
// of its own, so it takes its own input shape, and the mouse over it never
// reaches the parent. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "launcher/script/script_window.h"
#include "launcher/ui/bmp_region.h"

namespace tessaril::launcher {

class CBmpButton {
 public:
  enum State { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };

  explicit CBmpButton(const ButtonInfo& info);
  ~CBmpButton();  // destroys the widget and its tooltip
  CBmpButton(const CBmpButton&) = delete;
  CBmpButton& operator=(const CBmpButton&) = delete;

  // Makes the widget in `parent` at (x, y) and loads the bitmap. The
  // button shows when its outline came out; a missing bitmap file gives a
  // black button of full size, an image without any non-magenta pixel (or
  // a size that is not positive) a hidden one. `clicked` receives the id.
  void Create(GtkFixed* parent, std::function<void(int)> clicked);

  // Stores the state and repaints when it changed.
  void SetState(int state);
  int GetState() const { return state_; }
  // State normal when enabled, disabled when not.
  void Enable(bool enable);
  bool IsEnabled() const { return enabled_; }

  int Id() const { return id_; }
  int TipStyle() const { return tip_style_; }
  const std::string& BitmapPath() const { return bitmap_path_; }
  const std::string& TipText() const { return tip_text_; }
  bool Shown() const { return shown_; }
  GtkWidget* Widget() const { return widget_; }
  // The outline in button coordinates; null when hidden.
  cairo_region_t* Outline() const { return region_.Region(); }
  // The balloon tooltip's window (tipStyle 1), else null.
  GtkWidget* BalloonWindow() const { return balloon_; }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean OnQueryBalloon(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer);

  void MouseMoved(double x, double y);
  void SetCursor(bool hand);
  void AddTooltip();

  const int id_;
  const int x_, y_, w_, h_;
  const int tip_style_;
  const std::string tip_text_;
  const std::string bitmap_path_;
  int state_ = kNormal;
  bool enabled_ = true;
  bool holding_ = false;       // the left button went down on us and is not up yet
  bool pressed_inside_ = false;
  bool shown_ = false;
  bmp_region region_;          // outline; picture = the loaded sheet
  GtkWidget* widget_ = nullptr;
  GtkWidget* balloon_ = nullptr;
  GdkCursor* hand_ = nullptr;
  std::function<void(int)> clicked_;
};

}  // namespace tessaril::launcher
