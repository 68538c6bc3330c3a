/*
 * Builds the choices of the settings dialog: render APIs, the devices of an API and the screen
 * modes of a device, and picks the saved entry in each list. DirectX 7 devices are enumerated once
 * into table_ through system_, each record keeping the display modes its render depths allow;
 * DeviceList7 and ModeList7 read that table. DirectX 9 lists ask system_ for a new Direct3D9
 * object on every call. A DeviceEntry's index is a record index for DirectX 7 and an adapter
 * number for DirectX 9, and the mode lists take it back.
 */
#include "setup/device_lists.h"

#include <algorithm>
#include <utility>

namespace tessaril::setup {
namespace {

// Screen sizes the game can use: at least 664 lines (the smallest window it
// lays out), and for DirectX 7 at most 1440 lines and 2048 columns.
constexpr uint32_t kMinHeight = 664;
constexpr uint32_t kMaxHeight7 = 1440;
constexpr uint32_t kMaxWidth7 = 2048;

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutText(const std::string& text, size_t max) {
  // Steps back while text[cut] is a continuation byte: for "é" (C3 A9) and max 1, text[1] is A9,
  // so cut becomes 0 and the result is empty.
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string SizeLabel(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

std::string SizeBitsLabel(int width, int height, int bits) {
  return SizeLabel(width, height) + " x " + std::to_string(bits);
}

// Maps a pixel size to its render-depth flag; any other size gives 0, so such modes are never
// kept.
uint32_t DepthBit(uint32_t bits_per_pixel) {
  switch (bits_per_pixel) {
    case 32: return kRenderDepth32;
    case 24: return kRenderDepth24;
    case 16: return kRenderDepth16;
    default: return 0;
  }
}

// Smaller width first, then smaller height, then smaller bit count.
bool ModeBefore7(const DisplayMode& a, const DisplayMode& b) {
  // Used with stable_sort, so modes that compare equal keep their enumeration order.
  if (a.width != b.width) return a.width < b.width;
  if (a.height != b.height) return a.height < b.height;
  return a.bits_per_pixel < b.bits_per_pixel;
}

}  // namespace

std::vector<RenderApiEntry> BuildApiList() {
  return {{kApiDirectX7, "DirectX 7"}, {kApiDirectX9, "DirectX 9"}};
}

DeviceEntry CurrentDeviceEntry(const SavedDeviceChoice& saved) {
  DeviceEntry e;
  // A saved render system of 0 means DirectX 9; only the identity fields of the chosen API are
  // copied.
  e.api = saved.render_system == 0 ? kApiDirectX9 : saved.render_system;
  if (e.api == kApiDirectX7) {
    e.driver_guid = saved.guid_driver;
    e.device_guid = saved.guid_device;
  } else if (e.api == kApiDirectX9) {
    e.adapter_id = saved.dx9_device_id;
    e.adapter_name = saved.dx9_device_name;
  }
  return e;
}

bool SameDevice(const DeviceEntry& a, const DeviceEntry& b) {
  if (a.api != b.api) return false;
  if (a.api == kApiDirectX7) return a.driver_guid == b.driver_guid && a.device_guid == b.device_guid;
  if (a.api == kApiDirectX9) return a.adapter_id == b.adapter_id && a.adapter_name == b.adapter_name;
  return false;
}

int FindMode(const std::vector<ModeEntry>& list, int width, int height, int bits_per_pixel) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ModeEntry& m = list[i];
    if (m.width == width && m.height == height && m.bits_per_pixel == bits_per_pixel) return static_cast<int>(i);
  }
  return -1;
}

int ChooseApi(const std::vector<RenderApiEntry>& list, const DeviceEntry& saved) {
  if (list.empty()) return -1;
  // Searches from the end, so with duplicates the last match wins; when nothing matches the first
  // entry is chosen, and an empty list gives -1.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].api == saved.api) return static_cast<int>(i);
  }
  return 0;
}

int ChooseDevice(const std::vector<DeviceEntry>& list, const DeviceEntry& saved) {
  if (list.empty()) return -1;
  for (size_t i = list.size(); i-- > 0;) {
    if (SameDevice(list[i], saved)) return static_cast<int>(i);
  }
  return 0;
}

int ChooseMode(const std::vector<ModeEntry>& list, int width, int height, int bits_per_pixel) {
  if (list.empty()) return -1;
  // Falls back to 1024 x 768 at the same bit count, then to the first mode.
  int pos = FindMode(list, width, height, bits_per_pixel);
  if (pos == -1) pos = FindMode(list, 1024, 768, bits_per_pixel);
  return pos == -1 ? 0 : pos;
}

std::vector<DeviceEntry> DeviceLists::BuildDeviceList(int api) {
  if (api == kApiDirectX7) return DeviceList7();
  if (api == kApiDirectX9) return DeviceList9();
  return {};
}

std::vector<ModeEntry> DeviceLists::BuildModeList(int api, int index) {
  if (api == kApiDirectX7) return ModeList7(index);
  if (api == kApiDirectX9) return ModeList9(index);
  return {};
}

bool DeviceLists::EnumerateDevices7() {
  // Starts from an empty table, so seen and accepted count this enumeration only.
  table_ = DeviceTable7{};
  for (const Driver7Desc& driver : system_.Drivers7()) {
    std::unique_ptr<Driver7> opened = system_.OpenDriver7(driver);
    if (!opened) continue;
    std::vector<DisplayMode> modes = opened->DisplayModes();
    std::stable_sort(modes.begin(), modes.end(), ModeBefore7);
    for (const Device7Desc& device : opened->Devices()) AddDevice7(driver, device, modes);
  }
  return table_.accepted > 0;
}

void DeviceLists::AddDevice7(const Driver7Desc& driver, const Device7Desc& device,
                             const std::vector<DisplayMode>& sorted_modes) {
  // Counted before any check, so seen includes devices that were rejected.
  ++table_.seen;
  // The table's bound: a system with more devices than records keeps the
  // first ones in enumeration order.
  if (table_.accepted >= DeviceTable7::kMaxDevices7) return;
  // A null driver GUID marks the primary driver, whose records keep an empty driver GUID.
  const bool primary = driver.guid.IsNull();
  // A secondary driver repeats the software devices of the primary one;
  // only its hardware devices name something new.
  if (!primary && !device.hardware_rasterization) return;

  DeviceInfo7 record;
  record.hardware = device.hardware_rasterization;
  record.render_depths = device.render_depths;
  record.device_guid = device.guid;
  if (primary) {
    // The primary driver's devices are named after the device, a secondary driver's after the
    // driver, cut to the record's bound.
    record.description = CutText(device.name, DeviceInfo7::kMaxDescription);
  } else {
    record.driver_guid = driver.guid;
    record.description = CutText(driver.description, DeviceInfo7::kMaxDescription);
  }
  for (const DisplayMode& m : sorted_modes) {
    const uint32_t bit = DepthBit(m.bits_per_pixel);
    if (bit != 0 && (device.render_depths & bit) != 0) record.modes.push_back(m);
  }
  // A device with no usable mode takes no record.
  if (record.modes.empty()) return;
  table_.records[table_.accepted++] = std::move(record);
}

void DeviceLists::FreeDevices7() {
  // Swapping with an empty vector frees each mode list's memory; seen and accepted stay, so
  // EnsureDevices7 does not enumerate again.
  for (DeviceInfo7& record : table_.records) std::vector<DisplayMode>().swap(record.modes);
}

bool DeviceLists::EnsureDevices7() {
  // A table that has seen devices is final, even when it accepted none.
  if (table_.seen == 0) EnumerateDevices7();
  return table_.accepted > 0;
}

std::vector<DeviceEntry> DeviceLists::DeviceList7() {
  std::vector<DeviceEntry> list;
  if (!EnsureDevices7()) return list;
  for (int i = 0; i < table_.accepted; ++i) {
    const DeviceInfo7& record = table_.records[i];
    // Only hardware records are listed, so list positions differ from record indices, and e.index
    // keeps the record index for ModeList7.
    if (!record.hardware) continue;
    DeviceEntry e;
    e.api = kApiDirectX7;
    e.index = i;
    e.description = record.description;
    e.driver_guid = record.driver_guid;
    e.device_guid = record.device_guid;
    list.push_back(std::move(e));
  }
  return list;
}

std::vector<ModeEntry> DeviceLists::ModeList7(int index) {
  std::vector<ModeEntry> list;
  if (!EnsureDevices7() || index < 0 || index >= table_.accepted) return list;
  const SystemVersion version = system_.Version();
  // Tested on their own, as the program always has: a system reporting 6.2
  // passes, one reporting 10.0 does not.
  const bool only_32_bits = version.major >= 6 && version.minor >= 2;
  for (const DisplayMode& m : table_.records[index].modes) {
    if (m.height < kMinHeight || m.height > kMaxHeight7 || m.width > kMaxWidth7) continue;
    const int w = static_cast<int>(m.width);
    const int h = static_cast<int>(m.height);
    const int bits = static_cast<int>(m.bits_per_pixel);
    // Modes limited to 32 bits drop the bit count from their label; otherwise 16- and 32-bit modes
    // are both listed as width x height x bits.
    if (only_32_bits) {
      if (m.bits_per_pixel != 32) continue;
      list.push_back({w, h, bits, SizeLabel(w, h)});
    } else {
      if (m.bits_per_pixel != 16 && m.bits_per_pixel != 32) continue;
      list.push_back({w, h, bits, SizeBitsLabel(w, h, bits)});
    }
  }
  return list;
}

std::vector<DeviceEntry> DeviceLists::DeviceList9() {
  std::vector<DeviceEntry> list;
  std::unique_ptr<Direct3D9> d3d = system_.CreateDirect3D9();
  if (!d3d) return list;
  const uint32_t count = d3d->AdapterCount();
  for (uint32_t adapter = 0; adapter < count; ++adapter) {
    std::optional<AdapterIdentifier> id = d3d->Identifier(adapter);
    // Adapters without an identifier are skipped, so e.index is the adapter number and not the
    // list position.
    if (!id) continue;
    DeviceEntry e;
    e.api = kApiDirectX9;
    e.index = static_cast<int>(adapter);
    e.description = std::move(id->description);
    e.adapter_id = id->device_identifier;
    e.adapter_name = std::move(id->device_name);
    list.push_back(std::move(e));
  }
  return list;
}

std::vector<ModeEntry> DeviceLists::ModeList9(int index) {
  std::vector<ModeEntry> list;
  if (index < 0) return list;
  std::unique_ptr<Direct3D9> d3d = system_.CreateDirect3D9();
  if (!d3d) return list;
  const auto adapter = static_cast<uint32_t>(index);
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  // Only the X8R8G8B8 format is asked for, so every entry is 32 bits; heights below kMinHeight are
  // dropped, and no upper bound applies here.
  const uint32_t count = d3d->ModeCount(adapter, kFormatX8R8G8B8);
  for (uint32_t n = 0; n < count; ++n) {
    std::optional<DisplayMode> m = d3d->EnumMode(adapter, kFormatX8R8G8B8, n);
    if (m && m->height >= kMinHeight) sizes.emplace_back(m->width, m->height);
  }
  // Pairs sort by width, then height, which puts equal sizes side by side for unique.
  std::sort(sizes.begin(), sizes.end());
  // One entry per size, whatever the number of refresh rates.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (const auto& [width, height] : sizes) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    list.push_back({w, h, 32, SizeLabel(w, h)});
  }
  return list;
}

}  // namespace tessaril::setup
