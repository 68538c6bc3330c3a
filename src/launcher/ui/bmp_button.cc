#include "launcher/ui/bmp_button.h"

#include "platform/gtk_message_boxes.h"

namespace tessaril::launcher {

CBmpButton::CBmpButton(const ButtonInfo& info)
    : id_(info.id),
      x_(info.x),
      y_(info.y),
      w_(info.w),
      h_(info.h),
      tip_style_(info.tip_style),
      tip_text_(info.tip_text),
      bitmap_path_(info.bitmap) {}

CBmpButton::~CBmpButton() {
  // The button goes first: destroying it has GTK hide a tooltip it shows
  // and forget the balloon, which would otherwise be shown again later
  // after it is gone.
  if (widget_ != nullptr) {
    if (balloon_ != nullptr) gtk_widget_set_tooltip_window(widget_, nullptr);
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
  if (balloon_ != nullptr) gtk_widget_destroy(balloon_);
  if (hand_ != nullptr) g_object_unref(hand_);
}

void CBmpButton::Create(GtkFixed* parent, std::function<void(int)> clicked) {
  clicked_ = std::move(clicked);
  widget_ = gtk_drawing_area_new();
  g_object_ref_sink(widget_);
  gtk_widget_set_size_request(widget_, w_ > 0 ? w_ : 0, h_ > 0 ? h_ : 0);
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnRelease), this);
  g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(widget_, "enter-notify-event", G_CALLBACK(OnEnter), this);
  g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  gtk_fixed_put(parent, widget_, x_, y_);

  region_.SetPicture(LoadBitmapFile(bitmap_path_));
  GdkPixbuf* normal = CopyBitmapArea(region_.Picture(), x_, y_, w_, h_);
  if (normal == nullptr) return;  // hidden, without outline
  const int made = region_.CreateFromBitmap(normal, kTransparentColor, kTransparentTolerance);
  g_object_unref(normal);
  if (made == 0) return;
  gtk_widget_input_shape_combine_region(widget_, region_.Region());
  gtk_widget_show(widget_);
  shown_ = true;
  if (tip_style_ == 0 || tip_style_ == 1) AddTooltip();
}

void CBmpButton::AddTooltip() {
  const std::string text = platform::DisplayText(tip_text_);
  if (tip_style_ == 0) {
    gtk_widget_set_tooltip_text(widget_, text.c_str());
    return;
  }
  // The balloon: a tooltip window of our own, pale yellow with a dark
  // border, in place of the theme's tooltip.
  balloon_ = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_type_hint(GTK_WINDOW(balloon_), GDK_WINDOW_TYPE_HINT_TOOLTIP);
  gtk_widget_set_name(balloon_, "tessaril-balloon");
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, "tessaril-balloon-text");
  gtk_container_add(GTK_CONTAINER(balloon_), label);
  gtk_widget_show(label);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "#tessaril-balloon { background-color: #ffffe1; border: 1px solid #505050; }"
                                  "#tessaril-balloon-text { color: #000000; padding: 6px 10px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(balloon_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_set_tooltip_window(widget_, GTK_WINDOW(balloon_));
  g_signal_connect(widget_, "query-tooltip", G_CALLBACK(OnQueryBalloon), this);
}

gboolean CBmpButton::OnQueryBalloon(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) { return TRUE; }

void CBmpButton::SetState(int state) {
  if (state == state_) return;
  state_ = state;
  if (widget_ != nullptr) gtk_widget_queue_draw(widget_);
}

void CBmpButton::Enable(bool enable) {
  enabled_ = enable;
  if (!enable) SetCursor(false);
  SetState(enable ? kNormal : kDisabled);
}

void CBmpButton::SetCursor(bool hand) {
  GdkWindow* window = widget_ != nullptr ? gtk_widget_get_window(widget_) : nullptr;
  if (window == nullptr) return;
  if (hand && hand_ == nullptr) hand_ = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_HAND2);
  gdk_window_set_cursor(window, hand ? hand_ : nullptr);
}

gboolean CBmpButton::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* b = static_cast<CBmpButton*>(self);
  if (b->region_.Region() == nullptr) return TRUE;
  // The child's shape does not clip what it draws: paint the outline only,
  // so the skin shows around it.
  gdk_cairo_region(cr, b->region_.Region());
  cairo_clip(cr);
  if (GdkPixbuf* sheet = b->region_.Picture()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);  // beyond the sheet's edge
    gdk_cairo_set_source_pixbuf(cr, sheet, -(b->x_ + b->w_ * b->state_), -b->y_);
  } else {
    cairo_set_source_rgb(cr, 0, 0, 0);
  }
  cairo_paint(cr);
  return TRUE;
}

gboolean CBmpButton::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* b = static_cast<CBmpButton*>(self);
  if (!b->enabled_ || e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  b->SetState(kPressed);
  b->holding_ = true;  // GDK keeps sending us the mouse until the release
  b->pressed_inside_ = true;
  return TRUE;
}

gboolean CBmpButton::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* b = static_cast<CBmpButton*>(self);
  if (e->button != 1) return TRUE;
  // The grab ends with the release whether or not we are enabled.
  const bool was_holding = b->holding_;
  b->holding_ = false;
  if (!b->enabled_) return TRUE;
  if (was_holding) b->SetState(kNormal);
  // Released away from the button: the pointer is over the main window,
  // whose arrow shows; the hand set by the moves of the press goes.
  if (b->region_.Region() == nullptr ||
      !cairo_region_contains_point(b->region_.Region(), static_cast<int>(e->x), static_cast<int>(e->y))) {
    b->SetCursor(false);
  }
  if (b->pressed_inside_ && b->clicked_) b->clicked_(b->id_);
  return TRUE;
}

void CBmpButton::MouseMoved(double x, double y) {
  if (!enabled_) return;
  SetCursor(true);
  if (holding_) {
    const bool inside = cairo_region_contains_point(region_.Region(), static_cast<int>(x), static_cast<int>(y));
    pressed_inside_ = inside;
    SetState(inside ? kPressed : kNormal);
  } else {
    SetState(kHover);
  }
}

gboolean CBmpButton::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  static_cast<CBmpButton*>(self)->MouseMoved(e->x, e->y);
  return TRUE;
}

gboolean CBmpButton::OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer self) {
  // The first move into the button arrives as an enter event. Crossings
  // made by grabs are not moves: after a click the normal image stays.
  if (e->mode == GDK_CROSSING_NORMAL) static_cast<CBmpButton*>(self)->MouseMoved(e->x, e->y);
  return TRUE;
}

gboolean CBmpButton::OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self) {
  auto* b = static_cast<CBmpButton*>(self);
  if (!b->enabled_ || e->mode != GDK_CROSSING_NORMAL) return TRUE;
  b->SetState(kNormal);
  b->SetCursor(false);
  return TRUE;
}

}  // namespace tessaril::launcher
