// Helpers for the launcher's window tests: one Xvfb and GTK per process,
// running the main loop until something happened, pictures of the screen,
// synthetic input (XTest) and skin bitmaps made on the fly.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaril::testing {

// Starts this process's Xvfb, points DISPLAY and the XDG folders (data,
// cache, config, runtime) at it and at a folder of the process, and runs
// gtk_init; once per process. Later calls do nothing.
//
// A watchdog guards every test of a process that uses these helpers: a
// main loop still running 60 s after the test started (a modal dialog
// nobody answers, a gtk_main nobody quits, a PumpUntil with a long
// timeout) fails the test, answers the open dialogs, quits gtk_main and
// makes PumpUntil return, so the test ends instead of hanging; a test
// still running 90 s after its start (its UI thread is blocked and runs no
// loop) aborts the process with the test's name.
void EnsureGtk();

// Counts the warnings and criticals that GLib, GObject, GDK and GTK log
// while it exists, from any thread (a misused or dead object shows up
// there, not as a crash).
class GtkComplaints {
 public:
  GtkComplaints();
  ~GtkComplaints();
  GtkComplaints(const GtkComplaints&) = delete;
  GtkComplaints& operator=(const GtkComplaints&) = delete;
  int Count() const;
  // The first message logged.
  std::string First() const;

 private:
  static void Log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self);
  std::vector<std::pair<std::string, guint>> handlers_;
  mutable std::mutex mutex_;
  int count_ = 0;      // guarded by mutex_
  std::string first_;  // guarded by mutex_
};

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
  // Pixels in that rectangle whose colour `match` accepts (for smoothed
  // text, whose edges blend with what lies under it).
  int CountIf(const std::function<bool(uint32_t)>& match, int x, int y, int w, int h) const;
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
