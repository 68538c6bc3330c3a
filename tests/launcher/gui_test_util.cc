#include "gui_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "support/xvfb.h"

// X last: its macros clash with GoogleTest's names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tessaril::testing {

namespace {

struct GuiProcess {
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<TempDir> home;
};

GuiProcess& Gui() {
  static GuiProcess gui;
  return gui;
}

// ---- The watchdog ----
//
// Armed at the start of every test, disarmed at its end. Two stages:
//  - after kLoopLimit a GLib timeout on the default main context fires
//    inside whatever loop the UI thread is iterating (PumpUntil, gtk_main,
//    the nested loop of a modal dialog): it fails the test, answers every
//    open dialog with GTK_RESPONSE_DELETE_EVENT, quits gtk_main and makes
//    PumpUntil return at once, so the stuck loop unwinds and the test ends;
//  - after kHardLimit, when the test still runs (its UI thread is blocked
//    and iterates no loop), a thread of its own names the test and aborts
//    the process.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  static constexpr int kLoopLimitSeconds = 60;
  static constexpr int kHardLimitSeconds = 90;

  static Watchdog& Get() {
    // Never destroyed: the guard thread may still look at it at exit.
    static Watchdog* const dog = new Watchdog;
    return *dog;
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    {
      std::lock_guard lock(mutex_);
      name_ = std::string(info.test_suite_name()) + "." + info.name();
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kHardLimitSeconds);
      armed_ = true;
      if (!guard_started_) {
        guard_started_ = true;
        std::thread([this] { Guard(); }).detach();
      }
    }
    wake_.notify_all();
    expired_ = false;
    ArmLoopTimer();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    wake_.notify_all();
    if (loop_timer_ != 0) g_source_remove(loop_timer_);
    loop_timer_ = 0;
  }

  // Starts the loop stage for the running test once GTK is up (the first
  // test of a process brings GTK up after its start).
  void ArmLoopTimer() {
    if (loop_timer_ != 0 || !Gui().xvfb || gdk_display_get_default() == nullptr) return;
    loop_timer_ = g_timeout_add_seconds(kLoopLimitSeconds, OnLoopLimit, this);
  }

  bool Expired() const { return expired_; }

 private:
  static gboolean OnLoopLimit(gpointer self) {
    auto* dog = static_cast<Watchdog*>(self);
    if (!dog->expired_) {
      ADD_FAILURE() << "the main loop still runs after " << kLoopLimitSeconds
                    << " s: ending its dialogs and loops so the test can end";
      dog->expired_ = true;
    }
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
      }
    }
    g_list_free(all);
    if (gtk_main_level() > 0) gtk_main_quit();
    // Again every second while something keeps a loop running.
    dog->loop_timer_ = g_timeout_add_seconds(1, OnLoopLimit, dog);
    return G_SOURCE_REMOVE;
  }

  void Guard() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "\n%s: still running after %d s (its UI thread is blocked); aborting\n",
                     name_.c_str(), kHardLimitSeconds);
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string name_;                                   // guarded by mutex_
  std::chrono::steady_clock::time_point deadline_;    // guarded by mutex_
  bool armed_ = false;                                 // guarded by mutex_
  bool guard_started_ = false;                         // guarded by mutex_
  guint loop_timer_ = 0;                               // UI thread
  bool expired_ = false;                               // UI thread
};

// Installs the watchdog, and stops the server after the last test. GTK's
// connection stays open (closing a GTK display makes GTK warn about its
// own settings object); nothing runs the main loop after this, so nothing
// talks to the server that is gone.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(&Watchdog::Get()); }
  void TearDown() override {
    // Taken back, so the listener list does not delete it at exit.
    ::testing::UnitTest::GetInstance()->listeners().Release(&Watchdog::Get());
    if (!Gui().xvfb) return;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    Gui().xvfb.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const gui_environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void AfterInput() {
  XSync(XDisplay(), False);
  PumpFor(30);
}

}  // namespace

void EnsureGtk() {
  GuiProcess& gui = Gui();
  if (gui.xvfb) return;
  gui.xvfb = std::make_unique<XvfbServer>();
  gui.xvfb->Export();
  gui.home = std::make_unique<TempDir>();
  for (const char* dir : {"data", "cache", "config", "runtime"}) {
    std::filesystem::create_directories(*gui.home / dir);
  }
  std::filesystem::permissions(*gui.home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (*gui.home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (*gui.home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (*gui.home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (*gui.home / "runtime").c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GTK_THEME", "Adwaita", 1);
  ::unsetenv("TESSARIL_HEADLESS");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << gui.xvfb->Display() << "\n" << gui.xvfb->Log();
  Watchdog::Get().ArmLoopTimer();
}

GtkComplaints::GtkComplaints() {
  const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
  for (const char* domain : {"GLib", "GLib-GObject", "Gdk", "Gtk"}) {
    handlers_.emplace_back(domain, g_log_set_handler(domain, levels, Log, this));
  }
}

GtkComplaints::~GtkComplaints() {
  for (const auto& [domain, id] : handlers_) g_log_remove_handler(domain.c_str(), id);
}

void GtkComplaints::Log(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
  auto* c = static_cast<GtkComplaints*>(self);
  std::lock_guard lock(c->mutex_);
  if (c->count_++ == 0) c->first_ = std::string(domain != nullptr ? domain : "") + ": " + message;
}

int GtkComplaints::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::string GtkComplaints::First() const {
  std::lock_guard lock(mutex_);
  return first_;
}

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline || Watchdog::Get().Expired()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// ---- Pictures of the screen ----

Shot::Shot(int x, int y, int w, int h) {
  gdk_display_sync(gdk_display_get_default());
  pixbuf_ = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
}

Shot::~Shot() {
  if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

Shot::Shot(Shot&& o) noexcept : pixbuf_(o.pixbuf_) { o.pixbuf_ = nullptr; }

Shot& Shot::operator=(Shot&& o) noexcept {
  std::swap(pixbuf_, o.pixbuf_);
  return *this;
}

int Shot::Width() const { return pixbuf_ != nullptr ? gdk_pixbuf_get_width(pixbuf_) : 0; }
int Shot::Height() const { return pixbuf_ != nullptr ? gdk_pixbuf_get_height(pixbuf_) : 0; }

uint32_t Shot::At(int x, int y) const {
  if (pixbuf_ == nullptr || x < 0 || y < 0 || x >= Width() || y >= Height()) return 0xFFFFFFFF;
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                    x * gdk_pixbuf_get_n_channels(pixbuf_);
  return p[0] | (p[1] << 8) | (p[2] << 16);
}

int Shot::Count(uint32_t rgb, int x, int y, int w, int h) const {
  return CountIf([rgb](uint32_t c) { return c == rgb; }, x, y, w, h);
}

int Shot::CountIf(const std::function<bool(uint32_t)>& match, int x, int y, int w, int h) const {
  int n = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) n += match(At(xx, yy)) ? 1 : 0;
  }
  return n;
}

void Shot::Save(const std::string& name) const {
  if (pixbuf_ == nullptr) return;
  std::filesystem::create_directories(TESSARIL_ARTIFACT_DIR);
  const std::string path = std::string(TESSARIL_ARTIFACT_DIR) + "/" + name + ".png";
  gdk_pixbuf_save(pixbuf_, path.c_str(), "png", nullptr, nullptr);
}

Shot ShotWhen(int x, int y, int w, int h, const std::function<bool(const Shot&)>& check, int timeout_ms) {
  Shot shot;
  PumpUntil(
      [&] {
        shot = Shot(x, y, w, h);
        return check(shot);
      },
      timeout_ms);
  return shot;
}

// ---- Input ----

void PointerTo(int x, int y) {
  XTestFakeMotionEvent(XDisplay(), -1, x, y, CurrentTime);
  AfterInput();
}

void ButtonDown(int button) {
  XTestFakeButtonEvent(XDisplay(), static_cast<unsigned>(button), True, CurrentTime);
  AfterInput();
}

void ButtonUp(int button) {
  XTestFakeButtonEvent(XDisplay(), static_cast<unsigned>(button), False, CurrentTime);
  AfterInput();
}

void KeyCombo(unsigned modifier_keysym, unsigned keysym) {
  Display* d = XDisplay();
  const KeyCode mod = XKeysymToKeycode(d, modifier_keysym);
  const KeyCode key = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, mod, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, mod, False, CurrentTime);
  AfterInput();
}

void OriginOf(GtkWidget* widget, int* x, int* y) {
  *x = *y = -1;
  if (GdkWindow* w = gtk_widget_get_window(widget)) gdk_window_get_origin(w, x, y);
}

// ---- Bitmaps ----

GdkPixbuf* SolidPicture(int w, int h, uint32_t rgb) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  FillArea(p, 0, 0, w, h, rgb);
  return p;
}

void FillArea(GdkPixbuf* p, int x, int y, int w, int h, uint32_t rgb) {
  const int stride = gdk_pixbuf_get_rowstride(p);
  const int n = gdk_pixbuf_get_n_channels(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  for (int yy = std::max(0, y); yy < std::min(y + h, gdk_pixbuf_get_height(p)); ++yy) {
    for (int xx = std::max(0, x); xx < std::min(x + w, gdk_pixbuf_get_width(p)); ++xx) {
      guchar* d = px + yy * stride + xx * n;
      d[0] = rgb & 0xFF;
      d[1] = (rgb >> 8) & 0xFF;
      d[2] = (rgb >> 16) & 0xFF;
    }
  }
}

void WriteBmp(const std::string& path, GdkPixbuf* picture) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "bmp", &error, nullptr))
      << path << ": " << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(picture);
}

}  // namespace tessaril::testing
