/*
 * Serves a FakeGraphicsTable through the graphics-system interface the device lists use. Drivers7
 * returns each driver's description and counts enumerations. OpenDriver7 finds a driver by GUID
 * and returns an object serving that driver's modes and devices. CreateDirect3D9 counts creations
 * and returns an object over a copy of the adapters. Both object kinds add one to the system's
 * shared live counter when built and take one off when destroyed, so a test reading zero knows
 * every object handed out was released; the system must outlive them because they hold a reference
 * to that counter.
 */
#include "fake_graphics_system.h"

#include <utility>

namespace tessaril::setup::testing {
namespace {

class FakeDriver7Object : public Driver7 {
 public:
  FakeDriver7Object(const FakeDriver7& driver, int& live) : driver_(driver), live_(live) { ++live_; }
  ~FakeDriver7Object() override { --live_; }
  std::vector<DisplayMode> DisplayModes() override { return driver_.modes; }
  std::vector<Device7Desc> Devices() override { return driver_.devices; }

 private:
  // Held by value, so later edits to the system's table do not change a driver object that is
  // already open.
  FakeDriver7 driver_;
  int& live_;
};

class FakeDirect3D9Object : public Direct3D9 {
 public:
  FakeDirect3D9Object(std::vector<FakeAdapter9> adapters, int& live) : adapters_(std::move(adapters)), live_(live) {
    ++live_;
  }
  ~FakeDirect3D9Object() override { --live_; }

  uint32_t AdapterCount() override { return static_cast<uint32_t>(adapters_.size()); }

  // Ordinals at or past the adapter count give no identifier, the same answer as an adapter whose
  // identifier cannot be read.
  std::optional<AdapterIdentifier> Identifier(uint32_t adapter) override {
    if (adapter >= adapters_.size()) return std::nullopt;
    return adapters_[adapter].identifier;
  }

  uint32_t ModeCount(uint32_t adapter, uint32_t format) override {
    if (adapter >= adapters_.size()) return 0;
    uint32_t n = 0;
    // A bool adds as 0 or 1, so this counts only the modes stored in the asked format.
    for (const FakeMode9& m : adapters_[adapter].modes) n += m.format == format;
    return n;
  }

  std::optional<DisplayMode> EnumMode(uint32_t adapter, uint32_t format, uint32_t mode) override {
    if (adapter >= adapters_.size()) return std::nullopt;
    uint32_t n = 0;
    for (const FakeMode9& m : adapters_[adapter].modes) {
      if (m.format != format) continue;
      // The mode index counts only modes of the asked format: with an R5G6B5 mode stored first,
      // X8R8G8B8 index 0 is the second stored mode. A mode flagged enum_fails gives no mode at its
      // own index rather than skipping to the next one.
      if (n++ == mode) return m.enum_fails ? std::nullopt : std::optional<DisplayMode>(m.mode);
    }
    return std::nullopt;
  }

 private:
  std::vector<FakeAdapter9> adapters_;
  int& live_;
};

}  // namespace

std::vector<Driver7Desc> FakeGraphicsSystem::Drivers7() {
  ++driver_enumerations_;
  std::vector<Driver7Desc> list;
  for (const FakeDriver7& d : table_.drivers) list.push_back(d.desc);
  return list;
}

std::unique_ptr<Driver7> FakeGraphicsSystem::OpenDriver7(const Driver7Desc& driver) {
  for (const FakeDriver7& d : table_.drivers) {
    if (d.desc.guid == driver.guid) {
      // The first driver with a matching GUID decides, and an unknown GUID also yields no object.
      if (d.open_fails) return nullptr;
      return std::make_unique<FakeDriver7Object>(d, live_objects_);
    }
  }
  return nullptr;
}

std::unique_ptr<Direct3D9> FakeGraphicsSystem::CreateDirect3D9() {
  ++direct3d9_creations_;
  if (!table_.direct3d9_available) return nullptr;
  return std::make_unique<FakeDirect3D9Object>(table_.adapters, live_objects_);
}

Guid TestGuid(uint32_t n) {
  Guid g;
  // Only data1 and the last byte depend on n, and data1 holds all of n, so two different n always
  // give different GUIDs.
  g.data1 = n;
  g.data2 = 0x1234;
  g.data3 = 0x5678;
  g.data4 = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, static_cast<uint8_t>(n)};
  return g;
}

Device7Desc HardwareDevice(std::string name, Guid guid, uint32_t depths) {
  return {std::move(name), guid, true, depths};
}

Device7Desc SoftwareDevice(std::string name, Guid guid, uint32_t depths) {
  return {std::move(name), guid, false, depths};
}

std::vector<DisplayMode> Modes(const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                               const std::vector<uint32_t>& bits) {
  // Sizes form the outer loop and bit counts the inner one, with refresh rate 0: {{1024, 768}}
  // with {16, 32} gives 1024 x 768 x 16 then 1024 x 768 x 32.
  std::vector<DisplayMode> modes;
  for (const auto& [w, h] : sizes) {
    for (uint32_t b : bits) modes.push_back({w, h, b, 0});
  }
  return modes;
}

}  // namespace tessaril::setup::testing
