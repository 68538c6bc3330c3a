// Helpers for the launcher's window tests: one Xvfb and GTK per process,
// running the main loop until something happened, pictures of the screen,
// synthetic input (XTest) and skin bitmaps made on the fly.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tessaril::testing {

// Starts this process's Xvfb, points DISPLAY and the XDG folders (data,
// cache, config, runtime) at it and at a folder of the process, and runs
// gtk_init; once per process. Later calls do nothing.
void EnsureGtk();

// Runs the main loop until `done` holds or `timeout_ms` passed; the last
// value of `done`.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000);
// Runs the main loop for `ms`.
void PumpFor(int ms);

// A picture of a screen area (the root window: what the user sees).
class Shot {
 public:
  Shot() = default;
  Shot(int x, int y, int w, int h);
  ~Shot();
  Shot(Shot&& o) noexcept;
  Shot& operator=(Shot&& o) noexcept;
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  // 0x00BBGGRR at (x, y) relative to the area; 0xFFFFFFFF outside.
  uint32_t At(int x, int y) const;
  int Width() const;
  int Height() const;
  // Pixels of colour `rgb` in the area's rectangle (x, y, w, h).
  int Count(uint32_t rgb, int x, int y, int w, int h) const;
  // Saves a PNG named `name` under the build tree's test-artifacts folder.
  void Save(const std::string& name) const;

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

// Takes pictures until `check` accepts one or `timeout_ms` passed; returns
// the last picture.
Shot ShotWhen(int x, int y, int w, int h, const std::function<bool(const Shot&)>& check, int timeout_ms = 5000);

// Synthetic input through XTest, in screen coordinates; each call waits
// until the server has the event and runs the main loop a little.
void PointerTo(int x, int y);
void ButtonDown(int button = 1);
void ButtonUp(int button = 1);
void KeyCombo(unsigned modifier_keysym, unsigned keysym);

// Screen position of a realized widget's window.
void OriginOf(GtkWidget* widget, int* x, int* y);

// Solid picture without alpha, colour 0x00BBGGRR.
GdkPixbuf* SolidPicture(int w, int h, uint32_t rgb);
void FillArea(GdkPixbuf* p, int x, int y, int w, int h, uint32_t rgb);
// Writes a 24-bit BMP file (folders are made); the picture is unreferenced.
void WriteBmp(const std::string& path, GdkPixbuf* picture);

}  // namespace tessaril::testing
