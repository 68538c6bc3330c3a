// The XRandR graphics system: how outputs and modes become drivers, devices
// and adapters (over made-up screens), and the real thing under Xvfb.
#include "setup/xrandr_graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "setup/device_lists.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in
// the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/randr.h>

namespace tessaril::setup {
namespace {

// Tests check XrandrGraphicsSystem and DeviceLists against XRandR screens in two ways: screens
// built in memory, and real Xvfb servers. The in-memory tests hand a fixed XrandrScreen to the
// system through a callback that returns a copy of it. They then check the drivers, devices,
// adapters and mode lists derived from that screen. The Xvfb tests start a server and hold one
// client connection to it through HeldXvfb for the whole test. The system then opens its own
// connections by display name or from DISPLAY. Labels reduces a mode list to its labels so that
// whole lists compare as strings.
std::vector<std::string> Labels(const std::vector<ModeEntry>& list) {
  std::vector<std::string> labels;
  for (const ModeEntry& m : list) labels.push_back(m.label);
  return labels;
}

// A mode with standard timings: `hz` from a dot clock over a 1.1 x 1.05
// total size.
XrandrMode Timed(uint32_t w, uint32_t h, uint32_t hz) {
  // Integer division truncates, so for 1366 x 768 the totals are 1502 x 806. The dot clock is
  // built from these truncated totals, so dividing it back gives exactly `hz`. For 1920 x 1080 at
  // 60: 2112 x 1134 x 60 = 143700480, and 143700480 / (2112 x 1134) = 60.
  const uint32_t h_total = w * 11 / 10, v_total = h * 105 / 100;
  // The first factor is widened to 64 bits before multiplying, so the clock cannot wrap in 32
  // bits. The last field holds the mode flags, which are 0 here: neither interlaced nor double
  // scan.
  return {w, h, uint64_t{h_total} * v_total * hz, h_total, v_total, 0};
}

XrandrOutput Output(std::string name, bool connected, bool primary, std::vector<XrandrMode> modes) {
  return {std::move(name), connected, primary, std::move(modes)};
}

// Two monitors and an unplugged connector; the second monitor is primary.
XrandrScreen TwoMonitors(int depth = 24) {
  XrandrScreen s;
  s.vendor = "The X.Org Foundation";
  s.depth = depth;
  s.outputs.push_back(Output("DP-1", true, false,
                             {Timed(2560, 1440, 144), Timed(2560, 1440, 60), Timed(1920, 1080, 60), Timed(800, 600, 60)}));
  s.outputs.push_back(Output("HDMI-1", false, false, {Timed(1024, 768, 60)}));
  s.outputs.push_back(Output("HDMI-2", true, true,
                             {Timed(1920, 1080, 60), Timed(1920, 1080, 50), Timed(1280, 720, 60), Timed(1366, 768, 75),
                              Timed(1366, 768, 60)}));
  return s;
}

XrandrGraphicsSystem FromScreen(std::optional<XrandrScreen> screen) {
  // The lambda holds its own copy of `screen` and returns it each time the system calls it. A
  // nullopt screen stands for a failed read.
  return XrandrGraphicsSystem([screen] { return screen; });
}

TEST(XrandrRefreshRate, FromDotClockAndTotals) {
  struct Case {
    const char* name;
    XrandrMode mode;
    uint32_t hz;
  };
  for (const Case& c : {
           // Worked cases: 148500000 / (2200 x 1125) = 60 exactly, and 148351648 gives about
           // 59.94, which rounds to 60. The interlaced case gives 30 frames, counted as 60 fields.
           // Double scan turns about 59.94 into 30. A zero clock or zero total yields 0 rather
           // than a division.
           Case{"1080p60 (CEA)", {1920, 1080, 148500000, 2200, 1125, 0}, 60},
           Case{"59.94 rounds to 60", {1920, 1080, 148351648, 2200, 1125, 0}, 60},
           Case{"1024x768 at 75 (VESA 78.75 MHz)", {1024, 768, 78750000, 1312, 800, 0}, 75},
           Case{"interlaced: fields per second", {1920, 1080, 74250000, 2200, 1125, RR_Interlace}, 60},
           Case{"double scan halves the rate", {320, 240, 25175000, 800, 525, RR_DoubleScan}, 30},
           Case{"no timings (Xvfb)", {1280, 1024, 0, 0, 0, 0}, 0},
           Case{"no vertical total", {1280, 1024, 108000000, 1688, 0, 0}, 0},
       }) {
    EXPECT_EQ(XrandrRefreshRate(c.mode), c.hz) << c.name;
  }
}

TEST(XrandrMapping, PrimaryOutputFirstThenTheOthersDisconnectedLeftOut) {
  XrandrGraphicsSystem system = FromScreen(TwoMonitors());
  std::vector<Driver7Desc> drivers = system.Drivers7();
  ASSERT_EQ(drivers.size(), 2u);
  // The leading driver has a null GUID and every other driver has a non-null one. This order is
  // the primary, then the remaining connected outputs; the disconnected HDMI-1 gets no driver.
  EXPECT_TRUE(drivers[0].guid.IsNull());
  EXPECT_EQ(drivers[0].description, "HDMI-2");
  EXPECT_FALSE(drivers[1].guid.IsNull());
  EXPECT_EQ(drivers[1].description, "DP-1");

  std::unique_ptr<Direct3D9> d3d = system.CreateDirect3D9();
  ASSERT_NE(d3d, nullptr);
  ASSERT_EQ(d3d->AdapterCount(), 2u);
  EXPECT_EQ(d3d->Identifier(0)->device_name, "HDMI-2");
  EXPECT_EQ(d3d->Identifier(1)->device_name, "DP-1");
  EXPECT_EQ(d3d->Identifier(1)->description, "DP-1");
  // One server, one "card": the adapters share the identifier.
  EXPECT_EQ(d3d->Identifier(0)->device_identifier, d3d->Identifier(1)->device_identifier);
  EXPECT_FALSE(d3d->Identifier(0)->device_identifier.IsNull());
  // Index 2 is past the two adapters, so Identifier reports no value.
  EXPECT_FALSE(d3d->Identifier(2).has_value());
  EXPECT_EQ(system.Version().major, 6u);
  EXPECT_EQ(system.Version().minor, 2u);
}

TEST(XrandrMapping, WithoutPrimaryTheFirstConnectedOutputLeads) {
  XrandrScreen s = TwoMonitors();
  s.outputs[2].primary = false;
  XrandrGraphicsSystem system = FromScreen(s);
  std::vector<Driver7Desc> drivers = system.Drivers7();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].description, "DP-1");
  EXPECT_TRUE(drivers[0].guid.IsNull());
  EXPECT_EQ(system.CreateDirect3D9()->Identifier(0)->device_name, "DP-1");
}

TEST(XrandrMapping, DirectX7DriverHasOneHardwareDeviceAndEachSizeOnce) {
  XrandrGraphicsSystem system = FromScreen(TwoMonitors());
  std::vector<Driver7Desc> drivers = system.Drivers7();
  std::unique_ptr<Driver7> primary = system.OpenDriver7(drivers[0]);
  ASSERT_NE(primary, nullptr);
  // Each size appears once, with refresh 0 and 32 bits for a 24-bit screen. The order is each
  // size's first appearance in HDMI-2's list, so 1920 x 1080 at 60 and 50 collapse into one entry,
  // as do 1366 x 768 at 75 and 60.
  EXPECT_EQ(primary->DisplayModes(), std::vector<DisplayMode>({{1920, 1080, 32, 0}, {1280, 720, 32, 0},
                                                               {1366, 768, 32, 0}}));
  std::vector<Device7Desc> devices = primary->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].hardware_rasterization);
  EXPECT_EQ(devices[0].name, "HDMI-2");
  EXPECT_NE(devices[0].render_depths & kRenderDepth32, 0u);

  std::unique_ptr<Driver7> second = system.OpenDriver7(drivers[1]);
  ASSERT_NE(second, nullptr);
  // DP-1 has three distinct sizes: 2560 x 1440, 1920 x 1080 and 800 x 600.
  EXPECT_EQ(second->DisplayModes().size(), 3u);
  // The device GUID names the kind of device: the same on both drivers.
  EXPECT_EQ(second->Devices()[0].guid, devices[0].guid);

  // A driver GUID that matches no output opens nothing.
  EXPECT_EQ(system.OpenDriver7({NameGuid("nothing"), "gone"}), nullptr);
}

TEST(XrandrMapping, ListsOverTwoMonitors) {
  XrandrGraphicsSystem system = FromScreen(TwoMonitors());
  DeviceLists lists(system);

  std::vector<DeviceEntry> dx7 = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(dx7.size(), 2u);
  EXPECT_EQ(dx7[0].description, "HDMI-2");
  EXPECT_EQ(dx7[1].description, "DP-1");
  // Unlike DisplayModes, the mode list is ordered by size, ascending.
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX7, dx7[0].index)),
            std::vector<std::string>({"1280 x 720", "1366 x 768", "1920 x 1080"}));
  // 2560 x 1440 is too wide for DirectX 7, 800 x 600 too low for both.
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX7, dx7[1].index)), std::vector<std::string>({"1920 x 1080"}));

  std::vector<DeviceEntry> dx9 = lists.BuildDeviceList(kApiDirectX9);
  ASSERT_EQ(dx9.size(), 2u);
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX9, dx9[0].index)),
            std::vector<std::string>({"1280 x 720", "1366 x 768", "1920 x 1080"}));
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX9, dx9[1].index)),
            std::vector<std::string>({"1920 x 1080", "2560 x 1440"}));
}

TEST(XrandrMapping, DirectX9ModesCarryRefreshRatesInX8R8G8B8Only) {
  XrandrGraphicsSystem system = FromScreen(TwoMonitors());
  std::unique_ptr<Direct3D9> d3d = system.CreateDirect3D9();
  // Adapter 1 is DP-1, and its four modes keep their separate rates rather than collapsing by
  // size. Index 2 is past the adapters and reports no modes, as does the R5G6B5 format on a 24-bit
  // screen.
  ASSERT_EQ(d3d->ModeCount(1, kFormatX8R8G8B8), 4u);
  EXPECT_EQ(d3d->ModeCount(1, kFormatR5G6B5), 0u);
  EXPECT_EQ(d3d->ModeCount(2, kFormatX8R8G8B8), 0u);
  EXPECT_EQ(*d3d->EnumMode(1, kFormatX8R8G8B8, 0), (DisplayMode{2560, 1440, 32, 144}));
  EXPECT_EQ(*d3d->EnumMode(1, kFormatX8R8G8B8, 1), (DisplayMode{2560, 1440, 32, 60}));
  EXPECT_FALSE(d3d->EnumMode(1, kFormatX8R8G8B8, 4).has_value());
}

TEST(XrandrMapping, SixteenBitScreen) {
  XrandrGraphicsSystem system = FromScreen(TwoMonitors(16));
  std::unique_ptr<Driver7> primary = system.OpenDriver7(system.Drivers7()[0]);
  EXPECT_EQ(primary->DisplayModes()[0].bits_per_pixel, 16u);
  std::unique_ptr<Direct3D9> d3d = system.CreateDirect3D9();
  EXPECT_EQ(d3d->ModeCount(0, kFormatX8R8G8B8), 0u);
  // On a 16-bit screen the five HDMI-2 modes appear only in R5G6B5.
  EXPECT_EQ(d3d->ModeCount(0, kFormatR5G6B5), 5u);
  // At version 6.2 the DirectX 7 lists take 32-bit modes only.
  DeviceLists lists(system);
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX7).size(), 2u);
  // Both drivers are still listed, yet both mode lists for the leading device come out empty.
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 0).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, 0).empty());
}

TEST(XrandrMapping, SavedChoicesSurviveAnotherOutputOrder) {
  // The same monitors, enumerated in another order: the saved DirectX 7 and
  // DirectX 9 choices of the secondary monitor still find it.
  XrandrGraphicsSystem before = FromScreen(TwoMonitors());
  DeviceLists lists_before(before);
  const DeviceEntry dx7 = lists_before.BuildDeviceList(kApiDirectX7)[1];
  const DeviceEntry dx9 = lists_before.BuildDeviceList(kApiDirectX9)[1];
  ASSERT_EQ(dx7.description, "DP-1");

  XrandrScreen reordered = TwoMonitors();
  // After the swap and the insert, the order is DP-2, HDMI-2, HDMI-1, DP-1. HDMI-2 is still
  // primary and leads, while DP-1 moves from second to last.
  std::swap(reordered.outputs[0], reordered.outputs[2]);
  reordered.outputs.insert(reordered.outputs.begin(), Output("DP-2", true, false, {Timed(1920, 1080, 60)}));
  XrandrGraphicsSystem after = FromScreen(reordered);
  DeviceLists lists_after(after);

  const std::vector<DeviceEntry> list7 = lists_after.BuildDeviceList(kApiDirectX7);
  // The DirectX 7 choice is found again by its driver and device GUIDs, not by position. The
  // driver GUID comes from the output name, so it is unchanged.
  const int pos7 = ChooseDevice(list7, CurrentDeviceEntry({1, dx7.driver_guid, dx7.device_guid, {}, ""}));
  EXPECT_EQ(list7[pos7].description, "DP-1");
  const std::vector<DeviceEntry> list9 = lists_after.BuildDeviceList(kApiDirectX9);
  // The DirectX 9 choice is matched by adapter id and adapter name.
  const int pos9 = ChooseDevice(list9, CurrentDeviceEntry({2, {}, {}, dx9.adapter_id, dx9.adapter_name}));
  EXPECT_EQ(list9[pos9].adapter_name, "DP-1");
  // The result must be more than a fallback to the first entry.
  EXPECT_NE(pos9, 0);
}

TEST(XrandrMapping, NameGuidIsStableAndDistinct) {
  EXPECT_EQ(NameGuid("HDMI-1"), NameGuid("HDMI-1"));
  EXPECT_NE(NameGuid("HDMI-1"), NameGuid("HDMI-2"));
  // Even an empty name yields a non-null GUID, so no non-primary driver can be mistaken for the
  // primary's null GUID.
  EXPECT_NE(NameGuid(""), NameGuid("a"));
  EXPECT_FALSE(NameGuid("").IsNull());
}

TEST(XrandrMapping, NoScreenReportsNothing) {
  XrandrGraphicsSystem system = FromScreen(std::nullopt);
  EXPECT_TRUE(system.Drivers7().empty());
  EXPECT_EQ(system.OpenDriver7({}), nullptr);
  EXPECT_EQ(system.CreateDirect3D9(), nullptr);
  DeviceLists lists(system);
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX9).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, 0).empty());
  // The dialog then selects nothing.
  EXPECT_EQ(ChooseMode(lists.BuildModeList(kApiDirectX7, 0), 1024, 768, 32), -1);
}

// ---------------------------------------------------------------------------
// Under Xvfb.

bool DisplayNumberFree(int n) {
  // A display number counts as free when neither the X lock file nor the socket exists for it.
  return !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
         !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
}

// An Xvfb with one client connected for the whole test. A fresh Xvfb may be
// resetting when the first client comes (the start-up check's connection
// left it without clients) and refuses that client; a server that has a
// client never resets.
class HeldXvfb {
 public:
  HeldXvfb(int width, int height) : server_(width, height) {
    // The loop tries about 500 times at 10 ms intervals, roughly five seconds, before giving up.
    for (int tries = 0; tries < 500 && held_ == nullptr; ++tries) {
      held_ = XOpenDisplay(server_.Display().c_str());
      if (held_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (held_ == nullptr) throw std::runtime_error("no connection to Xvfb " + server_.Display());
  }
  // `held_` is never null here because the constructor throws otherwise. The destructor body runs
  // before `server_` is destroyed, so the connection closes while the server still exists.
  ~HeldXvfb() { XCloseDisplay(held_); }
  // Copying is deleted because two copies would close the same connection twice.
  HeldXvfb(const HeldXvfb&) = delete;
  HeldXvfb& operator=(const HeldXvfb&) = delete;

  const std::string& Display() const { return server_.Display(); }

 private:
  tessaril::testing::XvfbServer server_;
  ::Display* held_ = nullptr;
};

TEST(XrandrUnderXvfb, ReportsTheScreenMode) {
  HeldXvfb xvfb(1280, 1024);
  std::optional<XrandrScreen> screen = ReadXrandrScreen(xvfb.Display());
  ASSERT_TRUE(screen.has_value());
  // Xvfb is expected to report a depth of 24 here.
  EXPECT_EQ(screen->depth, 24);

  XrandrGraphicsSystem system(xvfb.Display());
  std::vector<Driver7Desc> drivers = system.Drivers7();
  ASSERT_GE(drivers.size(), 1u);
  // The only output leads, so its driver has the null GUID.
  EXPECT_TRUE(drivers[0].guid.IsNull());
  std::unique_ptr<Driver7> driver = system.OpenDriver7(drivers[0]);
  ASSERT_NE(driver, nullptr);
  const std::vector<DisplayMode> modes = driver->DisplayModes();
  // Xvfb modes have no timings, so the refresh rate is 0.
  EXPECT_NE(std::find(modes.begin(), modes.end(), DisplayMode{1280, 1024, 32, 0}), modes.end());

  DeviceLists lists(system);
  const std::vector<DeviceEntry> dx7 = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(dx7.size(), drivers.size());
  const std::vector<ModeEntry> modes7 = lists.BuildModeList(kApiDirectX7, dx7[0].index);
  EXPECT_NE(FindMode(modes7, 1280, 1024, 32), -1) << ::testing::PrintToString(Labels(modes7));

  const std::vector<DeviceEntry> dx9 = lists.BuildDeviceList(kApiDirectX9);
  ASSERT_EQ(dx9.size(), drivers.size());
  EXPECT_EQ(dx9[0].adapter_name, drivers[0].description);
  const std::vector<ModeEntry> modes9 = lists.BuildModeList(kApiDirectX9, dx9[0].index);
  const int pos = FindMode(modes9, 1280, 1024, 32);
  ASSERT_NE(pos, -1) << ::testing::PrintToString(Labels(modes9));
  EXPECT_EQ(modes9[pos].label, "1280 x 1024");
  // A fresh record (0 x 0 x 16) lands on the first entry.
  EXPECT_EQ(ChooseMode(modes9, 0, 0, 16), 0);
}

TEST(XrandrUnderXvfb, WideScreenOnlyForDirectX9) {
  HeldXvfb xvfb(2560, 1440);
  XrandrGraphicsSystem system(xvfb.Display());
  DeviceLists lists(system);
  ASSERT_FALSE(lists.BuildDeviceList(kApiDirectX9).empty());
  EXPECT_NE(FindMode(lists.BuildModeList(kApiDirectX9, 0), 2560, 1440, 32), -1);
  ASSERT_FALSE(lists.BuildDeviceList(kApiDirectX7).empty());
  // 2560 x 1440 is listed for DirectX 9 but is too wide for the DirectX 7 list.
  EXPECT_EQ(FindMode(lists.BuildModeList(kApiDirectX7, 0), 2560, 1440, 32), -1);
}

TEST(XrandrUnderXvfb, NoServerReportsNothing) {
  // The search starts at display 700 and skips numbers that have a lock file or socket, so nothing
  // listens on the chosen display.
  int n = 700;
  while (!DisplayNumberFree(n)) ++n;
  const std::string display = ":" + std::to_string(n);
  EXPECT_FALSE(ReadXrandrScreen(display).has_value());
  XrandrGraphicsSystem system(display);
  DeviceLists lists(system);
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX9).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, 0).empty());
}

TEST(XrandrUnderXvfb, DisplayFromTheEnvironment) {
  HeldXvfb xvfb(1280, 1024);
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  // A default-constructed system takes its display from DISPLAY, and it reads the variable at
  // query time, not at construction.
  XrandrGraphicsSystem without_display;
  const size_t drivers_without = without_display.Drivers7().size();
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  // The connection failed before; it is tried again now.
  const size_t drivers_later = without_display.Drivers7().size();
  XrandrGraphicsSystem with_display;
  const size_t drivers_with = with_display.Drivers7().size();
  // DISPLAY is restored before any check runs, so later tests see the original environment even if
  // a check fails.
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  EXPECT_EQ(drivers_without, 0u);
  EXPECT_GE(drivers_later, 1u);
  EXPECT_GE(drivers_with, 1u);
}

TEST(XrandrUnderXvfb, AsksAgainAtEveryQuestion) {
  // Many questions in a row over the kept connection: none is refused.
  HeldXvfb xvfb(1280, 1024);
  XrandrGraphicsSystem system(xvfb.Display());
  DeviceLists lists(system);
  // Each pass rebuilds both lists and so queries the server again. `<< i` reports the pass whose
  // query was refused.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(lists.BuildDeviceList(kApiDirectX9).size(), 1u) << i;
    ASSERT_NE(FindMode(lists.BuildModeList(kApiDirectX9, 0), 1280, 1024, 32), -1) << i;
  }
}

}  // namespace
}  // namespace tessaril::setup
