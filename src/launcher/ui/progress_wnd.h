// The skinned progress bar: one line of status text centred at the top and
// a gauge of small bitmap segments below it, over the piece of the skin
// that lies under the bar.
//
// Painting (always through one off-screen image, so fast updates do not
// flicker):
//  1. the background bitmap's area at the bar's position in its parent
//     (black without a background bitmap);
//  2. the text, centred horizontally at the top, in the font face and size
//     (tenths of a point, at 96 dpi) and colour set;
//  3. when the position is above 0: a 0xC0C0C0 frame from the gauge top
//     down, a white box inside it, and segments i = 0 .. position - 1, each
//     the top-left (segment width) x (box height) of the segment bitmap at
//     (1 + i * (segment width + 1), gauge top + 1). The segment width is
//     (width - 2) / 100, the step one more, so the row may reach the right
//     edge before 100; what lies beyond the width is cut off.
//
// Threads: SetText and SetPos may be called from any thread (the patch
// worker); they store the value and have the UI thread repaint. Everything
// else belongs to the UI thread; the setters of face, size, colour, gauge
// top and bitmaps are meant for the time before the first paint.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/message_box.h"
#include "platform/ui_thread.h"

namespace tessaril::launcher {

class CProgressWnd : public platform::ProgressSink {
 public:
  explicit CProgressWnd(platform::UiThread& ui);
  ~CProgressWnd() override;  // UI thread
  CProgressWnd(const CProgressWnd&) = delete;
  CProgressWnd& operator=(const CProgressWnd&) = delete;

  // Makes the bar's window in `parent` for the rectangle (x0, y0)-(x1, y1)
  // and shows it. Width and height come from the rectangle (a negative
  // extent counts as 0), the background offset is (x0, y0). The window
  // takes the mouse, so a drag over it does not move the main window.
  void Create(GtkFixed* parent, int x0, int y0, int x1, int y1);
  // Destroys the window (the values stay).
  void Destroy();

  void SetText(const std::string& text) override;
  // Position = percent truncated to an integer.
  void SetPos(float percent) override;

  // Loads the file (a game path); a file that does not load leaves none.
  void SetBarBitmap(const std::string& path);
  void SetBackBitmap(const std::string& path);
  void SetGaugeTop(int top) { gauge_top_ = top; }
  void SetFontFace(const std::string& face) { font_face_ = face; }
  void SetFontSize(int tenths_of_point) { font_size_ = tenths_of_point; }
  void SetTextColor(uint32_t rgb) { text_color_ = rgb; }

  std::string Text() const;
  int Position() const { return position_.load(); }
  const std::string& FontFace() const { return font_face_; }
  int FontSize() const { return font_size_; }
  int GaugeTop() const { return gauge_top_; }
  uint32_t TextColor() const { return text_color_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int SegmentWidth() const { return segment_width_; }
  bool HasBarBitmap() const { return bar_ != nullptr; }
  bool HasBackBitmap() const { return back_ != nullptr; }
  GtkWidget* Widget() const { return widget_; }

  // Paints the bar at (0, 0) of `cr`, Width() x Height(), as the window
  // shows it.
  void Render(cairo_t* cr);

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnButton(GtkWidget*, GdkEventButton*, gpointer) { return TRUE; }
  void Invalidate();

  platform::UiThread& ui_;
  // Cleared on destruction, so repaint requests still queued do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<bool> repaint_queued_{false};

  mutable std::mutex text_mutex_;
  std::string text_;  // guarded by text_mutex_
  std::atomic<int> position_{0};

  std::string font_face_ = "Verdana";
  int font_size_ = 85;
  int gauge_top_ = 20;
  uint32_t text_color_ = 0xFFFFFF;
  int width_ = 0, height_ = 0;
  int segment_width_ = 0;
  int offset_x_ = 0, offset_y_ = 0;
  GdkPixbuf* bar_ = nullptr;
  GdkPixbuf* back_ = nullptr;
  GtkWidget* widget_ = nullptr;
};

// A Pango layout for `cr` at 96 dpi with `face` at `tenths` of a point, so
// that sizes mean the same pixels on every screen. Caller unrefs.
PangoLayout* MakePointFontLayout(cairo_t* cr, const std::string& face, int tenths);

}  // namespace tessaril::launcher
