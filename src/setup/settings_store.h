// Where the settings tool keeps the record: the registry values and the
// saved option file, both also read by the game client.
//
// Registry, under HKEY_LOCAL_MACHINE:
//
//   Software\Quillon Soft\MirelSetup   the marker key: created, empty, at every
//                                      start; its existence is its only mark
//   Software\Quillon Soft\Tessaril     the settings key:
//     DEVICENAME       REG_SZ      always 40 bytes: the zero-terminated text
//                                  and zero padding
//     GUIDDEVICE       REG_BINARY  16 bytes, GUID layout (guid.h)
//     GUIDDRIVER       REG_BINARY  16 bytes
//     SOUNDMODE        REG_DWORD   1 = sound on
//     SPEAKERTYPE      REG_DWORD   written as 0, never read
//     DIGITALRATETYPE  REG_DWORD   written as 0, never read
//     DIGITALBITSTYPE  REG_DWORD   written as 0, never read
//     PROVIDERNAME     REG_SZ      always 16 bytes: "No Provider", zero padded;
//                                  never read
//
// Saved option file, "SaveData\OptionInfo.lua" below the game folder: Lua
// source that assigns into OptionInfoList and CmdOnOffList (it does not
// create them: a reader creates both tables before running it). Every line
// ends in CR LF. A save writes, in this order:
//
//   the kept lines: every non-empty line of the previous file that names
//     none of the 37 keys (registry.h), in their order;
//   OptionInfoList["Bgm_Volume"] = 64          twelve number lines in
//   ...                                        kOptionInfoKeys order
//   OptionInfoList["DX9DEVICEID"] = "{0123ABCD-...}"    braced GUID
//   OptionInfoList["DX9DEVICENAME"] = "\\\\.\\DISPLAY1"  every '\' doubled
//   (an empty line)
//   CmdOnOffList["/bgm"] = 1                   23 number lines in
//   ...                                        kCmdOnOffKeys order
//
// The next load drops the tool's own lines and the empty line again, so
// the file does not grow from one save to the next, while lines that other
// programs add survive.
//
// Each file step replaces the file safely (temporary file and rename), so
// a crash leaves the old or the new content, never a torn one. A file that
// cannot be opened for writing is left alone. All failures are silent: the
// tool falls back to defaults and reports no storage error.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"
#include "setup/lua_option.h"
#include "setup/registry.h"

namespace tessaril::setup {

inline constexpr platform::RegRoot kSettingsRoot = platform::RegRoot::kLocalMachine;
inline constexpr const char* kSettingsKey = "Software\\Quillon Soft\\Tessaril";
inline constexpr const char* kMarkerKey = "Software\\Quillon Soft\\MirelSetup";

// The saved file, as read line by line and rewritten, and as appended to;
// the same file on the game's case-insensitive file system.
inline constexpr const char* kSavedFile = "SaveData\\OptionInfo.lua";
inline constexpr const char* kSavedFileForAppend = "savedata\\OptionInfo.lua";

// Larger saved files are treated as unreadable.
inline constexpr uint64_t kMaxSavedFileSize = uint64_t{64} << 20;

// True when `line` contains one of the 37 key names (case-sensitive; the
// switches with their slash), i.e. it is one of the tool's own lines.
bool NamesOptionKey(std::string_view line);

// The load and save sequences of the tool, on one record, with the option
// scripts of `lua`'s game folder and the given registry.
class SettingsStore {
 public:
  SettingsStore(CRegistry& record, CLuaOption& lua, platform::Registry& registry);

  // At start: LoadRegistry, LoadKeptLines, LoadSavedSettings.
  void Load();
  // After a confirmed OK: WriteKeptLines, SaveRegistry, AppendSettings.
  void Save();

  // Resets the record to its defaults, creates the marker key and reads the
  // device and sound values of the settings key. A missing settings key is
  // created with the defaults (SaveRegistry). A value that is missing, of
  // another type or too long keeps its default.
  void LoadRegistry();
  // Appends the non-empty lines of the saved file that name no option key
  // to the record's kept lines. A missing file adds none.
  void LoadKeptLines();
  // Reads every option and switch of the saved file (or, without one, of
  // the defaults file) into the record; a key that is missing keeps the
  // field's current value, except DX9DEVICEID (null) and DX9DEVICENAME ("").
  void LoadSavedSettings();

  // Replaces the saved file with the kept lines.
  void WriteKeptLines();
  // Writes the eight values of the settings key in two groups; a group
  // whose key cannot be created is skipped.
  void SaveRegistry();
  // Appends the 14 option lines, an empty line and the 23 switch lines to
  // the saved file (created when missing).
  void AppendSettings();

  // The text AppendSettings appends for the record.
  static std::string SettingsText(const CRegistry& record);

 private:
  // Replaces the file at game path `path` with `bytes`, but only when the
  // file can be opened for writing (as the tool's C runtime would have).
  bool ReplaceFile(const char* path, const std::string& bytes);

  CRegistry& record_;
  CLuaOption& lua_;
  platform::Registry& registry_;
};

}  // namespace tessaril::setup
