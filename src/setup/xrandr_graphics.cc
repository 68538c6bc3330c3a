/*
 * Answers the setup tool's graphics questions (drivers, devices and display modes in DirectX 7
 * shape, adapters and modes in Direct3D 9 shape) from the X server's RandR extension. A reader
 * function yields an XrandrScreen snapshot, and Drivers7, OpenDriver7 and CreateDirect3D9 each
 * take a fresh one. From it they keep the connected outputs, with the primary one first, and build
 * their answer. The first output is the default driver with a null GUID. The others get GUIDs
 * hashed from their output names, so a GUID from Drivers7 reopens its output only while that name
 * is still connected and not first.
 */
#include "setup/xrandr_graphics.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

namespace tessaril::setup {
namespace {

// Every output's 3D device is the same kind of device.
const Guid& HardwareGuid() {
  static const Guid guid = NameGuid("tessaril:xrandr:hardware-device");
  return guid;
}

Guid DriverGuid(const std::string& output_name) { return NameGuid("tessaril:xrandr:output:" + output_name); }

Guid AdapterIdentifierGuid(const std::string& vendor) {
  return NameGuid("tessaril:xrandr:server:" + vendor);
}

// Depths 24 and 32 give 32 bits and 15 and 16 give 16, while other positive depths pass through
// and the rest give 0. A depth of 8 stays 8, has no format below, and so makes every Direct3D 9
// mode list empty.
uint32_t BitsPerPixel(int depth) {
  if (depth == 24 || depth == 32) return 32;
  if (depth == 15 || depth == 16) return 16;
  return depth > 0 ? static_cast<uint32_t>(depth) : 0;
}

// Only 32 and 16 bits have a format; 0 means none, and ModeCount treats it as no modes.
uint32_t FormatOfBits(uint32_t bits) {
  if (bits == 32) return kFormatX8R8G8B8;
  if (bits == 16) return kFormatR5G6B5;
  return 0;
}

// The connected outputs, the primary one first.
std::vector<XrandrOutput> OrderedOutputs(XrandrScreen screen) {
  // Taking the screen by value lets the outputs be moved out without touching the caller's
  // snapshot.
  std::vector<XrandrOutput> connected;
  for (XrandrOutput& o : screen.outputs) {
    if (o.connected) connected.push_back(std::move(o));
  }
  for (size_t i = 0; i < connected.size(); ++i) {
    if (connected[i].primary) {
      // Rotating [0, i+1) by i moves the primary to the front and keeps the others in order: A, B
      // (primary), C becomes B, A, C. With no primary the server's order stays.
      std::rotate(connected.begin(), connected.begin() + static_cast<std::ptrdiff_t>(i),
                  connected.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  return connected;
}

class XrandrDriver7 : public Driver7 {
 public:
  XrandrDriver7(const XrandrOutput& output, uint32_t bits) : name_(output.name) {
    // Without refresh rates each size is one mode.
    for (const XrandrMode& m : output.modes) {
      DisplayMode mode{m.width, m.height, bits, 0};
      bool known = false;
      // A linear scan keeps the first-seen order. For example, 1920x1080 at 60 Hz and at 50 Hz
      // both give {1920, 1080, bits, 0} and are listed once.
      for (const DisplayMode& k : modes_) known = known || k == mode;
      if (!known) modes_.push_back(mode);
    }
  }

  std::vector<DisplayMode> DisplayModes() override { return modes_; }

  std::vector<Device7Desc> Devices() override {
    // Each output has exactly one device. It carries the output's name, the GUID shared by all
    // outputs and all three render depths.
    Device7Desc device;
    device.name = name_;
    device.guid = HardwareGuid();
    device.hardware_rasterization = true;
    device.render_depths = kRenderDepth16 | kRenderDepth24 | kRenderDepth32;
    return {device};
  }

 private:
  std::string name_;
  std::vector<DisplayMode> modes_;
};

class XrandrDirect3D9 : public Direct3D9 {
 public:
  XrandrDirect3D9(std::vector<XrandrOutput> outputs, uint32_t bits, Guid identifier)
      : outputs_(std::move(outputs)), bits_(bits), identifier_(identifier) {}

  // Adapter indices follow OrderedOutputs, so adapter 0 is the primary output when there is one.
  uint32_t AdapterCount() override { return static_cast<uint32_t>(outputs_.size()); }

  std::optional<AdapterIdentifier> Identifier(uint32_t adapter) override {
    if (adapter >= outputs_.size()) return std::nullopt;
    const std::string& name = outputs_[adapter].name;
    // The output name fills both string fields, and every adapter carries the same identifier
    // GUID, derived from the server vendor.
    return AdapterIdentifier{name, identifier_, name};
  }

  uint32_t ModeCount(uint32_t adapter, uint32_t format) override {
    // Only the format of the screen's own depth has modes. Unlike the DirectX 7 list, each RandR
    // mode counts on its own, refresh rate included.
    if (adapter >= outputs_.size() || format == 0 || format != FormatOfBits(bits_)) return 0;
    return static_cast<uint32_t>(outputs_[adapter].modes.size());
  }

  std::optional<DisplayMode> EnumMode(uint32_t adapter, uint32_t format, uint32_t mode) override {
    // Going through ModeCount also rejects an out-of-range adapter or a wrong format before
    // indexing.
    if (mode >= ModeCount(adapter, format)) return std::nullopt;
    const XrandrMode& m = outputs_[adapter].modes[mode];
    return DisplayMode{m.width, m.height, bits_, XrandrRefreshRate(m)};
  }

 private:
  std::vector<XrandrOutput> outputs_;
  uint32_t bits_;
  Guid identifier_;
};

// Protocol errors while reading (an output unplugged between two requests)
// must not end the program, which Xlib's default handler would do.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

Guid NameGuid(const std::string& name) {
  // FNV-1a, 128 bits, shaped as a name-based (version 8, RFC 4122 variant)
  // GUID so that it never comes out null.
  const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) + 0x13B;
  unsigned __int128 h = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= prime;
  }
  // The hash bytes are taken most significant first. Bytes 0–3 become data1, 4–5 data2 and 6–7
  // data3, each big-endian, and 8–15 become data4. Equal names always give equal GUIDs.
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(h >> (8 * (15 - i)));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  Guid g;
  g.data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

uint32_t XrandrRefreshRate(const XrandrMode& mode) {
  uint64_t v_total = mode.v_total;
  // Double scan draws each line twice and interlace sends half the lines per field, so the line
  // count is adjusted before dividing.
  if (mode.flags & RR_DoubleScan) v_total *= 2;
  if (mode.flags & RR_Interlace) v_total /= 2;
  // The 64-bit product cannot overflow for 16- or 32-bit totals. Zero totals return 0 instead of
  // dividing by zero.
  const uint64_t pixels = uint64_t{mode.h_total} * v_total;
  if (pixels == 0) return 0;
  // Rounds to the nearest hertz. For example, 148500000 / (2200 × 1125 = 2475000) gives (148500000
  // + 1237500) / 2475000 = 60.
  return static_cast<uint32_t>((mode.dot_clock + pixels / 2) / pixels);
}

namespace {

std::optional<XrandrScreen> ReadScreen(Display* display) {
  auto* old_handler = XSetErrorHandler(IgnoreXError);

  std::optional<XrandrScreen> result;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Servers older than RandR 1.2 give no snapshot. Under 1.2 no output is marked primary, because
  // `primary` stays None.
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
      std::tie(major, minor) >= std::tuple(1, 2)) {
    const Window root = DefaultRootWindow(display);
    const bool v13 = std::tie(major, minor) >= std::tuple(1, 3);
    // The 1.3 request answers from the server's current state instead of
    // probing the hardware, which can take a noticeable time.
    XRRScreenResources* res =
        v13 ? XRRGetScreenResourcesCurrent(display, root) : XRRGetScreenResources(display, root);
    if (res != nullptr) {
      XrandrScreen screen;
      screen.vendor = ServerVendor(display);
      screen.depth = DefaultDepth(display, DefaultScreen(display));
      const RROutput primary = v13 ? XRRGetOutputPrimary(display, root) : None;
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, res, res->outputs[i]);
        // An output whose info cannot be read is left out.
        if (info == nullptr) continue;
        XrandrOutput out;
        out.name.assign(info->name, static_cast<size_t>(info->nameLen));
        out.connected = info->connection == RR_Connected;
        out.primary = res->outputs[i] == primary;
        for (int j = 0; j < info->nmode; ++j) {
          // Output modes are ids, resolved against the screen's mode list. An id missing there is
          // skipped.
          for (int k = 0; k < res->nmode; ++k) {
            const XRRModeInfo& m = res->modes[k];
            if (m.id != info->modes[j]) continue;
            out.modes.push_back({m.width, m.height, m.dotClock, m.hTotal, m.vTotal, m.modeFlags});
            break;
          }
        }
        XRRFreeOutputInfo(info);
        screen.outputs.push_back(std::move(out));
      }
      XRRFreeScreenResources(res);
      result = std::move(screen);
    }
  }

  // Syncing first makes errors from requests still in flight reach the ignoring handler rather
  // than the restored one.
  XSync(display, False);
  XSetErrorHandler(old_handler);
  return result;
}

Display* OpenDisplay(const std::string& display_name) {
  return XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
}

// One connection for the life of the system object, opened at the first
// question (and again at the next one while that fails). Besides saving a
// connection per question, a kept connection keeps the server from
// resetting, which a server without other clients (Xvfb) does each time its
// last client leaves; a connection made during the reset is refused.
class Connection {
 public:
  explicit Connection(std::string display_name) : display_name_(std::move(display_name)) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::optional<XrandrScreen> Read() {
    if (display_ == nullptr) display_ = OpenDisplay(display_name_);
    if (display_ == nullptr) return std::nullopt;
    return ReadScreen(display_);
  }

 private:
  std::string display_name_;
  Display* display_ = nullptr;
};

}  // namespace

std::optional<XrandrScreen> ReadXrandrScreen(const std::string& display_name) {
  // A connection is opened and closed for this one read, unlike the kept Connection.
  Display* display = OpenDisplay(display_name);
  if (display == nullptr) return std::nullopt;
  std::optional<XrandrScreen> result = ReadScreen(display);
  XCloseDisplay(display);
  return result;
}

XrandrGraphicsSystem::XrandrGraphicsSystem(std::string display_name)
    : reader_([connection = std::make_shared<Connection>(std::move(display_name))] { return connection->Read(); }) {}

// Any snapshot source can stand in for the display here.
XrandrGraphicsSystem::XrandrGraphicsSystem(Reader reader) : reader_(std::move(reader)) {}

SystemVersion XrandrGraphicsSystem::Version() {
  // The version a Windows 8 or later system reports to the program: the
  // DirectX 7 lists then hold 32-bit modes only, the depth of a modern
  // desktop.
  return {6, 2};
}

std::vector<Driver7Desc> XrandrGraphicsSystem::Drivers7() {
  std::vector<Driver7Desc> drivers;
  std::optional<XrandrScreen> screen = reader_();
  if (!screen) return drivers;
  std::vector<XrandrOutput> outputs = OrderedOutputs(std::move(*screen));
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Index 0, the primary or the first connected output, is the null-GUID default driver.
    drivers.push_back({i == 0 ? Guid{} : DriverGuid(outputs[i].name), outputs[i].name});
  }
  return drivers;
}

std::unique_ptr<Driver7> XrandrGraphicsSystem::OpenDriver7(const Driver7Desc& driver) {
  std::optional<XrandrScreen> screen = reader_();
  if (!screen) return nullptr;
  const uint32_t bits = BitsPerPixel(screen->depth);
  std::vector<XrandrOutput> outputs = OrderedOutputs(std::move(*screen));
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A null GUID selects the first output. Any other GUID is compared only with the later
    // outputs, so the first output's own name hash never matches. Null comes back when no output
    // matches or the snapshot fails.
    const bool match = driver.guid.IsNull() ? i == 0 : (i != 0 && DriverGuid(outputs[i].name) == driver.guid);
    if (match) return std::make_unique<XrandrDriver7>(outputs[i], bits);
  }
  return nullptr;
}

std::unique_ptr<Direct3D9> XrandrGraphicsSystem::CreateDirect3D9() {
  std::optional<XrandrScreen> screen = reader_();
  if (!screen) return nullptr;
  const uint32_t bits = BitsPerPixel(screen->depth);
  const Guid identifier = AdapterIdentifierGuid(screen->vendor);
  return std::make_unique<XrandrDirect3D9>(OrderedOutputs(std::move(*screen)), bits, identifier);
}

}  // namespace tessaril::setup
