// CLuaOption: reads the settings tool's Lua option files and formats the
// lines of the saved one.
//
// Three scripts are read, each named without extension and looked up first
// as a precompiled chunk (".lub", converted from the 32-bit layout by
// platform/lua_chunk.h), then as source (".lua"):
//
//   System\LuaFiles514\OptionInfo   defaults: tables OptionInfoList, CmdOnOffList
//   System\LuaFiles514\MsgString    user-interface texts: table SetupMSG
//   SaveData\OptionInfo             the player's saved settings (same tables as
//                                   the defaults); falls back to the defaults
//                                   file when neither form loads
//
// Paths are game paths below the game folder, resolved without regard to
// case (platform/path.h).
//
// The object owns one Lua 5.1 state with none of the standard libraries:
// option scripts may use the language (assignments, table constructors,
// expressions, control statements) but calling a library function such as
// `print` is a run-time error. The state is never reset, so globals one run
// creates stay visible to later runs. Every lookup loads and runs its script
// again, so a lookup always sees the file as it is now.
//
// Scripts are data: a run is stopped after a fixed number of instructions
// and may not grow the state beyond a fixed amount of memory; a stopped run
// counts as a failed one.
//
// Nothing here reports an error: every lookup yields its default when the
// script is missing, does not compile, fails at run time, or lacks the table
// or the key. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "setup/guid.h"

struct lua_State;
struct lua_Debug;

namespace tessaril::setup {

inline constexpr const char* kSavedOptionScript = "SaveData\\OptionInfo";
inline constexpr const char* kDefaultOptionScript = "System\\LuaFiles514\\OptionInfo";
inline constexpr const char* kMessageScript = "System\\LuaFiles514\\MsgString";

inline constexpr const char* kOptionTable = "OptionInfoList";
inline constexpr const char* kSwitchTable = "CmdOnOffList";
inline constexpr const char* kMessageTable = "SetupMSG";

// The game folder: a folder on a file system, below which game paths are
// resolved.
struct GameFolder {
  platform::FileSystem* fs = &platform::DefaultFileSystem();
  std::string path = ".";

  // The native path of `game_path` ('\'-separated, any case) below it.
  std::string Resolve(std::string_view game_path) const;
};

class CLuaOption {
 public:
  enum class Kind { kNumber, kText };

  // Upper bounds for one script run and for the state's memory.
  static constexpr int kInstructionBudget = 10'000'000;
  static constexpr size_t kMemoryLimit = size_t{64} << 20;
  // Larger script files are not read.
  static constexpr uint64_t kMaxScriptSize = uint64_t{16} << 20;

  explicit CLuaOption(GameFolder folder = {});
  ~CLuaOption();
  CLuaOption(const CLuaOption&) = delete;
  CLuaOption& operator=(const CLuaOption&) = delete;

  // The process-wide reader, for the current folder.
  static CLuaOption& Instance();

  const GameFolder& Folder() const { return folder_; }

  // Loads (compiles, does not run) one of the three scripts above and
  // leaves it on the otherwise empty stack; any other path fails. The saved settings'
  // script creates the globals OptionInfoList and CmdOnOffList as empty
  // tables when it loads, the messages script the global SetupMSG; the
  // fallback from the saved script to the defaults file touches no global.
  bool LoadScript(std::string_view path);

  // Loads and runs the script at `path`, then reads `table[key]`; succeeds
  // only when the value has the type asked for (a numeric string is no
  // number, a number no string). Numbers are truncated toward zero.
  bool LookupNumber(std::string_view path, const char* table, const char* key, int* out);
  bool LookupText(std::string_view path, const char* table, const char* key, std::string* out);
  bool Lookup(std::string_view path, const char* table, const char* key, Kind kind, int* number,
              std::string* text);

  // OptionInfoList[key] / CmdOnOffList[key] of the saved settings.
  int GetSavedOption(const char* key, int def);
  int GetSavedSwitch(const char* key, int def);
  // The same from the defaults file, 0 when missing.
  int GetDefaultOption(const char* key);
  int GetDefaultSwitch(const char* key);
  // OptionInfoList[key] of the saved settings as text ("" when missing);
  // the text ends at its first zero byte.
  std::string GetSavedText(const char* key);
  // TextToGuid of GetSavedText in braced form; the null GUID when the text
  // does not parse.
  Guid GetSavedGuid(const char* key);
  // SetupMSG[key] of the messages file, "" when missing. The text lives in
  // this object until the next call.
  const std::string& GetMsgText(const char* key);

  // One line of the saved file, appended to `sink`, ending in CR LF:
  //   number: <table>["<key>"] = <value>      (signed decimal)
  //   GUID:   <table>["<key>"] = "<braced GUID text>"
  //   text:   <table>["<key>"] = "<text>"     (every '\' doubled, nothing
  //                                            else escaped)
  static void WriteNumberLine(std::string* sink, std::string_view table, std::string_view key, int value);
  static void WriteTextLine(std::string* sink, std::string_view table, std::string_view key,
                            std::string_view text);
  static void WriteGuidLine(std::string* sink, std::string_view table, std::string_view key,
                            const Guid& guid);

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters) or the same
  // without braces (36), upper-case hexadecimal.
  static std::string GuidToText(const Guid& guid, bool braced);
  // Scans the same pattern (hexadecimal digits of either case) as
  // sscanf does: 1 and *out set when all 11 fields convert, -1 for an
  // empty text, 0 otherwise (*out untouched).
  static int TextToGuid(std::string_view text, bool braced, Guid* out);

 private:
  // Reads a script file and compiles it onto the stack.
  bool LoadChunkFile(const std::string& game_path);
  bool LoadFirstForm(std::string_view path);
  void ReclaimAfterFailure();
  static void* Allocate(void* ud, void* ptr, size_t old_size, size_t new_size);
  static void StopRunawayScript(lua_State* L, lua_Debug* ar);

  GameFolder folder_;
  lua_State* L_ = nullptr;
  size_t memory_used_ = 0;
  bool limit_memory_ = false;
  std::string message_;
};

}  // namespace tessaril::setup
