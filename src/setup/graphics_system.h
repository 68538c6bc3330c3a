// What the settings tool asks the system about its graphics hardware.
//
// The device and screen-size lists (device_lists.h) are built from two views
// of the same hardware, named after the interfaces the game client renders
// through:
//
// - the DirectX 7 view: display drivers, each with its display modes and its
//   3D devices (a device says whether it rasterizes in hardware and to which
//   bit depths it renders);
// - the DirectX 9 view: adapters by ordinal, each with an identifier and its
//   display modes per pixel format.
//
// `GraphicsSystem` is the seam: XrandrGraphicsSystem (xrandr_graphics.h) asks
// the X server, tests fill a table-driven substitute. Every value here is a
// plain copy; nothing refers back into the system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/guid.h"

namespace tessaril::setup {

// One display mode. `bits_per_pixel` is the RGB bit count of the surface;
// `refresh_rate` is in Hz, 0 when the system does not know it.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t refresh_rate = 0;

  bool operator==(const DisplayMode&) const = default;
};

// The version the operating system reports to the program. The mode list
// rules depend on it.
struct SystemVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// Render bit depths of a DirectX 7 style device (a bit set).
inline constexpr uint32_t kRenderDepth32 = 0x100;
inline constexpr uint32_t kRenderDepth24 = 0x200;
inline constexpr uint32_t kRenderDepth16 = 0x400;

// A display driver of the DirectX 7 view. The primary display driver comes
// first and has a null GUID; every other driver has its own GUID.
struct Driver7Desc {
  Guid guid;
  std::string description;
};

// A 3D device of a DirectX 7 driver. Devices of different drivers may share
// a GUID (the GUID names the kind of device); only the driver GUID and the
// device GUID together name one device.
struct Device7Desc {
  std::string name;
  Guid guid;
  bool hardware_rasterization = false;
  uint32_t render_depths = 0;  // kRenderDepth* bits
};

// An open DirectX 7 driver (its DirectDraw object with the Direct3D
// interface). Released when destroyed.
class Driver7 {
 public:
  virtual ~Driver7() = default;
  // Every display mode of the driver, in the system's order. Refresh rates
  // are not told apart: each size and bit count appears once.
  virtual std::vector<DisplayMode> DisplayModes() = 0;
  virtual std::vector<Device7Desc> Devices() = 0;
};

// Pixel format codes of the DirectX 9 view; the lists ask only for
// X8R8G8B8.
inline constexpr uint32_t kFormatX8R8G8B8 = 22;
inline constexpr uint32_t kFormatR5G6B5 = 23;

// What an adapter tells about itself.
struct AdapterIdentifier {
  std::string description;
  // Names the driver and chip; two adapters of one card share it.
  Guid device_identifier;
  // The display device name, unique per adapter.
  std::string device_name;
};

// An open DirectX 9 object. Released when destroyed. Adapter ordinals run
// from 0 (the primary display) to AdapterCount() - 1.
class Direct3D9 {
 public:
  virtual ~Direct3D9() = default;
  virtual uint32_t AdapterCount() = 0;
  // nullopt when the identifier cannot be read.
  virtual std::optional<AdapterIdentifier> Identifier(uint32_t adapter) = 0;
  // Number of modes of `adapter` in `format` (0 for an unknown adapter).
  virtual uint32_t ModeCount(uint32_t adapter, uint32_t format) = 0;
  // Mode number `mode` (below ModeCount) of `adapter` in `format`; each
  // refresh rate is a mode of its own. nullopt when the mode cannot be read.
  virtual std::optional<DisplayMode> EnumMode(uint32_t adapter, uint32_t format, uint32_t mode) = 0;
};

// The system. Every call asks it again; nothing is cached here.
// Single-threaded: called from the user-interface thread.
class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
  virtual SystemVersion Version() = 0;
  // Every display and non-display driver, the primary display driver first.
  virtual std::vector<Driver7Desc> Drivers7() = 0;
  // Opens a driver from Drivers7(); nullptr when the driver or its 3D
  // interface cannot be created.
  virtual std::unique_ptr<Driver7> OpenDriver7(const Driver7Desc& driver) = 0;
  // nullptr when the DirectX 9 view is unavailable.
  virtual std::unique_ptr<Direct3D9> CreateDirect3D9() = 0;
};

}  // namespace tessaril::setup
