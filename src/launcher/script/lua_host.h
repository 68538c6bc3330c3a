// The launcher's Lua state and what the launcher does with it.
//
// One CLuaHost owns the state. The scripts ship with the game data in the
// launcher's folder, named without extension; the precompiled form (".lub")
// is preferred over source (".lua"). Errors of scripts and called
// functions are shown in a message box and reported by the result.
//
// Threads: the UI thread and the patch worker both use the state. Every
// operation holds the host's lock (re-entrant for the thread holding it,
// so C functions called from Lua can use the host again). When a C function
// running on a worker needs the window, it hands the call to the UI thread
// through CallOnUiThread, which lets go of the lock while it waits: the UI
// thread may then run scripts itself, and never waits for a lock whose
// holder waits for the UI thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/script/script_window.h"
#include "platform/ui_thread.h"

struct lua_State;

namespace tessaril::launcher {

// Script names of the launcher, relative to its folder.
inline constexpr const char* kCommonScript = "Corvane\\LuaFiles514\\Common\\Common";
inline constexpr const char* kLocalScript = "Corvane\\LuaFiles514\\Local\\Local";
inline constexpr const char* kStringTableScript = "Corvane\\LuaFiles514\\Common\\Stringtable_F";
inline constexpr const char* kLocalStringTableScript = "Corvane\\LuaFiles514\\Local\\Stringtable";
inline constexpr const char* kDeleteFilesScript = "Corvane\\LuaFiles514\\Local\\DeleteFiles";

// A lock one thread may take several times, and give up entirely while it
// waits for something else.
class ReentrantLock {
 public:
  void Lock();
  void Unlock();
  // Gives the lock up however often this thread holds it; returns that count.
  int ReleaseAll();
  void Reacquire(int depth);
  bool HeldByMe() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

class CLuaHost {
 public:
  CLuaHost();
  ~CLuaHost();
  CLuaHost(const CLuaHost&) = delete;
  CLuaHost& operator=(const CLuaHost&) = delete;

  // The window the C functions reach and the thread it lives on; null
  // until a window exists (the functions then do nothing).
  void SetWindow(ScriptWindow* window, platform::UiThread* ui);

  // A new state with the standard libraries and the launcher's C functions.
  bool Open();
  void Close();
  bool HasState();

  // Loads and runs the script `name` (without extension).
  bool LoadScript(const std::string& name);

  // Calls the global function `function`. `format` lists the argument
  // types, then optionally '>' and the result types:
  //   arguments: 'd' int, 's' const char*
  //   results:   'd' int*, 'l' double*, 's' std::optional<std::string>*
  // A result of the wrong type gives 0, 0.0 or no text.
  bool CallFunction(const char* function, const char* format, ...);

  // 0 without a state; -1 when not a number (numeric strings count).
  int GetGlobalInt(const char* name);
  // "" without a state or when not a string or number.
  std::string GetGlobalString(const char* name);
  bool IsTable(const char* name);
  // 0 without a state; -1 when the global is not a table or the field not
  // a number.
  int GetTableInt(const char* table, const char* key);
  std::string GetTableString(const char* table, const char* key);

  // Appends the text of every value of the global table `name` that has
  // one (strings and numbers), in traversal order; false when the global
  // is not a table.
  bool GetTableTexts(const char* name, std::vector<std::string>* out);

  // A message box with `caption` and at most 499 characters of text.
  void ShowScriptMessage(const char* caption, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Runs `fn` on the UI thread (directly when already there), letting go of
  // the state while waiting. Called by C functions that reach the window.
  void CallOnUiThread(const std::function<void()>& fn);
  // A message box (OK); off the UI thread it lets go of the state while
  // the box is up.
  void ShowBox(const std::string& text, const std::string& caption);

  ScriptWindow* Window() const { return window_; }
  // The state, for tests and for code that already holds the lock.
  lua_State* State() const { return state_; }
  ReentrantLock& Lock() { return lock_; }

 private:
  bool RunChunk(std::string_view bytes, const std::string& caption);

  lua_State* state_ = nullptr;
  ReentrantLock lock_;
  ScriptWindow* window_ = nullptr;
  platform::UiThread* ui_ = nullptr;
};

// Holds a host's lock for a scope.
class LuaLock {
 public:
  explicit LuaLock(CLuaHost& host) : lock_(host.Lock()) { lock_.Lock(); }
  ~LuaLock() { lock_.Unlock(); }
  LuaLock(const LuaLock&) = delete;
  LuaLock& operator=(const LuaLock&) = delete;

 private:
  ReentrantLock& lock_;
};

// Truncates toward zero like the Windows program's conversion; NaN and
// values outside int give INT_MIN.
int TruncateToInt(double v);

// Reads a script file: ".lub" first, then ".lua"; false when neither opens.
bool ReadScriptFile(const std::string& name, std::string* contents);

}  // namespace tessaril::launcher
