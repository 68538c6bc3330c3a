// CRegistry: the settings tool's in-memory record of every game setting it
// edits.
//
// One record exists per process, made by CrateInstance at start and deleted
// by DestroyInstance at exit; the dialog's pages reach it through
// GetInstance and write into its fields directly. Tests construct records of
// their own. Nothing here touches a file or the registry: loading and saving
// are the steps of settings_store.h, and the defaults that come from the
// game data are read through a CLuaOption (lua_option.h).
//
// Single-threaded, like the whole tool.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "setup/guid.h"

namespace tessaril::setup {

class CLuaOption;

// The keys of the option tables of the Lua option files, in the order the
// saved file lists them. Together (37 names) they are the vocabulary by
// which the tool recognises its own lines in the saved file.
//
// `OptionInfoList`: twelve numbers, then DX9DEVICEID and DX9DEVICENAME,
// which are strings.
inline constexpr std::array<const char*, 14> kOptionInfoKeys = {
    "Bgm_Volume",  "Effect_Volume", "MouseExclusive", "ISFULLSCREENMODE", "WIDTH",
    "HEIGHT",      "BITPERPIXEL",   "DEVICECNT",      "MODECNT",          "SPRITEMODE",
    "TEXTUREMODE", "RENDERSYSTEM",  "DX9DEVICEID",    "DX9DEVICENAME"};
inline constexpr size_t kOptionNumberCount = 12;

// `CmdOnOffList`: the game's chat-command switches, all numbers 0/1.
inline constexpr std::array<const char*, 23> kCmdOnOffKeys = {
    "/bgm",      "/sound", "/notrade",  "/noshift", "/noctrl", "/skillfail", "/notalkmsg", "/notalkmsg2",
    "/showname", "/fog",   "/aura",     "/window",  "/miss",   "/effect",    "/shopping",  "/stateinfo",
    "/loginout", "/snap",  "/itemsnap", "/camera",  "/hoai",   "/merai",     "/lightmap"};
// The switches after "/bgm" and "/sound": the check boxes of the Option page.
inline constexpr size_t kSwitchCount = kCmdOnOffKeys.size() - 2;

// A zero-terminated text in a fixed field of N bytes: at most N - 1
// characters; every byte after the text is zero.
template <size_t N>
class FixedText {
 public:
  static constexpr size_t kSize = N;

  FixedText() = default;
  explicit FixedText(std::string_view text) { Set(text); }

  // Keeps the text up to its first zero byte, cut to N - 1 bytes.
  void Set(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.size() > N - 1) text = text.substr(0, N - 1);
    bytes_.fill(0);
    text.copy(bytes_.data(), text.size());
  }
  std::string_view View() const { return std::string_view(bytes_.data()); }
  const char* c_str() const { return bytes_.data(); }
  // The whole field, terminator and padding included.
  const std::array<char, N>& Bytes() const { return bytes_; }

  bool operator==(const FixedText&) const = default;

 private:
  std::array<char, N> bytes_{};
};

class CRegistry {
 public:
  // Fields are zero (not yet the defaults) until ResetToDefaults.
  CRegistry() = default;
  virtual ~CRegistry();

  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // The process-wide record. CrateInstance fails when one exists already
  // or the new record is not usable.
  static bool CrateInstance();
  static void DestroyInstance();
  static CRegistry* GetInstance();

  // Every field but the kept lines back to its default; the defaults that
  // come from "System\LuaFiles514\OptionInfo" are read through `lua` now
  // (0 where they cannot be read).
  void ResetToDefaults(CLuaOption& lua);

  // The number field stored under `key` of `OptionInfoList` (one of the
  // first kOptionNumberCount keys), or null.
  int* OptionField(std::string_view key);
  const int* OptionField(std::string_view key) const {
    return const_cast<CRegistry*>(this)->OptionField(key);
  }
  // The field of switch `key` of `CmdOnOffList` ("/bgm", "/notrade", ...),
  // or null.
  int* SwitchField(std::string_view key);
  const int* SwitchField(std::string_view key) const {
    return const_cast<CRegistry*>(this)->SwitchField(key);
  }

  // Set at construction and never cleared.
  int usable = 1;

  int full_screen = 0;            // ISFULLSCREENMODE, 0/1
  int width = 0;                  // WIDTH, pixels
  int height = 0;                 // HEIGHT, pixels
  int bit_per_pixel = 0;          // BITPERPIXEL, 16 or 32
  int device_cnt = 0;             // DEVICECNT: DirectX 7 device list position, -1 for none
  int mode_cnt = 0;               // MODECNT: DirectX 7 mode list position, -1 for none
  int sprite_mode = 0;            // SPRITEMODE, 0..2
  int texture_mode = 0;           // TEXTUREMODE, 0..2
  Guid guid_device;               // GUIDDEVICE (DirectX 7)
  Guid guid_driver;               // GUIDDRIVER (DirectX 7)
  FixedText<40> device_name;      // DEVICENAME (DirectX 7)
  int render_system = 0;          // RENDERSYSTEM: 1 = DirectX 7, 2 = DirectX 9
  Guid dx9_device_id;             // DX9DEVICEID
  FixedText<32> dx9_device_name;  // DX9DEVICENAME
  int sound_mode = 0;             // SOUNDMODE: 1 = sound on
  int speaker_type = 0;           // SPEAKERTYPE
  int digital_rate_type = 0;      // DIGITALRATETYPE
  int digital_bits_type = 0;      // DIGITALBITSTYPE
  FixedText<16> provider_name;    // PROVIDERNAME
  int bgm_volume = 0;             // Bgm_Volume, 0..127
  int effect_volume = 0;          // Effect_Volume, 0..127
  int bgm = 0;                    // /bgm, 0/1
  int sound = 0;                  // /sound, 0/1
  int mouse_exclusive = 0;        // MouseExclusive, 0/1
  // /notrade ... /lightmap in the order of kCmdOnOffKeys.
  std::array<int, kSwitchCount> switches{};
  // Lines of the saved file that are not the tool's own, in their order.
  std::vector<std::string> kept_lines;

 private:
  static std::unique_ptr<CRegistry>& Slot();
};

}  // namespace tessaril::setup
