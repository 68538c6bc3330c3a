// The device and screen-size lists over a table-driven graphics system:
// which modes and devices are admitted, in which order and with which
// labels, the DirectX 7 device table, and finding the saved choice again.
#include "setup/device_lists.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_graphics_system.h"

namespace tessaril::setup {
namespace {

using testing::FakeAdapter9;
using testing::FakeDriver7;
using testing::FakeGraphicsSystem;
using testing::FakeGraphicsTable;
using testing::FakeMode9;
using testing::HardwareDevice;
using testing::Modes;
using testing::SoftwareDevice;
using testing::TestGuid;

// Reduces a mode list to its labels, in list order, so one EXPECT_EQ checks both which modes were
// admitted and how they are ordered.
std::vector<std::string> Labels(const std::vector<ModeEntry>& list) {
  std::vector<std::string> labels;
  for (const ModeEntry& m : list) labels.push_back(m.label);
  return labels;
}

// Keeps only the descriptions, so that the order and naming of a device list can be compared in
// one step.
std::vector<std::string> Descriptions(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> out;
  for (const DeviceEntry& e : list) out.push_back(e.description);
  return out;
}

// Keeps only the table positions, which BuildModeList later takes as its index argument.
std::vector<int> Indices(const std::vector<DeviceEntry>& list) {
  std::vector<int> out;
  for (const DeviceEntry& e : list) out.push_back(e.index);
  return out;
}

// The primary display driver with one hardware device rendering to every
// depth, offering `modes`.
FakeGraphicsTable OneDriver7(std::vector<DisplayMode> modes, SystemVersion version) {
  // The null Guid{} marks the driver as the primary one, whose devices are listed under their own
  // names; false here means the driver can be opened.
  FakeGraphicsTable t;
  t.version = version;
  t.drivers.push_back({{Guid{}, "Primary Display Driver"}, false, std::move(modes),
                       {HardwareDevice("Direct3D HAL", TestGuid(100))}});
  return t;
}

// One adapter with these X8R8G8B8 modes.
FakeGraphicsTable OneAdapter9(std::vector<DisplayMode> modes) {
  FakeGraphicsTable t;
  FakeAdapter9 a;
  a.identifier = AdapterIdentifier{"Card", TestGuid(900), "\\\\.\\DISPLAY1"};
  // Every mode is given the X8R8G8B8 format and a working enumeration, the only kind DirectX 9
  // lists.
  for (const DisplayMode& m : modes) a.modes.push_back({m, kFormatX8R8G8B8, false});
  t.adapters.push_back(std::move(a));
  return t;
}

// The API list does not depend on the system: it always has exactly these two entries, with api
// values 1 and 2 in this order.
TEST(ApiList, DirectX7ThenDirectX9) {
  std::vector<RenderApiEntry> list = BuildApiList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].api, 1);
  EXPECT_EQ(list[0].label, "DirectX 7");
  EXPECT_EQ(list[1].api, 2);
  EXPECT_EQ(list[1].label, "DirectX 9");
}

TEST(ApiList, OtherApisHaveNoDevicesAndNoModes) {
  FakeGraphicsTable t = OneDriver7(Modes({{1024, 768}}, {32}), {6, 2});
  // Both a DirectX 7 driver and a DirectX 9 adapter are present, so any empty result below comes
  // from the api value alone.
  t.adapters = OneAdapter9({{1024, 768, 32, 60}}).adapters;
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // The api value 0 gives nothing here, even though a saved render system of 0 is read as DirectX
  // 9 by CurrentDeviceEntry.
  for (int api : {0, 3, -1, 7}) {
    EXPECT_TRUE(lists.BuildDeviceList(api).empty()) << api;
    EXPECT_TRUE(lists.BuildModeList(api, 0).empty()) << api;
  }
  EXPECT_EQ(lists.BuildDeviceList(1).size(), 1u);
  EXPECT_EQ(lists.BuildDeviceList(2).size(), 1u);
}

// ---------------------------------------------------------------------------
// DirectX 7 screen sizes: bounds, bit counts per system version, order, labels.

struct Mode7Case {
  // Used as the test name suffix and in failure messages, so it must consist only of letters,
  // digits and underscores.
  const char* name;
  // Decides the label style and the admitted bit counts: labels drop the bit count, and only
  // 32-bit modes are kept, once major is at least 6 and minor is at least 2.
  SystemVersion version;
  std::vector<DisplayMode> modes;  // as the driver reports them
  std::vector<std::string> labels;
};

std::vector<Mode7Case> Mode7Cases() {
  // Reported out of order on purpose: the list sorts.
  const std::vector<DisplayMode> three = {{1280, 1024, 32, 0}, {800, 600, 16, 0}, {1280, 720, 32, 0},
                                          {1280, 1024, 16, 0}, {800, 600, 32, 0}, {1280, 720, 16, 0}};
  // In the shared set, 800 x 600 is below the height bound and is never listed; under 6.2 the
  // 16-bit copies are dropped as well, leaving only two labels.
  return {
      {"Windows10Reports62", {6, 2}, three, {"1280 x 720", "1280 x 1024"}},
      {"Windows7", {6, 1}, three, {"1280 x 720 x 16", "1280 x 720 x 32", "1280 x 1024 x 16", "1280 x 1024 x 32"}},
      {"WindowsXP", {5, 1}, three, {"1280 x 720 x 16", "1280 x 720 x 32", "1280 x 1024 x 16", "1280 x 1024 x 32"}},
      // Major and minor are tested on their own: 10.0 fails the minor test.
      {"Version10_0", {10, 0}, three, {"1280 x 720 x 16", "1280 x 720 x 32", "1280 x 1024 x 16", "1280 x 1024 x 32"}},
      {"Version7_3", {7, 3}, three, {"1280 x 720", "1280 x 1024"}},
      {"WideAndTall",
       {6, 2},
       Modes({{2560, 1440}, {1920, 1600}, {2048, 1440}, {2049, 1200}, {1920, 1441}}, {32}),
       {"2048 x 1440"}},
      {"HeightBounds", {6, 2}, Modes({{1024, 663}, {1024, 664}, {1152, 864}, {640, 480}}, {32}),
       {"1024 x 664", "1152 x 864"}},
      // 24-bit modes are copied into the table but never listed; 8-bit ones
      // are not even copied.
      {"OtherDepthsLegacy", {6, 1}, Modes({{1024, 768}}, {8, 24, 32, 16}), {"1024 x 768 x 16", "1024 x 768 x 32"}},
      {"OtherDepths62", {6, 2}, Modes({{1024, 768}}, {8, 24, 16}), {}},
      // Equal widths order by height, equal sizes by bit count; all unsigned.
      {"SortOrder",
       {6, 1},
       {{1600, 900, 32, 0}, {1024, 768, 32, 0}, {1600, 1200, 16, 0}, {1024, 768, 16, 0}, {1600, 900, 16, 0}},
       {"1024 x 768 x 16", "1024 x 768 x 32", "1600 x 900 x 16", "1600 x 900 x 32", "1600 x 1200 x 16"}},
      {"NoModes", {6, 2}, {}, {}},
  };
}

// Gives gtest the case name to print for a failing parameter, instead of a byte dump of the
// struct.
void PrintTo(const Mode7Case& c, std::ostream* os) { *os << c.name; }

class Mode7Test : public ::testing::TestWithParam<Mode7Case> {};

TEST_P(Mode7Test, ListsTheAdmittedModesInOrder) {
  const Mode7Case& c = GetParam();
  FakeGraphicsSystem system(OneDriver7(c.modes, c.version));
  DeviceLists lists(system);
  // The device list comes first because a DirectX 7 mode list is addressed by the device's table
  // position, not by its place in the list.
  std::vector<DeviceEntry> devices = lists.BuildDeviceList(kApiDirectX7);
  // Only the NoModes case meets both conditions. OtherDepths62 has no labels but still has modes,
  // so its device is expected to be accepted and to have an empty mode list.
  if (c.labels.empty() && c.modes.empty()) {
    // A device without any mode is not accepted at all.
    EXPECT_TRUE(devices.empty());
    return;
  }
  ASSERT_EQ(devices.size(), 1u);
  std::vector<ModeEntry> modes = lists.BuildModeList(kApiDirectX7, devices[0].index);
  EXPECT_EQ(Labels(modes), c.labels);
  // The same version rule as the cases: {10, 0} and {5, 1} give labels with bits, while {6, 2} and
  // {7, 3} give labels without them.
  const bool with_bits = !(c.version.major >= 6 && c.version.minor >= 2);
  for (const ModeEntry& m : modes) {
    std::string expected = std::to_string(m.width) + " x " + std::to_string(m.height);
    if (with_bits) expected += " x " + std::to_string(m.bits_per_pixel);
    EXPECT_EQ(m.label, expected) << "fields and label disagree";
    // Whatever depths the driver reports, DirectX 7 lists only 16- and 32-bit modes.
    EXPECT_TRUE(m.bits_per_pixel == 16 || m.bits_per_pixel == 32);
  }
}

// The name generator turns each case name into the suffix of its test name, for example
// Cases/Mode7Test.ListsTheAdmittedModesInOrder/WideAndTall.
INSTANTIATE_TEST_SUITE_P(Cases, Mode7Test, ::testing::ValuesIn(Mode7Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// DirectX 9 screen sizes.

struct Mode9Case {
  const char* name;
  std::vector<FakeMode9> modes;
  std::vector<std::string> labels;
};

// Every DirectX 9 mode is 32-bit; hz only varies the refresh rate. format selects which
// enumeration pass sees the mode, and fails makes the enumeration of that one mode fail.
FakeMode9 M9(uint32_t w, uint32_t h, uint32_t hz, uint32_t format = kFormatX8R8G8B8, bool fails = false) {
  return {{w, h, 32, hz}, format, fails};
}

std::vector<Mode9Case> Mode9Cases() {
  // Unlike DirectX 7, no upper bound on width or height applies; only the height floor of 664, the
  // format and the refresh-rate merge reduce the list.
  return {
      {"WideAndTallAdmitted", {M9(2560, 1440, 60), M9(1920, 1600, 60), M9(3840, 2160, 30)},
       {"1920 x 1600", "2560 x 1440", "3840 x 2160"}},
      {"RefreshRatesListedOnce", {M9(1366, 768, 60), M9(1280, 720, 60), M9(1366, 768, 75), M9(1280, 720, 50)},
       {"1280 x 720", "1366 x 768"}},
      {"HeightAtLeast664", {M9(800, 600, 60), M9(1024, 663, 60), M9(1024, 664, 60), M9(640, 480, 60)},
       {"1024 x 664"}},
      {"SortedByWidthThenHeight", {M9(1600, 1200, 60), M9(1280, 1024, 60), M9(1600, 900, 60), M9(1280, 800, 60)},
       {"1280 x 800", "1280 x 1024", "1600 x 900", "1600 x 1200"}},
      {"OnlyX8R8G8B8", {M9(1920, 1080, 60, kFormatR5G6B5), M9(1280, 1024, 60)}, {"1280 x 1024"}},
      {"FailingModeLeftOut", {M9(1920, 1080, 60, kFormatX8R8G8B8, true), M9(1280, 1024, 60)}, {"1280 x 1024"}},
      // Duplicates are dropped only when adjacent after sorting, which is
      // every duplicate: one left on each side of a failing one.
      {"DuplicatesAroundOthers", {M9(1920, 1080, 60), M9(1280, 1024, 60), M9(1920, 1080, 144), M9(1920, 1080, 75)},
       {"1280 x 1024", "1920 x 1080"}},
      {"NoModes", {}, {}},
  };
}

void PrintTo(const Mode9Case& c, std::ostream* os) { *os << c.name; }

class Mode9Test : public ::testing::TestWithParam<Mode9Case> {};

TEST_P(Mode9Test, ListsEachAdmittedSizeOnce) {
  const Mode9Case& c = GetParam();
  // The helper builds the adapter and identifier; its modes are then replaced so that each case
  // can set format and failure per mode.
  FakeGraphicsTable t = OneAdapter9({});
  t.adapters[0].modes = c.modes;
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // For DirectX 9 the index is the adapter ordinal, so 0 is the only adapter here.
  std::vector<ModeEntry> modes = lists.BuildModeList(kApiDirectX9, 0);
  EXPECT_EQ(Labels(modes), c.labels);
  for (const ModeEntry& m : modes) {
    EXPECT_EQ(m.bits_per_pixel, 32);
    EXPECT_EQ(m.label, std::to_string(m.width) + " x " + std::to_string(m.height));
  }
  // Zero live objects means the Direct3D9 object created for this call was destroyed before the
  // call returned.
  EXPECT_EQ(system.live_objects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Mode9Test, ::testing::ValuesIn(Mode9Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mode9, SameDisplayDiffersBetweenTheTwoApis) {
  // 2560 x 1440 and 1920 x 1600: DirectX 9 only; 1280 x 1024: both.
  const std::vector<DisplayMode> modes = {{2560, 1440, 32, 60}, {1920, 1600, 32, 60}, {1280, 1024, 32, 60}};
  // The DirectX 7 bounds drop 2560 x 1440 for its width above 2048 and 1920 x 1600 for its height
  // above 1440.
  FakeGraphicsTable t = OneDriver7(modes, {6, 2});
  t.adapters = OneAdapter9(modes).adapters;
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // Index 0 is the DirectX 7 table record of the only hardware device, and for DirectX 9 it is the
  // first adapter ordinal.
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX7, 0)), std::vector<std::string>({"1280 x 1024"}));
  EXPECT_EQ(Labels(lists.BuildModeList(kApiDirectX9, 0)),
            std::vector<std::string>({"1280 x 1024", "1920 x 1600", "2560 x 1440"}));
}

TEST(Mode9, AdapterIndexOutsideTheSystemGivesNothing) {
  FakeGraphicsSystem system(OneAdapter9({{1280, 1024, 32, 60}}));
  DeviceLists lists(system);
  EXPECT_EQ(lists.BuildModeList(kApiDirectX9, 0).size(), 1u);
  // Any ordinal at or beyond the adapter count, and any negative one, yields an empty list rather
  // than an error.
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, 1).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, -1).empty());
}

// ---------------------------------------------------------------------------
// DirectX 9 devices.

TEST(Devices9, OneEntryPerReadableAdapterByOrdinal) {
  // Three adapters, of which the one in the middle has no readable identifier.
  FakeGraphicsTable t;
  t.adapters.push_back({AdapterIdentifier{"Card A", TestGuid(1), "\\\\.\\DISPLAY1"}, {}});
  t.adapters.push_back({std::nullopt, {}});  // identifier cannot be read
  t.adapters.push_back({AdapterIdentifier{"Card B", TestGuid(2), "\\\\.\\DISPLAY3"}, {}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX9);
  ASSERT_EQ(list.size(), 2u);
  // Indices are adapter ordinals, so skipping the unreadable adapter leaves a gap at 1 instead of
  // renumbering the rest.
  EXPECT_EQ(Indices(list), std::vector<int>({0, 2}));
  EXPECT_EQ(list[1].api, kApiDirectX9);
  EXPECT_EQ(list[1].description, "Card B");
  EXPECT_EQ(list[1].adapter_id, TestGuid(2));
  EXPECT_EQ(list[1].adapter_name, "\\\\.\\DISPLAY3");
  // A DirectX 9 entry names its device only by adapter id and name, so both DirectX 7 GUIDs stay
  // null.
  EXPECT_TRUE(list[1].driver_guid.IsNull());
  EXPECT_TRUE(list[1].device_guid.IsNull());
}

TEST(Devices9, UnavailableGivesEmptyLists) {
  FakeGraphicsTable t = OneAdapter9({{1280, 1024, 32, 60}});
  // With this flag cleared the fake returns no Direct3D9 object, and both kinds of list come back
  // empty.
  t.direct3d9_available = false;
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX9).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX9, 0).empty());
}

TEST(Devices9, EveryCallAsksTheSystemAgainAndReleases) {
  FakeGraphicsSystem system(OneAdapter9({{1280, 1024, 32, 60}}));
  DeviceLists lists(system);
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX9).size(), 1u);
  // An adapter added between calls appears in the next list, since DirectX 9 has no stored table.
  system.table().adapters.push_back({AdapterIdentifier{"Plugged in", TestGuid(5), "\\\\.\\DISPLAY2"}, {}});
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX9).size(), 2u);
  lists.BuildModeList(kApiDirectX9, 0);
  // Three calls give three creations: each device list and each mode list creates its own
  // Direct3D9 object, and the live count shows every one was released.
  EXPECT_EQ(system.direct3d9_creations(), 3);
  EXPECT_EQ(system.live_objects(), 0);
}

// ---------------------------------------------------------------------------
// The DirectX 7 device table.

// A typical two-display system: the primary driver with a software and two
// hardware devices, two secondary drivers repeating the same devices.
FakeGraphicsTable TwoDisplays() {
  const Guid rgb = TestGuid(10), hal = TestGuid(11), tnl = TestGuid(12);
  // Built anew for each driver, so each driver reports the same three GUIDs in its own vector.
  const auto devices = [&] {
    return std::vector<Device7Desc>{SoftwareDevice("RGB Emulation", rgb), HardwareDevice("Direct3D HAL", hal),
                                    HardwareDevice("Direct3D T&L HAL", tnl)};
  };
  const std::vector<DisplayMode> modes = Modes({{1280, 1024}, {1024, 768}}, {16, 32});
  FakeGraphicsTable t;
  // The primary driver carries the null GUID; the two secondary drivers are told apart by
  // TestGuid(1) and TestGuid(2).
  t.drivers.push_back({{Guid{}, "Primary Display Driver"}, false, modes, devices()});
  t.drivers.push_back({{TestGuid(1), "Radeon Display One"}, false, modes, devices()});
  t.drivers.push_back({{TestGuid(2), "Radeon Display Two"}, false, modes, devices()});
  return t;
}

TEST(Devices7, HardwareDevicesListedWithTablePositions) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  // Primary: the devices' own names; secondary: the driver's description,
  // hardware devices only. The primary's software device takes table
  // position 0 but is not listed.
  EXPECT_EQ(Descriptions(list),
            std::vector<std::string>({"Direct3D HAL", "Direct3D T&L HAL", "Radeon Display One", "Radeon Display One",
                                      "Radeon Display Two", "Radeon Display Two"}));
  // Records run primary RGB 0, HAL 1, T&L HAL 2, then HAL and T&L HAL of display one at 3 and 4,
  // and of display two at 5 and 6; the list skips only record 0.
  EXPECT_EQ(Indices(list), std::vector<int>({1, 2, 3, 4, 5, 6}));
  // seen counts each device reported by an opened driver, 3 times 3 = 9, while accepted counts
  // stored records: all 3 of the primary and 2 hardware devices of each secondary, 7.
  EXPECT_EQ(lists.table7().seen, 9);
  EXPECT_EQ(lists.table7().accepted, 7);
  EXPECT_FALSE(lists.table7().records[0].hardware);
  EXPECT_EQ(lists.table7().records[0].description, "RGB Emulation");
  for (const DeviceEntry& e : list) {
    EXPECT_EQ(e.api, kApiDirectX7);
    EXPECT_TRUE(e.adapter_id.IsNull());
    EXPECT_EQ(e.adapter_name, "");
  }
  // The primary driver's null GUID is carried into its entries, so the first entry's driver GUID
  // is null.
  EXPECT_TRUE(list[0].driver_guid.IsNull());
  EXPECT_EQ(list[0].device_guid, TestGuid(11));
  // list[2] is display one's HAL and list[5] is display two's T&L HAL: device GUIDs repeat across
  // drivers, so only the pair of GUIDs tells the entries apart.
  EXPECT_EQ(list[2].driver_guid, TestGuid(1));
  EXPECT_EQ(list[2].device_guid, TestGuid(11));
  EXPECT_EQ(list[5].driver_guid, TestGuid(2));
  EXPECT_EQ(list[5].device_guid, TestGuid(12));
  // Each opened driver object was destroyed by the time the list was returned.
  EXPECT_EQ(system.live_objects(), 0);
}

// Modes reported in driver order and with mixed depths, so the test shows both the sorting and the
// depth filter applied to each record.
TEST(Devices7, ModesOfARecordAreSortedAndLimitedToTheDeviceDepths) {
  FakeGraphicsTable t;
  t.drivers.push_back({{Guid{}, "Primary"},
                       false,
                       {{1280, 1024, 32, 0}, {1024, 768, 24, 0}, {1024, 768, 16, 0}, {800, 600, 32, 0}},
                       {HardwareDevice("16 only", TestGuid(1), kRenderDepth16),
                        HardwareDevice("24 and 32", TestGuid(2), kRenderDepth24 | kRenderDepth32)}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // Returns true when at least one record was accepted.
  ASSERT_TRUE(lists.EnumerateDevices7());
  const DeviceTable7& table = lists.table7();
  ASSERT_EQ(table.accepted, 2);
  // A record keeps only modes at depths its device renders to, and size bounds are not applied
  // here: 800 x 600 stays in the record even though the listing would drop it.
  EXPECT_EQ(table.records[0].modes, std::vector<DisplayMode>({{1024, 768, 16, 0}}));
  EXPECT_EQ(table.records[1].modes,
            std::vector<DisplayMode>({{800, 600, 32, 0}, {1024, 768, 24, 0}, {1280, 1024, 32, 0}}));
  EXPECT_EQ(table.records[1].render_depths, kRenderDepth24 | kRenderDepth32);
  EXPECT_TRUE(table.records[1].hardware);
}

// The driver offers only 32-bit modes, so the 16-only device has nothing usable.
TEST(Devices7, DeviceWithoutUsableModeIsDroppedAndItsPlaceReused) {
  FakeGraphicsTable t;
  t.drivers.push_back({{Guid{}, "Primary"},
                       false,
                       Modes({{1024, 768}}, {32}),
                       {HardwareDevice("16 only", TestGuid(1), kRenderDepth16),
                        HardwareDevice("32", TestGuid(2), kRenderDepth32)}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "32");
  // The dropped device takes no table position: the next accepted device is stored at 0.
  EXPECT_EQ(list[0].index, 0);
  // seen still counts the dropped device, while accepted does not.
  EXPECT_EQ(lists.table7().seen, 2);
  EXPECT_EQ(lists.table7().accepted, 1);
}

TEST(Devices7, DriversThatCannotBeOpenedAreSkipped) {
  FakeGraphicsTable t = TwoDisplays();
  t.drivers[0].open_fails = true;
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  // The unopenable primary contributes nothing, neither to seen nor to the table, so the first
  // secondary hardware devices take positions 0 and 1.
  EXPECT_EQ(Descriptions(list), std::vector<std::string>({"Radeon Display One", "Radeon Display One",
                                                          "Radeon Display Two", "Radeon Display Two"}));
  EXPECT_EQ(Indices(list), std::vector<int>({0, 1, 2, 3}));
}

TEST(Devices7, DescriptionsAreCutTo38Bytes) {
  const std::string long_name(50, 'n');
  const std::string long_driver = std::string(37, 'd') + "\xEC\x95\x88" + "tail";  // a 3-byte character at 37
  FakeGraphicsTable t;
  // The long device name is used because its driver is the primary; the long driver description is
  // used because the second driver is a secondary.
  t.drivers.push_back({{Guid{}, "Primary"}, false, Modes({{1024, 768}}, {32}), {HardwareDevice(long_name, TestGuid(1))}});
  t.drivers.push_back({{TestGuid(7), long_driver}, false, Modes({{1024, 768}}, {32}),
                       {HardwareDevice("HAL", TestGuid(1))}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(list.size(), 2u);
  // Cut to exactly 38 bytes when no multi-byte character straddles the limit.
  EXPECT_EQ(list[0].description, std::string(38, 'n'));
  // Never half a character.
  EXPECT_EQ(list[1].description, std::string(37, 'd'));
}

TEST(Devices7, NothingAcceptedGivesEmptyLists) {
  struct Case {
    const char* name;
    FakeGraphicsTable table;
    int seen;
  };
  FakeGraphicsTable no_drivers;
  // One primary driver whose device list is then emptied, so the driver opens but reports nothing.
  FakeGraphicsTable no_devices = OneDriver7(Modes({{1024, 768}}, {32}), {6, 2});
  no_devices.drivers[0].devices.clear();
  FakeGraphicsTable software_secondary;
  software_secondary.drivers.push_back(
      {{TestGuid(3), "Secondary"}, false, Modes({{1024, 768}}, {32}), {SoftwareDevice("RGB", TestGuid(1))}});
  FakeGraphicsTable primary_software_only;
  primary_software_only.drivers.push_back(
      {{Guid{}, "Primary"}, false, Modes({{1024, 768}}, {32}), {SoftwareDevice("RGB", TestGuid(1))}});
  // Drivers that fail to open report no devices, so seen stays 0 even though the table lists three
  // drivers.
  FakeGraphicsTable open_fails = TwoDisplays();
  for (FakeDriver7& d : open_fails.drivers) d.open_fails = true;

  for (const Case& c : {Case{"no drivers", no_drivers, 0}, Case{"no devices", no_devices, 0},
                        Case{"software device of a secondary driver", software_secondary, 1},
                        Case{"driver cannot be opened", open_fails, 0}}) {
    FakeGraphicsSystem system(c.table);
    DeviceLists lists(system);
    EXPECT_FALSE(lists.EnumerateDevices7()) << c.name;
    EXPECT_EQ(lists.table7().seen, c.seen) << c.name;
    EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty()) << c.name;
    // With no accepted record, index 0 is out of range as well.
    EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 0).empty()) << c.name;
  }

  // A primary driver's software device is accepted (so enumeration
  // succeeds) but not listed.
  FakeGraphicsSystem system(primary_software_only);
  DeviceLists lists(system);
  EXPECT_TRUE(lists.EnumerateDevices7());
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  // The software record at position 0 is still addressable by BuildModeList, though no list entry
  // points to it.
  EXPECT_EQ(lists.BuildModeList(kApiDirectX7, 0).size(), 1u);
}

TEST(Devices7, TableIsFilledOncePerProcess) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX7).size(), 6u);
  // Removing a driver after the first listing does not change the stored table.
  system.table().drivers.pop_back();  // a display unplugged: the table keeps it
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX7).size(), 6u);
  // Index 6 names the last record of the removed display, still present in the stored table.
  EXPECT_FALSE(lists.BuildModeList(kApiDirectX7, 6).empty());
  // Three calls, one enumeration: once filled, the table is read without enumerating again.
  EXPECT_EQ(system.driver_enumerations(), 1);
}

TEST(Devices7, AnAttemptThatSawNothingIsRepeated) {
  FakeGraphicsSystem system(FakeGraphicsTable{});
  DeviceLists lists(system);
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 0).empty());
  // Both calls saw no device, so each of them enumerated again.
  EXPECT_EQ(system.driver_enumerations(), 2);
  system.table() = TwoDisplays();
  // Once devices exist, the next call fills the table and the count rises to 3.
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX7).size(), 6u);
  EXPECT_EQ(system.driver_enumerations(), 3);
}

TEST(Devices7, AnAttemptThatSawDevicesIsFinalEvenWithoutAcceptingAny) {
  FakeGraphicsTable t;
  t.drivers.push_back({{TestGuid(3), "Secondary"}, false, Modes({{1024, 768}}, {32}), {SoftwareDevice("RGB", TestGuid(1))}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // This attempt saw one device (seen is 1) but accepted none; that is enough to keep it from
  // being repeated.
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  system.table() = TwoDisplays();
  // Still empty even though the system now has devices, because no new enumeration takes place.
  EXPECT_TRUE(lists.BuildDeviceList(kApiDirectX7).empty());
  EXPECT_EQ(system.driver_enumerations(), 1);
}

TEST(Devices7, TableHoldsTwentyRecords) {
  FakeGraphicsTable t;
  // Five secondary drivers with five hardware devices each: 25 candidates against a table with
  // room for 20.
  for (uint32_t d = 1; d <= 5; ++d) {
    FakeDriver7 driver{{TestGuid(d), "Display " + std::to_string(d)}, false, Modes({{1024, 768}}, {32}), {}};
    for (uint32_t k = 0; k < 5; ++k) driver.devices.push_back(HardwareDevice("HAL", TestGuid(100 + k)));
    t.drivers.push_back(driver);
  }
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(list.size(), 20u);
  // seen keeps counting past the limit, while accepted stops at twenty.
  EXPECT_EQ(lists.table7().seen, 25);
  EXPECT_EQ(lists.table7().accepted, 20);
  // The first twenty in enumeration order: all of displays 1 to 4.
  EXPECT_EQ(list.front().driver_guid, TestGuid(1));
  EXPECT_EQ(list.back().driver_guid, TestGuid(4));
  // The twentieth accepted record is display 4's fifth device, TestGuid(100 + 4), at position 19.
  EXPECT_EQ(list.back().device_guid, TestGuid(104));
  EXPECT_EQ(list.back().index, 19);
  EXPECT_EQ(lists.BuildModeList(kApiDirectX7, 19).size(), 1u);
  // Index 20 lies past the last stored record.
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 20).empty());
}

TEST(Devices7, ModeListIndexMustNameAnAcceptedRecord) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  // Record 0 is the primary's software device: it has no list entry but still has modes.
  EXPECT_FALSE(lists.BuildModeList(kApiDirectX7, 0).empty());  // software record: still has modes
  EXPECT_FALSE(lists.BuildModeList(kApiDirectX7, 6).empty());
  // With 7 records accepted, 7 is the first index out of range; negative indices are also
  // rejected.
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 7).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 20).empty());
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, -1).empty());
}

TEST(Devices7, ExplicitEnumerationStartsFromAnEmptyTable) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  ASSERT_TRUE(lists.EnumerateDevices7());
  system.table().drivers.pop_back();
  // An explicit call enumerates again even though the table is already filled, and it starts from
  // an empty table.
  ASSERT_TRUE(lists.EnumerateDevices7());
  // After removing display two: seen is 3 + 3 = 6, accepted is 3 + 2 = 5, and four hardware
  // devices are listed.
  EXPECT_EQ(lists.table7().seen, 6);
  EXPECT_EQ(lists.table7().accepted, 5);
  EXPECT_EQ(lists.BuildDeviceList(kApiDirectX7).size(), 4u);
}

TEST(Devices7, FreeReleasesTheModesAndKeepsTheCounts) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  ASSERT_TRUE(lists.EnumerateDevices7());
  lists.FreeDevices7();
  // Freeing empties each record's modes, including those of records past the accepted count.
  for (const DeviceInfo7& r : lists.table7().records) EXPECT_TRUE(r.modes.empty());
  EXPECT_EQ(lists.table7().accepted, 7);
  // The record is still counted but has no modes left, so its mode list comes out empty.
  EXPECT_TRUE(lists.BuildModeList(kApiDirectX7, 1).empty());
  // Freeing does not make the next call enumerate again.
  EXPECT_EQ(system.driver_enumerations(), 1);
}

// ---------------------------------------------------------------------------
// The saved choice.

struct ApiChoiceCase {
  // The saved render system, the api value CurrentDeviceEntry gives it, and the position ChooseApi
  // then picks.
  int render_system;
  int entry_api;
  int position;
};

TEST(SavedChoice, InterfaceFromRenderSystem) {
  const std::vector<RenderApiEntry> apis = BuildApiList();
  // 0 and 2 both become api 2 and 1 stays 1; any other value is passed through unchanged, matches
  // no entry and falls back to position 0.
  for (const ApiChoiceCase& c : {ApiChoiceCase{0, 2, 1}, ApiChoiceCase{1, 1, 0}, ApiChoiceCase{2, 2, 1},
                                 ApiChoiceCase{7, 7, 0}, ApiChoiceCase{-1, -1, 0}, ApiChoiceCase{3, 3, 0}}) {
    SavedDeviceChoice saved;
    saved.render_system = c.render_system;
    const DeviceEntry current = CurrentDeviceEntry(saved);
    EXPECT_EQ(current.api, c.entry_api) << c.render_system;
    const int pos = ChooseApi(apis, current);
    EXPECT_EQ(pos, c.position) << c.render_system;
    EXPECT_EQ(apis[pos].label, c.position == 0 ? "DirectX 7" : "DirectX 9");
  }
  // The last of equal entries.
  EXPECT_EQ(ChooseApi({{2, "a"}, {1, "b"}, {2, "c"}}, CurrentDeviceEntry({})), 2);
  // Only an empty list gives -1; a list that has entries but no match gives 0.
  EXPECT_EQ(ChooseApi({}, CurrentDeviceEntry({})), -1);
}

TEST(SavedChoice, CurrentEntryCarriesOnlyTheFieldsOfItsApi) {
  // The fields in order are render system, driver GUID, device GUID, adapter id and adapter name.
  SavedDeviceChoice saved{1, TestGuid(1), TestGuid(2), TestGuid(3), "\\\\.\\DISPLAY1"};
  DeviceEntry e7 = CurrentDeviceEntry(saved);
  EXPECT_EQ(e7.api, 1);
  EXPECT_EQ(e7.driver_guid, TestGuid(1));
  EXPECT_EQ(e7.device_guid, TestGuid(2));
  // For DirectX 7 the adapter fields are dropped even though the saved record holds them, and
  // description and index stay empty.
  EXPECT_TRUE(e7.adapter_id.IsNull());
  EXPECT_EQ(e7.adapter_name, "");
  EXPECT_EQ(e7.description, "");
  EXPECT_EQ(e7.index, 0);

  saved.render_system = 0;
  DeviceEntry e9 = CurrentDeviceEntry(saved);
  // Render system 0 is read as DirectX 9, which keeps the adapter fields and drops both DirectX 7
  // GUIDs.
  EXPECT_EQ(e9.api, 2);
  EXPECT_TRUE(e9.driver_guid.IsNull());
  EXPECT_TRUE(e9.device_guid.IsNull());
  EXPECT_EQ(e9.adapter_id, TestGuid(3));
  EXPECT_EQ(e9.adapter_name, "\\\\.\\DISPLAY1");
}

TEST(SavedChoice, SameDevice) {
  // Fields in order are api, index, description, driver GUID, device GUID, adapter id and adapter
  // name.
  DeviceEntry a7{1, 0, "x", TestGuid(1), TestGuid(2), TestGuid(8), "n"};
  DeviceEntry a9{2, 0, "x", TestGuid(1), TestGuid(2), TestGuid(3), "\\\\.\\DISPLAY1"};
  struct Case {
    const char* name;
    DeviceEntry a, b;
    bool same;
  };
  // Takes a copy, applies the change and returns the copy, so each case starts from the untouched
  // a7 or a9.
  auto with = [](DeviceEntry e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"dx7 equal guids, other fields differ", a7,
       with(a7, [](DeviceEntry& e) { e.index = 5, e.description = "y", e.adapter_id = {}, e.adapter_name = "z"; }),
       true},
      {"dx7 driver differs", a7, with(a7, [](DeviceEntry& e) { e.driver_guid = TestGuid(9); }), false},
      {"dx7 device differs", a7, with(a7, [](DeviceEntry& e) { e.device_guid = TestGuid(9); }), false},
      {"dx7 null driver on both", with(a7, [](DeviceEntry& e) { e.driver_guid = {}; }),
       with(a7, [](DeviceEntry& e) { e.driver_guid = {}; }), true},
      {"dx9 equal id and name, guids of dx7 differ", a9,
       with(a9, [](DeviceEntry& e) { e.driver_guid = {}, e.device_guid = {}, e.index = 3; }), true},
      {"dx9 name differs", a9, with(a9, [](DeviceEntry& e) { e.adapter_name = "\\\\.\\DISPLAY2"; }), false},
      {"dx9 name differs in case only", a9, with(a9, [](DeviceEntry& e) { e.adapter_name = "\\\\.\\display1"; }),
       false},
      {"dx9 name is a prefix", a9, with(a9, [](DeviceEntry& e) { e.adapter_name = "\\\\.\\DISPLAY"; }), false},
      {"dx9 id differs", a9, with(a9, [](DeviceEntry& e) { e.adapter_id = TestGuid(4); }), false},
      {"apis differ", a7, with(a7, [](DeviceEntry& e) { e.api = 2; }), false},
      {"other api", with(a7, [](DeviceEntry& e) { e.api = 7; }), with(a7, [](DeviceEntry& e) { e.api = 7; }), false},
      {"api 0", DeviceEntry{}, DeviceEntry{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameDevice(c.a, c.b), c.same) << c.name;
    // Checked both ways round, so the comparison must not depend on argument order.
    EXPECT_EQ(SameDevice(c.b, c.a), c.same) << c.name;
  }
}

// Two adapters with one id, told apart only by their names.
TEST(SavedChoice, TwoAdaptersWithOneIdentifierAreFoundByName) {
  FakeGraphicsTable t;
  t.adapters.push_back({AdapterIdentifier{"Same Card", TestGuid(7), "\\\\.\\DISPLAY1"}, {}});
  t.adapters.push_back({AdapterIdentifier{"Same Card", TestGuid(7), "\\\\.\\DISPLAY2"}, {}});
  t.adapters.push_back({AdapterIdentifier{"Other Card", TestGuid(8), "\\\\.\\DISPLAY3"}, {}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  const std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX9);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < list.size(); ++i) {
    // What the dialog stores for the chosen entry, read back.
    SavedDeviceChoice saved{2, {}, {}, list[i].adapter_id, list[i].adapter_name};
    EXPECT_EQ(ChooseDevice(list, CurrentDeviceEntry(saved)), static_cast<int>(i));
  }
  SavedDeviceChoice gone{2, {}, {}, TestGuid(7), "\\\\.\\DISPLAY9"};
  // The id matches but no name does, so no entry is equal and the choice falls back to position 0.
  EXPECT_EQ(ChooseDevice(list, CurrentDeviceEntry(gone)), 0);
  // A DirectX 7 choice never matches DirectX 9 entries.
  SavedDeviceChoice dx7{1, {}, {}, TestGuid(7), "\\\\.\\DISPLAY2"};
  // The adapter fields match entry 1, but the api differs, so the choice falls back to 0.
  EXPECT_EQ(ChooseDevice(list, CurrentDeviceEntry(dx7)), 0);
}

TEST(SavedChoice, DirectX7DeviceFoundByDriverAndDevice) {
  FakeGraphicsSystem system(TwoDisplays());
  DeviceLists lists(system);
  const std::vector<DeviceEntry> list = lists.BuildDeviceList(kApiDirectX7);
  ASSERT_EQ(list.size(), 6u);
  // The same device GUID appears under three drivers; each entry is found
  // again as itself.
  for (size_t i = 0; i < list.size(); ++i) {
    // Only the two GUIDs are stored; the pair is unique even though the device GUID repeats.
    SavedDeviceChoice saved{1, list[i].driver_guid, list[i].device_guid, {}, ""};
    EXPECT_EQ(ChooseDevice(list, CurrentDeviceEntry(saved)), static_cast<int>(i));
  }
  // A fresh record (null GUIDs) matches no hardware device: the first entry.
  EXPECT_EQ(ChooseDevice(list, CurrentDeviceEntry({1, {}, {}, {}, ""})), 0);
  // An empty list has nothing to fall back to, so the result is -1.
  EXPECT_EQ(ChooseDevice({}, CurrentDeviceEntry({1, {}, {}, {}, ""})), -1);
}

TEST(SavedChoice, LastOfEqualDevicesIsChosen) {
  DeviceEntry e{2, 0, "A", {}, {}, TestGuid(1), "n"};
  std::vector<DeviceEntry> list = {e, e, e};
  list[0].index = 0, list[1].index = 1, list[2].index = 2;
  // Entry 1 now differs in name, so only entries 0 and 2 equal e, and the later one is chosen.
  list[1].adapter_name = "m";
  EXPECT_EQ(ChooseDevice(list, e), 2);
}

TEST(SavedChoice, FindModeFirstEqualInAllThree) {
  const std::vector<ModeEntry> list = {
      {1024, 768, 16, "a"}, {1024, 768, 32, "b"}, {1280, 1024, 32, "c"}, {1024, 768, 32, "d"}};
  // 1024 x 768 x 32 is found at position 1, not 3: the first entry equal in all three fields.
  EXPECT_EQ(FindMode(list, 1024, 768, 32), 1);
  EXPECT_EQ(FindMode(list, 1024, 768, 16), 0);
  EXPECT_EQ(FindMode(list, 1280, 1024, 32), 2);
  EXPECT_EQ(FindMode(list, 1280, 1024, 16), -1);
  // Width and height are not interchangeable.
  EXPECT_EQ(FindMode(list, 768, 1024, 32), -1);
  EXPECT_EQ(FindMode({}, 1024, 768, 32), -1);
}

// Order of search: the exact saved size and bits, then 1024 x 768 at the saved bits, then the
// first entry; an empty list gives -1.
TEST(SavedChoice, ScreenSizeFallbacks) {
  const std::vector<ModeEntry> only32 = {
      {800, 664, 32, "800 x 664"}, {1024, 768, 32, "1024 x 768"}, {1280, 1024, 32, "1280 x 1024"}};
  const std::vector<ModeEntry> both = {{800, 664, 16, "800 x 664 x 16"},   {1024, 768, 16, "1024 x 768 x 16"},
                                       {1024, 768, 32, "1024 x 768 x 32"}, {1280, 1024, 16, "1280 x 1024 x 16"},
                                       {1280, 1024, 32, "1280 x 1024 x 32"}};
  struct Case {
    const char* name;
    const std::vector<ModeEntry>* list;
    int w, h, bits;
    int position;
  };
  const std::vector<ModeEntry> empty;
  for (const Case& c : {
           Case{"saved size found", &only32, 1280, 1024, 32, 2},
           Case{"saved size gone: 1024 x 768 at its bits", &only32, 1600, 900, 32, 1},
           // No exact match and no 1024 x 768 x 16: the first (smallest) entry.
           Case{"1024 x 768 x 16 where only 32 bits are listed", &only32, 1024, 768, 16, 0},
           Case{"fresh record (0 x 0 x 16)", &only32, 0, 0, 16, 0},
           Case{"1024 x 768 x 16 in a list with 16 bits", &both, 1024, 768, 16, 1},
           Case{"saved 1280 x 1024 x 16", &both, 1280, 1024, 16, 3},
           Case{"gone, falls back at 32", &both, 1920, 1080, 32, 2},
           Case{"empty list", &empty, 1024, 768, 32, -1},
       }) {
    EXPECT_EQ(ChooseMode(*c.list, c.w, c.h, c.bits), c.position) << c.name;
  }
}

TEST(SavedChoice, ChainedListsFindTheSavedDirectX9Choice) {
  FakeGraphicsTable t;
  t.adapters.push_back({AdapterIdentifier{"Card", TestGuid(7), "\\\\.\\DISPLAY1"},
                        {M9(1280, 1024, 60), M9(1920, 1080, 60), M9(1920, 1080, 120)}});
  t.adapters.push_back({AdapterIdentifier{"Card", TestGuid(7), "\\\\.\\DISPLAY2"},
                        {M9(1280, 1024, 60), M9(2560, 1440, 60), M9(1920, 1080, 60)}});
  FakeGraphicsSystem system(t);
  DeviceLists lists(system);
  // Both adapters share TestGuid(7), so only the stored name points to the second one.
  SavedDeviceChoice saved{0, {}, {}, TestGuid(7), "\\\\.\\DISPLAY2"};  // RENDERSYSTEM 0: DirectX 9
  const DeviceEntry current = CurrentDeviceEntry(saved);
  const std::vector<RenderApiEntry> apis = BuildApiList();
  const RenderApiEntry& api = apis[ChooseApi(apis, current)];
  ASSERT_EQ(api.api, kApiDirectX9);
  const std::vector<DeviceEntry> devices = lists.BuildDeviceList(api.api);
  const DeviceEntry& device = devices[ChooseDevice(devices, current)];
  // For DirectX 9 the index is the adapter ordinal, so the second adapter gives 1.
  EXPECT_EQ(device.index, 1);
  const std::vector<ModeEntry> modes = lists.BuildModeList(device.api, device.index);
  // The second adapter's modes are reported out of order and come back sorted; the first adapter's
  // 120 Hz mode plays no part.
  EXPECT_EQ(Labels(modes), std::vector<std::string>({"1280 x 1024", "1920 x 1080", "2560 x 1440"}));
  EXPECT_EQ(modes[ChooseMode(modes, 2560, 1440, 32)].label, "2560 x 1440");
  // 2560 x 1440 x 16 is not listed and neither is 1024 x 768 x 16, so the first entry is chosen.
  EXPECT_EQ(modes[ChooseMode(modes, 2560, 1440, 16)].label, "1280 x 1024");
}

}  // namespace
}  // namespace tessaril::setup
