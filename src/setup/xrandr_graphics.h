// GraphicsSystem over the X server's RandR extension.
//
// Every connected output is one display driver with one hardware 3D device
// (DirectX 7 view) and one adapter (DirectX 9 view). The primary output (the
// RandR primary, else the first connected one) comes first: it is the
// primary display driver (null GUID) and adapter 0. The other outputs follow
// in the server's order.
//
// - Names: driver description, device name, adapter description and adapter
//   name are the output's name ("HDMI-1").
// - GUIDs are derived from names, so a saved choice is found again in the
//   next run: a secondary driver's GUID from its output name; the device GUID
//   is the same for every driver (it names the kind of device); the adapter
//   identifier is the same for every output of the server (one "card").
// - Modes: the output's RandR modes; refresh rate from the dot clock and the
//   total size (0 when the server does not give them, as Xvfb does). Bits
//   per pixel from the root depth: 24 and 32 give 32, 15 and 16 give 16.
//   The DirectX 7 view lists each size once; the DirectX 9 view lists every
//   refresh rate and has X8R8G8B8 modes only on a 32-bit screen.
// - Version: 6.2, so the DirectX 7 lists offer 32-bit modes only.
//
// Every question reads the outputs again over one connection that the object
// opens at its first question and keeps until it is destroyed (a failed
// open is tried again at the next question). Without a display (or without
// RandR 1.2) there are no drivers and no DirectX 9 object. As with any Xlib
// client, losing the server ends the process (Xlib's I/O error handler).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/graphics_system.h"

namespace tessaril::setup {

// What the server said, before it is mapped to the two views.
struct XrandrMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t dot_clock = 0;  // Hz
  uint32_t h_total = 0;
  uint32_t v_total = 0;
  uint64_t flags = 0;  // RR_Interlace, RR_DoubleScan, ...
};

struct XrandrOutput {
  std::string name;
  bool connected = false;
  bool primary = false;
  std::vector<XrandrMode> modes;  // the output's modes, in the server's order
};

struct XrandrScreen {
  std::string vendor;  // the server's vendor text
  int depth = 0;       // depth of the root window
  std::vector<XrandrOutput> outputs;
};

// Reads the outputs of the default screen of `display_name` ("" for
// $DISPLAY) over a connection of its own. nullopt when the display cannot be
// opened or lacks RandR 1.2.
std::optional<XrandrScreen> ReadXrandrScreen(const std::string& display_name);

// The mode's vertical refresh rate, rounded to whole Hz; 0 when unknown.
uint32_t XrandrRefreshRate(const XrandrMode& mode);

// A GUID derived from `name` (the same name gives the same GUID).
Guid NameGuid(const std::string& name);

class XrandrGraphicsSystem : public GraphicsSystem {
 public:
  using Reader = std::function<std::optional<XrandrScreen>()>;

  // Asks the server `display_name` ("" for $DISPLAY, read at the first
  // question).
  explicit XrandrGraphicsSystem(std::string display_name = {});
  // Takes the screens from `reader` (one call per question), so the mapping
  // can be tried without a server.
  explicit XrandrGraphicsSystem(Reader reader);

  SystemVersion Version() override;
  std::vector<Driver7Desc> Drivers7() override;
  std::unique_ptr<Driver7> OpenDriver7(const Driver7Desc& driver) override;
  std::unique_ptr<Direct3D9> CreateDirect3D9() override;

 private:
  Reader reader_;
};

}  // namespace tessaril::setup
