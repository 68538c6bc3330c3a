#include "launcher/ui/gtk_frontend.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/path.h"
#include "platform/process.h"

namespace tessaril::launcher {

namespace {

// The children's container: a GtkFixed that asks for the frame's size
// whatever its children reach, so that a child beyond the frame is cut off
// instead of growing the window, and that paints its children in the
// stacking order the front-end keeps (GTK paints the children of a
// container in the order they were added, whatever the order of their
// windows).
struct TessarilFrame {
  GtkFixed parent;
  int w;
  int h;
  // The children from top to bottom; those not listed are painted first.
  const std::vector<GtkWidget*>* order;
};
struct TessarilFrameClass {
  GtkFixedClass parent_class;
};

G_DEFINE_TYPE(TessarilFrame, tessaril_frame, GTK_TYPE_FIXED)

void FramePreferredWidth(GtkWidget* widget, gint* min, gint* natural) {
  *min = *natural = reinterpret_cast<TessarilFrame*>(widget)->w;
}
void FramePreferredHeight(GtkWidget* widget, gint* min, gint* natural) {
  *min = *natural = reinterpret_cast<TessarilFrame*>(widget)->h;
}
gboolean FrameDraw(GtkWidget* widget, cairo_t* cr) {
  const std::vector<GtkWidget*>* order = reinterpret_cast<TessarilFrame*>(widget)->order;
  auto listed = [&](GtkWidget* child) {
    return order != nullptr && std::find(order->begin(), order->end(), child) != order->end();
  };
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (!listed(GTK_WIDGET(l->data))) gtk_container_propagate_draw(GTK_CONTAINER(widget), GTK_WIDGET(l->data), cr);
  }
  if (order != nullptr) {
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      if (g_list_find(children, *it) != nullptr) gtk_container_propagate_draw(GTK_CONTAINER(widget), *it, cr);
    }
  }
  g_list_free(children);
  return FALSE;
}
void tessaril_frame_init(TessarilFrame* frame) {
  frame->w = 0;
  frame->h = 0;
  frame->order = nullptr;
}
void tessaril_frame_class_init(TessarilFrameClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = FramePreferredWidth;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = FramePreferredHeight;
  GTK_WIDGET_CLASS(klass)->draw = FrameDraw;
}

void SetFrameSize(GtkWidget* frame, int w, int h) {
  auto* f = reinterpret_cast<TessarilFrame*>(frame);
  f->w = std::max(0, w);
  f->h = std::max(0, h);
  gtk_widget_queue_resize(frame);
}

struct Rect {
  int x0, y0, x1, y1;
};

// (x, y, x + w, y + h) of a table's "x", "y", "w", "h"; a missing value
// counts as -1.
Rect ReadRect(CLuaHost& host, const char* table) {
  const int x = host.GetTableInt(table, "x");
  const int y = host.GetTableInt(table, "y");
  const int w = host.GetTableInt(table, "w");
  const int h = host.GetTableInt(table, "h");
  return {x, y, static_cast<int>(int64_t{x} + w), static_cast<int>(int64_t{y} + h)};
}

// Addresses are widened byte by byte: each byte is one character.
std::string WidenBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The launcher's icon when no icon file is there: a gold diamond on a
// dark blue tile.
GdkPixbuf* DrawnIcon(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  const double r = size / 6.0;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.10, 0.16, 0.36);
  cairo_fill(cr);
  cairo_move_to(cr, size / 2.0, size * 0.15);
  cairo_line_to(cr, size * 0.85, size / 2.0);
  cairo_line_to(cr, size / 2.0, size * 0.85);
  cairo_line_to(cr, size * 0.15, size / 2.0);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.93, 0.74, 0.25);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return icon;
}

void SetIcon(GtkWindow* window) {
  GList* icons = nullptr;
  if (GdkPixbuf* file = gdk_pixbuf_new_from_file(platform::ResolvePath("Tessaril.png").c_str(), nullptr)) {
    icons = g_list_append(icons, file);
  } else {
    for (int size : {16, 32, 48}) icons = g_list_append(icons, DrawnIcon(size));
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

bool NationSetsProgressFont(int nation) { return nation == 2 || nation == 4 || nation == 7 || nation == 101; }

}  // namespace

GtkFrontend::GtkFrontend() { platform::SetBoxes(&boxes_); }

GtkFrontend::~GtkFrontend() {
  if (&platform::Boxes() == &boxes_) platform::SetBoxes(nullptr);
  if (web_view_source_ != 0) g_source_remove(web_view_source_);
  buttons_.clear();
  progress_.Destroy();
  web_view_ = nullptr;
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

void GtkFrontend::EnsureWindow(int w, int h) {
  if (window_ == nullptr) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(window_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(OnMapped), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    frame_ = GTK_WIDGET(g_object_new(tessaril_frame_get_type(), nullptr));
    reinterpret_cast<TessarilFrame*>(frame_)->order = &stacking_;
    gtk_container_add(GTK_CONTAINER(window_), frame_);
    gtk_widget_show(frame_);
  }
  w_ = w;
  h_ = h;
  SetFrameSize(frame_, w, h);
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, w), std::max(1, h));
  // Centred on the monitor it starts on, within the work area.
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, std::max(0, w / 2), std::max(0, h / 2));
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(GTK_WINDOW(window_), std::max(area.x, area.x + (area.width - w) / 2),
                    std::max(area.y, area.y + (area.height - h) / 2));
  }
}

void GtkFrontend::ShowPlain() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool GtkFrontend::BuildWindow(CLuaHost& host, const LauncherConfig& config) {
  host_ = &host;
  // The frame, its title and icon.
  const int w = host.GetTableInt("MainFrameInfo", "w");
  const int h = host.GetTableInt("MainFrameInfo", "h");
  EnsureWindow(w, h);
  gtk_window_set_title(GTK_WINDOW(window_), "Corvane");
  SetIcon(GTK_WINDOW(window_));

  // The skin: its area (0, 0, w, h) is what the window paints, and what
  // is not magenta there is the window's shape.
  const std::string skin_name = host.GetTableString("MainFrameInfo", "SkinName");
  GdkPixbuf* skin = LoadBitmapFile(skin_name);
  GdkPixbuf* area = CopyBitmapArea(skin, 0, 0, w, h);
  if (skin != nullptr) g_object_unref(skin);
  if (area == nullptr) {
    ShowPlain();
    return false;
  }
  skin_.SetPicture(area);
  if (skin_.CreateFromBitmap(area, kTransparentColor, kTransparentTolerance) == 0) {
    skin_.SetPicture(nullptr);
    ShowPlain();
    return false;
  }
  // The outline is in place before the window first shows. GTK drops a
  // toplevel's input shape when it first maps it, so the input shape is
  // given again once the window is shown, and when the server reports it
  // mapped (OnMapped).
  gtk_widget_realize(window_);
  gtk_widget_shape_combine_region(window_, skin_.Region());
  gtk_widget_input_shape_combine_region(window_, skin_.Region());
  gtk_widget_show(window_);
  gtk_widget_input_shape_combine_region(window_, skin_.Region());
  gtk_window_present(GTK_WINDOW(window_));
  CreateWebView();

  // The progress bar.
  const Rect bar = ReadRect(host, "ProgressBarInfo");
  progress_.Create(GTK_FIXED(frame_), bar.x0, bar.y0, bar.x1, bar.y1);
  progress_.SetBarBitmap(host.GetTableString("ProgressBarInfo", "SkinName"));
  progress_.SetBackBitmap(skin_name);
  progress_.SetTextColor(Rgb(static_cast<uint8_t>(host.GetTableInt("ProgressBarInfo", "r")),
                             static_cast<uint8_t>(host.GetTableInt("ProgressBarInfo", "g")),
                             static_cast<uint8_t>(host.GetTableInt("ProgressBarInfo", "b"))));
  if (NationSetsProgressFont(config.g_nation_type)) {
    progress_.SetFontFace(host.GetTableString("ProgressBarInfo", "fontType"));
    progress_.SetFontSize(host.GetTableInt("ProgressBarInfo", "fontsize"));
    progress_.SetGaugeTop(host.GetTableInt("ProgressBarInfo", "gagepoint"));
  }
  stacking_.push_back(progress_.Widget());
  Restack();
  return true;
}

void GtkFrontend::OnInitFailed() {
  if (window_ != nullptr) return;  // already up, plain
  EnsureWindow(kTemplateWidth, kTemplateHeight);
  ShowPlain();
}

void GtkFrontend::BringToForeground() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

int GtkFrontend::RunModalLoop() {
  if (!ended_) {
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  return result_;
}

void GtkFrontend::EndDialog(int result) {
  if (!ui_.IsCurrent()) {
    ui_.Post([this, result] { EndDialog(result); });
    return;
  }
  if (ended_) return;
  ended_ = true;
  result_ = result;
  if (window_ != nullptr) gtk_widget_hide(window_);
  if (in_loop_) gtk_main_quit();
}

// ---- Buttons and texts ----

void GtkFrontend::CreateButton(const ButtonInfo& info) {
  if (frame_ == nullptr) return;
  auto button = std::make_unique<CBmpButton>(info);
  button->Create(GTK_FIXED(frame_), [this](int id) {
    if (button_clicked) button_clicked(id);
  });
  if (info.enabled == 0) button->Enable(false);
  if (button->Shown()) {
    // A new child goes below its siblings; a "bar2.bmp" one is raised to
    // the top.
    if (info.bitmap.find("bar2.bmp") != std::string::npos) {
      stacking_.insert(stacking_.begin(), button->Widget());
    } else {
      stacking_.push_back(button->Widget());
    }
    Restack();
  }
  buttons_.push_back(std::move(button));
}

void GtkFrontend::EnableButton(int32_t id, bool enable) {
  auto it = std::find_if(buttons_.begin(), buttons_.end(), [&](const auto& b) { return b->Id() == id; });
  if (it != buttons_.end()) (*it)->Enable(enable);
}

void GtkFrontend::AddText(const TextInfo& info) {
  texts_.push_back(info);
  if (window_ != nullptr) gtk_widget_queue_draw(window_);
}

void GtkFrontend::Minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

// The children keep the order the original window system gives them: a
// new child is created below its siblings (so earlier buttons lie over
// later ones, the progress bar over all buttons and the news view, which
// becomes ready last, at the bottom), except that a "bar2.bmp" button is
// raised to the top when it is made. GTK puts a new child window on top,
// so the order is applied here, bottom to top.
void GtkFrontend::Restack() {
  for (auto it = stacking_.rbegin(); it != stacking_.rend(); ++it) {
    GtkWidget* child = *it;
    if (child == nullptr || !gtk_widget_get_realized(child) || !gtk_widget_get_has_window(child)) continue;
    gdk_window_raise(gtk_widget_get_window(child));
  }
}

// ---- Painting and the mouse ----

gboolean GtkFrontend::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* f = static_cast<GtkFrontend*>(self);
  if (GdkPixbuf* picture = f->skin_.Picture()) {
    gdk_cairo_set_source_pixbuf(cr, picture, 0, 0);
    cairo_paint(cr);
  } else {
    gtk_render_background(gtk_widget_get_style_context(widget), cr, 0, 0, gtk_widget_get_allocated_width(widget),
                          gtk_widget_get_allocated_height(widget));
  }
  for (const TextInfo& t : f->texts_) {
    PangoLayout* layout = MakePointFontLayout(cr, t.face, t.point_size);
    pango_layout_set_text(layout, platform::DisplayText(t.text).c_str(), -1);
    cairo_set_source_rgb(cr, static_cast<uint8_t>(t.r) / 255.0, static_cast<uint8_t>(t.g) / 255.0,
                         static_cast<uint8_t>(t.b) / 255.0);
    cairo_move_to(cr, t.x, t.y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  return FALSE;  // the children draw after
}

gboolean GtkFrontend::OnPress(GtkWidget* widget, GdkEventButton* e, gpointer self) {
  auto* f = static_cast<GtkFrontend*>(self);
  // Only a press on the skin itself: the children take their own presses.
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS && e->window == gtk_widget_get_window(widget)) {
    f->dragging_ = true;
    f->drag_x_ = e->x;
    f->drag_y_ = e->y;
  }
  return TRUE;
}

gboolean GtkFrontend::OnMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* f = static_cast<GtkFrontend*>(self);
  if (!f->dragging_) return FALSE;
  // The point where the drag started stays under the pointer.
  gtk_window_move(GTK_WINDOW(widget), static_cast<int>(std::lround(e->x_root - f->drag_x_)),
                  static_cast<int>(std::lround(e->y_root - f->drag_y_)));
  return TRUE;
}

gboolean GtkFrontend::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  if (e->button == 1) static_cast<GtkFrontend*>(self)->dragging_ = false;
  return TRUE;
}

gboolean GtkFrontend::OnMapped(GtkWidget* widget, GdkEvent*, gpointer self) {
  if (cairo_region_t* outline = static_cast<GtkFrontend*>(self)->skin_.Region()) {
    gtk_widget_input_shape_combine_region(widget, outline);
  }
  return FALSE;
}

gboolean GtkFrontend::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkFrontend*>(self)->EndDialog(kCancelResult);
  return TRUE;  // the window goes with the front-end
}

gboolean GtkFrontend::OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
  // A frameless window gets no close from the window manager's keys on
  // every desktop: Alt+F4 closes it here too.
  if (e->keyval == GDK_KEY_F4 && (e->state & GDK_MOD1_MASK) != 0) {
    static_cast<GtkFrontend*>(self)->EndDialog(kCancelResult);
    return TRUE;
  }
  return FALSE;
}

// ---- The news view ----

void GtkFrontend::CreateWebView() {
  if (web_view_source_ != 0) g_source_remove(web_view_source_);
  if (web_view_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(web_view_));
    std::erase(stacking_, GTK_WIDGET(web_view_));
    web_view_ = nullptr;
  }
  // The view becomes ready after the initialisation, as a browser engine
  // started in the background would.
  web_view_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* f = static_cast<GtkFrontend*>(self);
        f->web_view_source_ = 0;
        f->OnWebViewReady();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkFrontend::OnWebViewReady() {
  if (frame_ == nullptr || host_ == nullptr) return;
  // The view's data and cache live in the user's folders, under Tessaril.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "Tessaril", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "Tessaril", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  if (view == nullptr) return;  // the area stays empty

  const Rect bounds = ReadRect(*host_, "HtmlViewInfo");
  const int w = bounds.x1 - bounds.x0;
  const int h = bounds.y1 - bounds.y0;
  gtk_widget_set_size_request(view, std::max(0, w), std::max(0, h));
  gtk_fixed_put(GTK_FIXED(frame_), view, bounds.x0, bounds.y0);
  if (w > 0 && h > 0) gtk_widget_show(view);
  web_view_ = WEBKIT_WEB_VIEW(view);
  // The view has no status bar. Links that ask for a new window go to
  // the user's browser.
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateWindow), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), this);
  stacking_.push_back(view);
  Restack();
  ShowNotice(true);
}

void GtkFrontend::ShowNotice(bool notice) {
  if (web_view_ == nullptr || host_ == nullptr) return;
  const std::string url = WidenBytes(host_->GetTableString("HtmlViewInfo", notice ? "NoticeUrl" : "NoticeCloseUrl"));
  if (url.empty()) return;
  webkit_web_view_load_uri(web_view_, url.c_str());
}

void GtkFrontend::OpenUrl(const std::string& url) {
  if (url.empty()) return;
  if (open_url_) {
    open_url_(url);
  } else {
    platform::ShellOpen(url, "");
  }
}

gboolean GtkFrontend::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<GtkFrontend*>(self)->OpenUrl(uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkFrontend::OnCreateWindow(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<GtkFrontend*>(self)->OpenUrl(uri != nullptr ? uri : "");
  return nullptr;  // no window of our own
}

void GtkFrontend::OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  // Without its engine the view shows nothing: the skin shows instead.
  auto* f = static_cast<GtkFrontend*>(self);
  gtk_widget_hide(GTK_WIDGET(view));
  if (f->web_view_ == view) f->web_view_ = nullptr;
}

}  // namespace tessaril::launcher
