// The three chained lists of the System page: graphics interface, device for
// that interface, screen size for that device; and how the choice saved in
// the settings record is found again in them.
//
// DirectX 7 (api 1): the devices come from a device table filled once by
// EnumerateDevices7 (every driver's 3D devices with the driver's display
// modes sorted by width, height, bit count); the list shows the hardware
// devices, and a device's screen sizes are its modes with 664 to 1440 lines
// and at most 2048 columns: on a system reporting version 6.2 or later only
// the 32-bit ones ("W x H"), else the 16- and 32-bit ones ("W x H x B").
//
// DirectX 9 (api 2): the devices are the adapters, asked for again at every
// call; an adapter's screen sizes are its X8R8G8B8 modes with at least 664
// lines, each size once whatever its refresh rates ("W x H", 32 bits).
//
// Single-threaded: used from the user-interface thread only.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "setup/graphics_system.h"

namespace tessaril::setup {

inline constexpr int kApiDirectX7 = 1;
inline constexpr int kApiDirectX9 = 2;

struct RenderApiEntry {
  int api = 0;
  std::string label;
};

// One entry of the device list. `index` is the device's position in the
// DirectX 7 device table (api 1) or its adapter ordinal (api 2); it is what
// BuildModeList takes, not the entry's position in the list.
struct DeviceEntry {
  int api = 0;
  int index = 0;
  std::string description;
  Guid driver_guid;   // api 1; null for the primary display driver
  Guid device_guid;   // api 1
  Guid adapter_id;    // api 2: the adapter's device identifier
  std::string adapter_name; // api 2: the adapter's display device name
};

struct ModeEntry {
  int width = 0;
  int height = 0;
  int bits_per_pixel = 0;
  std::string label;
};

// The fields of the settings record that name the saved device choice.
struct SavedDeviceChoice {
  int render_system = 0;         // RENDERSYSTEM
  Guid guid_driver;        // GUIDDRIVER
  Guid guid_device;        // GUIDDEVICE
  Guid dx9_device_id;      // DX9DEVICEID
  std::string dx9_device_name;   // DX9DEVICENAME
};

// One record of the DirectX 7 device table.
struct DeviceInfo7 {
  static constexpr size_t kMaxDescription = 38;

  std::string description;  // at most kMaxDescription bytes
  Guid device_guid;
  bool hardware = false;
  uint32_t render_depths = 0;  // kRenderDepth* bits
  Guid driver_guid;      // null for the primary display driver
  std::vector<DisplayMode> modes;  // sorted; only depths the device renders to
};

// The DirectX 7 device table: room for kMaxDevices7 records. `seen` counts
// every 3D device the enumeration met, `accepted` the records filled (the
// first `accepted` records). Devices met while the table is full are counted
// as seen and left out.
struct DeviceTable7 {
  static constexpr int kMaxDevices7 = 20;

  std::array<DeviceInfo7, kMaxDevices7> records;
  int seen = 0;
  int accepted = 0;
};

// Always (1, "DirectX 7") and (2, "DirectX 9"), in this order.
std::vector<RenderApiEntry> BuildApiList();

// The saved choice: api is `render_system`, or 2 when it is 0; api 1 takes
// the driver and device GUIDs, api 2 the adapter identifier and name.
DeviceEntry CurrentDeviceEntry(const SavedDeviceChoice& saved);

// Api 1: same driver GUID and device GUID. Api 2: same adapter identifier
// and byte-for-byte the same adapter name. False when the apis differ or for
// any other api.
bool SameDevice(const DeviceEntry& a, const DeviceEntry& b);

// Position of the first entry with this width, height and bit count, or -1.
int FindMode(const std::vector<ModeEntry>& list, int width, int height, int bits_per_pixel);

// Which entry a freshly filled list selects. Each returns the first entry (0)
// when nothing matches, and -1 only for an empty list (nothing to select).
//
// Interface list: the last entry whose api is the saved one's.
int ChooseApi(const std::vector<RenderApiEntry>& list, const DeviceEntry& saved);
// Device list: the last entry that is SameDevice as the saved one.
int ChooseDevice(const std::vector<DeviceEntry>& list, const DeviceEntry& saved);
// Screen-size list: the saved size; else 1024 x 768 at the saved bit count.
int ChooseMode(const std::vector<ModeEntry>& list, int width, int height, int bits_per_pixel);

// The lists over one GraphicsSystem, with the DirectX 7 device table. The
// program keeps one instance for the whole process (the table is filled once
// per process); `system` must outlive it.
class DeviceLists {
 public:
  explicit DeviceLists(GraphicsSystem& system) : system_(system) {}
  DeviceLists(const DeviceLists&) = delete;
  DeviceLists& operator=(const DeviceLists&) = delete;

  // Empty for any api but 1 and 2. For api 1 the table is filled first while
  // it has seen no device yet.
  std::vector<DeviceEntry> BuildDeviceList(int api);
  // Screen sizes of the device with DeviceEntry index `index`; empty for any
  // api but 1 and 2 and for an index that names no device.
  std::vector<ModeEntry> BuildModeList(int api, int index);

  // Fills the table from scratch. True when at least one device was accepted.
  bool EnumerateDevices7();
  // Releases every record's modes (at exit); the counts stay.
  void FreeDevices7();

  const DeviceTable7& table7() const { return table_; }

 private:
  bool EnsureDevices7();
  void AddDevice7(const Driver7Desc& driver, const Device7Desc& device,
                  const std::vector<DisplayMode>& sorted_modes);
  std::vector<DeviceEntry> DeviceList7();
  std::vector<DeviceEntry> DeviceList9();
  std::vector<ModeEntry> ModeList7(int index);
  std::vector<ModeEntry> ModeList9(int index);

  GraphicsSystem& system_;
  DeviceTable7 table_;
};

}  // namespace tessaril::setup
