/*
 * Binds the launcher's C functions into a Lua state and stores the host in that state's registry,
 * so that each function can find it again. The window functions read all their arguments before
 * WithWindow, so a bad argument raises Lua's error even when there is no window. Without a window,
 * WithWindow does nothing. The other functions call the patch engine or the host directly.
 */
#include "launcher/script/lua_functions.h"

#include <lauxlib.h>
#include <lua.h>

#include <string>

#include "launcher/game/game_start.h"
#include "launcher/script/launcher_config.h"
#include "launcher/script/lua_host.h"
#include "patch/patch_engine.h"

namespace tessaril::launcher {

namespace {

// The registry slot of the host.
char host_key;

// The address of host_key serves as the registry key, so it cannot clash with string keys. This
// needs RegisterScriptFunctions to have run on this same state.
CLuaHost& Host(lua_State* L) {
  lua_pushlightuserdata(L, &host_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* host = static_cast<CLuaHost*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *host;
}

// luaL_checknumber raises an error on a non-number. 3.9 gives 3, -3.9 gives -3 and NaN gives
// INT_MIN.
int Int(lua_State* L, int arg) { return TruncateToInt(luaL_checknumber(L, arg)); }

std::string Text(lua_State* L, int arg) {
  size_t len = 0;
  // Numbers are accepted and converted to text, and the length keeps embedded zero bytes.
  const char* s = luaL_checklstring(L, arg, &len);
  return std::string(s, len);
}

// Runs `fn` with the window on the UI thread; nothing without a window.
template <typename Fn>
void WithWindow(lua_State* L, Fn fn) {
  CLuaHost& host = Host(L);
  if (host.Window() == nullptr) return;
  // The lambda captures by reference. This holds because CallOnUiThread returns only after fn has
  // run.
  host.CallOnUiThread([&] { fn(*host.Window()); });
}

int TraceValue(lua_State* L) {
  const std::string text = Text(L, 1);
  Host(L).ShowBox(text, "Lua error");
  return 0;
}

int CreateButton(lua_State* L) {
  ButtonInfo info;
  info.id = Int(L, 1);
  info.x = Int(L, 2);
  info.y = Int(L, 3);
  info.w = Int(L, 4);
  info.h = Int(L, 5);
  info.tip_style = Int(L, 6);
  info.tip_text = Text(L, 7);
  info.bitmap = Text(L, 8);
  info.enabled = Int(L, 9);
  WithWindow(L, [&](ScriptWindow& w) { w.CreateButton(info); });
  return 0;
}

int ExecuteButton(lua_State* L) {
  const std::string file = Text(L, 1);
  const std::string args = Text(L, 2);
  // An empty number file name in the configuration appends " -inf:0".
  ExecuteWithPatchNumber(file, args, Config().g_inf_file_name);
  return 0;
}

int EndDialog(lua_State* L) {
  WithWindow(L, [](ScriptWindow& w) { w.EndDialog(0); });
  return 0;
}

int IsPatchComplete(lua_State* L) {
  // These are the numbers 1 and 0, not booleans. Both are true in Lua, so scripts must compare the
  // result with 1.
  lua_pushnumber(L, patch::TheEngine().completed ? 1 : 0);
  return 1;
}

int IsRunPatch(lua_State* L) {
  lua_pushnumber(L, patch::TheEngine().running ? 1 : 0);
  return 1;
}

int EnableButton(lua_State* L) {
  const int id = Int(L, 1);
  const bool enable = Int(L, 2) != 0;
  WithWindow(L, [&](ScriptWindow& w) { w.EnableButton(id, enable); });
  return 0;
}

int AddDeleteFileList(lua_State* L) {
  patch::TheEngine().AddDeleteFile(Text(L, 1));
  return 0;
}

int AddTextList(lua_State* L) {
  TextInfo info;
  info.x = Int(L, 1);
  info.y = Int(L, 2);
  info.text = Text(L, 3);
  info.face = Text(L, 4);
  // The size is stored times ten, with the product formed in 64 bits: 12 becomes 120.
  info.point_size = static_cast<int32_t>(static_cast<int64_t>(Int(L, 5)) * 10);
  info.r = Int(L, 6);
  info.g = Int(L, 7);
  info.b = Int(L, 8);
  WithWindow(L, [&](ScriptWindow& w) { w.AddText(info); });
  return 0;
}

int Minimize(lua_State* L) {
  WithWindow(L, [](ScriptWindow& w) { w.Minimize(); });
  return 0;
}

int MessageBox(lua_State* L) {
  const std::string text = Text(L, 1);
  const std::string caption = Text(L, 2);
  Host(L).ShowBox(text, caption);
  return 0;
}

}  // namespace

void RegisterScriptFunctions(lua_State* L, CLuaHost* host) {
  lua_pushlightuserdata(L, &host_key);
  lua_pushlightuserdata(L, host);
  lua_rawset(L, LUA_REGISTRYINDEX);
  static const luaL_Reg kFunctions[] = {
      {"TraceValue", TraceValue},
      {"C_CreateButton", CreateButton},
      {"C_ExecuteButton", ExecuteButton},
      {"C_EndDialog", EndDialog},
      {"C_IsPatchComplete", IsPatchComplete},
      {"C_IsRunPatch", IsRunPatch},
      {"C_EnableButton", EnableButton},
      {"C_AddDeleteFileList", AddDeleteFileList},
      {"C_AddTextList", AddTextList},
      {"C_Minimize", Minimize},
      {"C_MessageBox", MessageBox},
  };
  // lua_register sets each function as a global, replacing any global with the same name.
  for (const luaL_Reg& f : kFunctions) lua_register(L, f.name, f.func);
}

}  // namespace tessaril::launcher
