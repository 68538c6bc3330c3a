/*
 * Keeps one process-wide settings record in a function-local static slot and maps the saved file's
 * key names onto the record's int fields. CrateInstance fills the slot only while it is empty,
 * GetInstance hands out the raw pointer and DestroyInstance frees it. ResetToDefaults mixes fixed
 * values with defaults read through the CLuaOption. OptionField and SwitchField let the store read
 * and write fields by key text.
 */
#include "setup/registry.h"

#include "setup/lua_option.h"

namespace tessaril::setup {

CRegistry::~CRegistry() = default;

std::unique_ptr<CRegistry>& CRegistry::Slot() {
  // Created on the first call and destroyed at process exit, unless DestroyInstance has already
  // reset it.
  static std::unique_ptr<CRegistry> instance;
  return instance;
}

bool CRegistry::CrateInstance() {
  // A second call while a record exists returns false and leaves the existing record in place.
  if (Slot() != nullptr) return false;
  auto record = std::make_unique<CRegistry>();
  if (record->usable == 0) return false;
  Slot() = std::move(record);
  return true;
}

void CRegistry::DestroyInstance() { Slot().reset(); }

// Null before CrateInstance succeeds and after DestroyInstance.
CRegistry* CRegistry::GetInstance() { return Slot().get(); }

void CRegistry::ResetToDefaults(CLuaOption& lua) {
  full_screen = 0;
  width = 0;
  height = 0;
  bit_per_pixel = 16;
  device_cnt = 0;
  mode_cnt = 0;
  sprite_mode = 2;
  texture_mode = 2;
  guid_device = Guid{};
  guid_driver = Guid{};
  device_name.Set("");
  render_system = lua.GetDefaultOption("RENDERSYSTEM");
  dx9_device_id = Guid{};
  dx9_device_name.Set("");
  sound_mode = 1;
  speaker_type = 0;
  digital_rate_type = 0;
  digital_bits_type = 0;
  provider_name.Set("No Provider");
  bgm_volume = lua.GetDefaultOption("Bgm_Volume");
  effect_volume = lua.GetDefaultOption("Effect_Volume");
  bgm = lua.GetDefaultSwitch("/bgm");
  sound = lua.GetDefaultSwitch("/sound");
  mouse_exclusive = lua.GetDefaultOption("MouseExclusive");
  // The offset of 2 skips "/bgm" and "/sound", so switches[0] takes "/notrade" and switches[20]
  // takes "/lightmap".
  for (size_t i = 0; i < kSwitchCount; ++i) switches[i] = lua.GetDefaultSwitch(kCmdOnOffKeys[2 + i]);
}

int* CRegistry::OptionField(std::string_view key) {
  // The member pointers follow the first twelve kOptionInfoKeys: index 0 "Bgm_Volume" is
  // bgm_volume and index 11 "RENDERSYSTEM" is render_system. If either list is reordered, keys map
  // to the wrong fields.
  int CRegistry::*const fields[kOptionNumberCount] = {
      &CRegistry::bgm_volume,    &CRegistry::effect_volume, &CRegistry::mouse_exclusive,
      &CRegistry::full_screen,   &CRegistry::width,         &CRegistry::height,
      &CRegistry::bit_per_pixel, &CRegistry::device_cnt,    &CRegistry::mode_cnt,
      &CRegistry::sprite_mode,   &CRegistry::texture_mode,  &CRegistry::render_system};
  for (size_t i = 0; i < kOptionNumberCount; ++i) {
    // The match is exact and case-sensitive, and only the first twelve keys are tried, so
    // "DX9DEVICEID" returns null.
    if (key == kOptionInfoKeys[i]) return &(this->*fields[i]);
  }
  return nullptr;
}

int* CRegistry::SwitchField(std::string_view key) {
  if (key == kCmdOnOffKeys[0]) return &bgm;
  if (key == kCmdOnOffKeys[1]) return &sound;
  for (size_t i = 0; i < kSwitchCount; ++i) {
    if (key == kCmdOnOffKeys[2 + i]) return &switches[i];
  }
  return nullptr;
}

}  // namespace tessaril::setup
