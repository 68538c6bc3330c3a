// A GraphicsSystem filled from a table, for tests.
//
// The table lists what the system reports: its version, the DirectX 7
// drivers (with their modes and 3D devices, or a failure to open) and the
// DirectX 9 adapters (with an identifier or a failure to read it, and modes
// per format, each of which may fail to enumerate). The object counts the
// questions it is asked and the objects it hands out that are still alive,
// so tests can tell when the system was asked again and that nothing leaks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup/graphics_system.h"

namespace tessaril::setup::testing {

struct FakeDriver7 {
  Driver7Desc desc;        // null GUID: the primary display driver
  bool open_fails = false; // the driver or its 3D interface cannot be created
  std::vector<DisplayMode> modes;
  std::vector<Device7Desc> devices;
};

struct FakeMode9 {
  DisplayMode mode;
  uint32_t format = kFormatX8R8G8B8;
  bool enum_fails = false;  // EnumMode of this mode fails
};

struct FakeAdapter9 {
  std::optional<AdapterIdentifier> identifier;  // nullopt: cannot be read
  std::vector<FakeMode9> modes;
};

struct FakeGraphicsTable {
  SystemVersion version{6, 2};
  std::vector<FakeDriver7> drivers;
  bool direct3d9_available = true;
  std::vector<FakeAdapter9> adapters;
};

class FakeGraphicsSystem : public GraphicsSystem {
 public:
  explicit FakeGraphicsSystem(FakeGraphicsTable table) : table_(std::move(table)) {}

  // The table may be changed between calls (hardware plugged in).
  FakeGraphicsTable& table() { return table_; }

  int driver_enumerations() const { return driver_enumerations_; }
  int direct3d9_creations() const { return direct3d9_creations_; }
  // Driver7 and Direct3D9 objects handed out and not yet destroyed.
  int live_objects() const { return live_objects_; }

  SystemVersion Version() override { return table_.version; }
  std::vector<Driver7Desc> Drivers7() override;
  std::unique_ptr<Driver7> OpenDriver7(const Driver7Desc& driver) override;
  std::unique_ptr<Direct3D9> CreateDirect3D9() override;

 private:
  FakeGraphicsTable table_;
  int driver_enumerations_ = 0;
  int direct3d9_creations_ = 0;
  int live_objects_ = 0;
};

// Shorthands for filling tables.
Guid TestGuid(uint32_t n);
Device7Desc HardwareDevice(std::string name, Guid guid,
                           uint32_t depths = kRenderDepth16 | kRenderDepth24 | kRenderDepth32);
Device7Desc SoftwareDevice(std::string name, Guid guid,
                           uint32_t depths = kRenderDepth16 | kRenderDepth24 | kRenderDepth32);
// Each (width, height) in each of `bits`.
std::vector<DisplayMode> Modes(const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                               const std::vector<uint32_t>& bits);

}  // namespace tessaril::setup::testing
