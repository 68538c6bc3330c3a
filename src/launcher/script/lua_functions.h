// The C functions the launcher gives its scripts.
//
//   TraceValue(text)                          message box, caption "Lua error"
//   C_CreateButton(id, x, y, w, h, tipStyle, tipText, bitmap, enabled)
//   C_ExecuteButton(file, arguments)          starts a program (" -inf:N" added)
//   C_EndDialog()                             ends the main window
//   C_IsPatchComplete() -> 1 or 0             a patch run has completed
//   C_IsRunPatch() -> 1 or 0                  the patch worker runs
//   C_EnableButton(id, enable)
//   C_AddDeleteFileList(name)                 archive entry to remove at the next commit
//   C_AddTextList(x, y, text, face, size, r, g, b)
//   C_Minimize()
//   C_MessageBox(text, caption)
//
// Numbers are truncated toward zero; a missing or wrong argument raises
// Lua's argument error, which ends the calling chunk or function. Calls that
// reach the window run on the UI thread.
#pragma once

struct lua_State;

namespace tessaril::launcher {

class CLuaHost;

// Registers the functions as globals, in the order above.
void RegisterScriptFunctions(lua_State* L, CLuaHost* host);

}  // namespace tessaril::launcher
