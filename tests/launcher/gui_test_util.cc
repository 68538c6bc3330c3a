#include "gui_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

// Closes GTK's connection before the server goes, so nothing talks to a
// server that is gone.
class GuiEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!Gui().xvfb) return;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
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
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << gui.xvfb->Display();
}

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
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
  int n = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) n += At(xx, yy) == rgb ? 1 : 0;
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
