// An X server of its own for a GUI test: Xvfb on a display number it picks
// itself, without TCP.
//
// The constructor starts `Xvfb -displayfd FD -screen 0 WxHx24 -nolisten tcp
// -noreset` (the server chooses a free display number and writes it to FD
// once it listens), then waits until the display's socket accepts
// connections. -noreset matters: that probe is a client, and a server that
// resets when its last client leaves drops the clients connecting during
// the reset (gtk_init then finds no display). It
// throws std::runtime_error (with the server's output) when the server does
// not come up within 10 s. The destructor stops it (SIGTERM, then SIGKILL
// after 5 s). The server also ends when the thread that started it ends,
// so a crashed test leaves no server behind.
//
// A GTK test process can connect to one display only, once: start the
// server before gtk_init, Export() it, and keep it until the process ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessaril::testing {

class XvfbServer {
 public:
  explicit XvfbServer(int width = 1280, int height = 1024);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& Display() const { return display_; }
  int Number() const { return number_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Sets DISPLAY for this process and the programs it starts afterwards,
  // and unsets WAYLAND_DISPLAY.
  void Export() const;
  // What the server has written to its standard output and error so far.
  std::string Log() const;

 private:
  void Stop();

  int width_;
  int height_;
  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
  std::string log_path_;
};

}  // namespace tessaril::testing
