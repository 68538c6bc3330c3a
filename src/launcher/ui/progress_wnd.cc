/*
 * Implements the progress bar declared in the header. Create puts a drawing area into the parent
 * GtkFixed, and OnDraw hands each paint to Render. SetText and SetPos may run on any thread: they
 * store the value under a mutex or in an atomic, and Invalidate posts at most one repaint to the
 * UI thread at a time. The shared alive_ flag makes repaints still queued after destruction do
 * nothing. MakePointFontLayout is also used outside the bar, for the main window's texts.
 */
#include "launcher/ui/progress_wnd.h"

#include <pango/pangocairo.h>

#include <algorithm>

#include "launcher/script/lua_host.h"
#include "launcher/ui/bmp_region.h"
#include "platform/gtk_message_boxes.h"

namespace tessaril::launcher {

PangoLayout* MakePointFontLayout(cairo_t* cr, const std::string& face, int tenths) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // A fixed 96 dpi makes a point size the same pixel size on every screen;
  // pango_layout_context_changed makes the layout pick up the new resolution.
  pango_cairo_context_set_resolution(pango_layout_get_context(layout), 96.0);
  pango_layout_context_changed(layout);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, face.c_str());
  // Tenths of a point become Pango units, for example 85 becomes 85 * 1024 / 10 = 8704, which is
  // 8.5 pt. Zero or a negative size is clamped to 1 tenth.
  pango_font_description_set_size(font, std::max(tenths, 1) * PANGO_SCALE / 10);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  return layout;
}

CProgressWnd::CProgressWnd(platform::UiThread& ui) : ui_(ui) {}

CProgressWnd::~CProgressWnd() {
  *alive_ = false;
  Destroy();
  if (bar_ != nullptr) g_object_unref(bar_);
  if (back_ != nullptr) g_object_unref(back_);
}

void CProgressWnd::Create(GtkFixed* parent, int x0, int y0, int x1, int y1) {
  Destroy();
  width_ = std::max(0, x1 - x0);
  height_ = std::max(0, y1 - y0);
  // A width of 302 gives segments 3 pixels wide on a 4-pixel step. Any width below 102 gives 0,
  // and Render then draws no segments.
  segment_width_ = (width_ - 2) / 100;
  offset_x_ = x0;
  offset_y_ = y0;
  widget_ = gtk_drawing_area_new();
  // The bar keeps its own reference, so Destroy can destroy the widget and then drop that
  // reference.
  g_object_ref_sink(widget_);
  gtk_widget_set_size_request(widget_, width_, height_);
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnButton), this);
  gtk_fixed_put(parent, widget_, x0, y0);
  gtk_widget_show(widget_);
}

void CProgressWnd::Destroy() {
  if (widget_ == nullptr) return;
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
  widget_ = nullptr;
}

void CProgressWnd::SetText(const std::string& text) {
  {
    std::lock_guard lock(text_mutex_);
    text_ = text;
  }
  Invalidate();
}

void CProgressWnd::SetPos(float percent) {
  position_.store(TruncateToInt(percent));
  Invalidate();
}

std::string CProgressWnd::Text() const {
  std::lock_guard lock(text_mutex_);
  return text_;
}

void CProgressWnd::Invalidate() {
  // One repaint request in flight is enough however fast values arrive.
  if (repaint_queued_.exchange(true)) return;
  ui_.Post([this, alive = alive_] {
    if (!*alive) return;
    repaint_queued_.store(false);
    if (widget_ != nullptr) gtk_widget_queue_draw(widget_);
  });
}

void CProgressWnd::SetBarBitmap(const std::string& path) {
  if (bar_ != nullptr) g_object_unref(bar_);
  bar_ = LoadBitmapFile(path);
}

void CProgressWnd::SetBackBitmap(const std::string& path) {
  if (back_ != nullptr) g_object_unref(back_);
  back_ = LoadBitmapFile(path);
}

namespace {

void SetColor(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, RedOf(rgb) / 255.0, GreenOf(rgb) / 255.0, BlueOf(rgb) / 255.0);
}

}  // namespace

void CProgressWnd::Render(cairo_t* cr) {
  if (width_ <= 0 || height_ <= 0) return;
  cairo_surface_t* off = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  cairo_t* oc = cairo_create(off);
  if (back_ != nullptr) {
    // The background is shifted by the bar's position, so the piece of skin under the bar shows
    // through.
    gdk_cairo_set_source_pixbuf(oc, back_, -offset_x_, -offset_y_);
    cairo_paint(oc);
  }

  const std::string text = platform::DisplayText(Text());
  if (!text.empty()) {
    PangoLayout* layout = MakePointFontLayout(oc, font_face_, font_size_);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_text(layout, text.c_str(), -1);
    int text_w = 0, text_h = 0;
    pango_layout_get_pixel_size(layout, &text_w, &text_h);
    SetColor(oc, text_color_);
    cairo_move_to(oc, (width_ - text_w) / 2, 0);
    pango_cairo_show_layout(oc, layout);
    g_object_unref(layout);
  }

  const int position = position_.load();
  if (position > 0) {
    const int box_h = height_ - gauge_top_ - 2;
    SetColor(oc, 0xC0C0C0);
    cairo_rectangle(oc, 0, gauge_top_, width_, height_ - gauge_top_);
    cairo_fill(oc);
    SetColor(oc, 0xFFFFFF);
    cairo_rectangle(oc, 1, gauge_top_ + 1, width_ - 2, box_h);
    cairo_fill(oc);
    if (bar_ != nullptr && segment_width_ > 0 && box_h > 0) {
      const int step = segment_width_ + 1;
      // Segments that start beyond the width are not seen.
      const int last = std::min(position, (width_ - 1) / step + 1);
      for (int i = 0; i < last; ++i) {
        const int x = 1 + i * step;
        cairo_save(oc);
        cairo_rectangle(oc, x, gauge_top_ + 1, segment_width_, box_h);
        cairo_clip(oc);
        gdk_cairo_set_source_pixbuf(oc, bar_, x, gauge_top_ + 1);
        cairo_paint(oc);
        cairo_restore(oc);
      }
    }
  }
  cairo_destroy(oc);

  cairo_set_source_surface(cr, off, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(off);
}

gboolean CProgressWnd::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<CProgressWnd*>(self)->Render(cr);
  // TRUE stops other handlers from painting over the finished image.
  return TRUE;
}

}  // namespace tessaril::launcher
