/*
 * Owns the launcher's Lua state and serializes every use of it with a re-entrant lock. The lock is
 * handed back in full while the caller waits on the UI thread or on a message box. Scripts are
 * read from disk, passed through PrepareChunk and run. require is redirected to a searcher that
 * reads modules the same way, along a path built from the executable's folder. CallFunction moves
 * arguments and results through a format string, and the getters fall back to fixed defaults.
 */
#include "launcher/script/lua_host.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "launcher/script/lua_functions.h"
#include "platform/file.h"
#include "platform/lua_chunk.h"
#include "platform/message_box.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tessaril::launcher {

// ---- ReentrantLock ----

void ReentrantLock::Lock() {
  std::unique_lock lock(mutex_);
  const auto me = std::this_thread::get_id();
  // Re-entry only raises the depth. Any other thread waits on free_ until the depth drops to 0.
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  free_.wait(lock, [&] { return depth_ == 0; });
  owner_ = me;
  depth_ = 1;
}

void ReentrantLock::Unlock() {
  std::lock_guard lock(mutex_);
  assert(depth_ > 0 && owner_ == std::this_thread::get_id());
  // Only the last unlock frees the lock: after two Locks and one Unlock, depth 1 is still held.
  if (--depth_ == 0) {
    owner_ = {};
    free_.notify_one();
  }
}

int ReentrantLock::ReleaseAll() {
  std::lock_guard lock(mutex_);
  // A thread that does not hold the lock gets 0, and Reacquire(0) does nothing, so the two calls
  // can be paired on any thread.
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
  const int depth = depth_;
  depth_ = 0;
  owner_ = {};
  free_.notify_one();
  return depth;
}

void ReentrantLock::Reacquire(int depth) {
  if (depth == 0) return;
  std::unique_lock lock(mutex_);
  // Waits like Lock, then restores the whole depth at once. A lock held 3 times, released and
  // reacquired needs 3 unlocks again.
  free_.wait(lock, [&] { return depth_ == 0; });
  owner_ = std::this_thread::get_id();
  depth_ = depth;
}

bool ReentrantLock::HeldByMe() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// ---- helpers ----

int TruncateToInt(double v) {
  // Each bound sits one beyond the int limit and excludes it. 2147483647.9 gives INT_MAX,
  // 2147483648.0 gives INT_MIN, and -2147483648.9 truncates to INT_MIN itself.
  if (std::isnan(v) || v <= static_cast<double>(INT_MIN) - 1.0 || v >= static_cast<double>(INT_MAX) + 1.0) {
    return INT_MIN;
  }
  return static_cast<int>(v);
}

bool ReadScriptFile(const std::string& name, std::string* contents) {
  auto& fs = platform::DefaultFileSystem();
  for (const char* ext : {".lub", ".lua"}) {
    const std::string path = platform::ResolvePath(name + ext);
    std::vector<uint8_t> bytes;
    // A directory with the script's name, or a file that cannot be read (a truthy result), moves
    // on to the next extension.
    if (fs.IsDirectory(path) || platform::ReadWholeFile(fs, path, &bytes)) continue;
    contents->assign(bytes.begin(), bytes.end());
    return true;
  }
  return false;
}

namespace {

// Lua's searcher for `require`, in place of the stock file searcher: it
// walks package.path with the game's case-insensitive paths and loads
// 32-bit precompiled modules like the scripts themselves.
int SearchModule(lua_State* L) {
  const std::string name = luaL_checkstring(L, 1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  const char* templates = lua_tostring(L, -1);
  if (templates == nullptr) luaL_error(L, "'package.path' must be a string");
  std::string module = name;
  for (char& c : module) {
    // Dots become folder separators, so a.b.c is searched as a/b/c.
    if (c == '.') c = '/';
  }
  std::string tried;
  std::string_view rest(templates);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string candidate(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Empty entries, such as the one between ";;", are skipped. Every '?' in an entry is replaced.
    if (candidate.empty()) continue;
    for (size_t q; (q = candidate.find('?')) != std::string::npos;) candidate.replace(q, 1, module);
    // Absolute entries are used as they stand; relative ones go through ResolvePath.
    const std::string path = candidate.front() == '/' ? candidate : platform::ResolvePath(candidate);
    std::vector<uint8_t> bytes;
    if (platform::DefaultFileSystem().IsDirectory(path) ||
        platform::ReadWholeFile(platform::DefaultFileSystem(), path, &bytes)) {
      // When nothing loads, the "no file" lines are returned as a string, and require adds them to
      // its error message.
      tried += "\n\tno file '" + candidate + "'";
      continue;
    }
    std::string storage;
    const std::string_view chunk = platform::PrepareChunk(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &storage);
    const std::string chunk_name = "@" + candidate;
    // A file that exists but fails to load raises an error at once instead of trying the rest of
    // the path.
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), chunk_name.c_str()) != 0) {
      luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name.c_str(), candidate.c_str(),
                 lua_tostring(L, -1));
    }
    return 1;
  }
  lua_pushstring(L, tried.c_str());
  return 1;
}

// "?.lub;.\?.lua;!\lua\?.lua;..." with '!' the launcher's folder.
std::string ModulePath() {
  const std::string exe = platform::ExecutablePath();
  // Without a known executable path the folder is "."; with /opt/t/Tessaril it is /opt/t, which
  // gives /opt/t/lua/?.lua.
  const std::string dir = exe.empty() ? "." : platform::DirName(exe);
  return "?.lub;./?.lua;" + dir + "/lua/?.lua;" + dir + "/lua/?/init.lua;" + dir + "/?.lua;" + dir +
         "/?/init.lua";
}

void InstallModuleSearcher(lua_State* L) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushstring(L, ModulePath().c_str());
  lua_setfield(L, -2, "path");
  lua_getfield(L, -1, "loaders");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, SearchModule);
    lua_rawseti(L, -2, 2);  // the stock searcher of Lua files
  }
  lua_pop(L, 2);
}

}  // namespace

// ---- CLuaHost ----

CLuaHost::CLuaHost() = default;

CLuaHost::~CLuaHost() { Close(); }

void CLuaHost::SetWindow(ScriptWindow* window, platform::UiThread* ui) {
  LuaLock lock(*this);
  window_ = window;
  ui_ = ui;
}

bool CLuaHost::Open() {
  LuaLock lock(*this);
  // Reopening closes the old state first, so every global set by scripts is lost.
  if (state_ != nullptr) lua_close(state_);
  state_ = luaL_newstate();
  if (state_ == nullptr) return false;
  luaL_openlibs(state_);
  InstallModuleSearcher(state_);
  RegisterScriptFunctions(state_, this);
  return true;
}

void CLuaHost::Close() {
  LuaLock lock(*this);
  if (state_ != nullptr) lua_close(state_);
  state_ = nullptr;
}

bool CLuaHost::HasState() {
  LuaLock lock(*this);
  return state_ != nullptr;
}

void CLuaHost::CallOnUiThread(const std::function<void()>& fn) {
  // With no UI thread set, or when already on it, fn runs directly with the lock still held.
  if (ui_ == nullptr || ui_->IsCurrent()) {
    fn();
    return;
  }
  // The full depth is released so the UI thread can use the state while fn runs there, and it is
  // restored afterwards. Other threads may also run scripts in between.
  const int depth = lock_.ReleaseAll();
  ui_->RunSync(fn);
  lock_.Reacquire(depth);
}

void CLuaHost::ShowBox(const std::string& text, const std::string& caption) {
  // A box on another thread waits for the UI thread, which may want the
  // state meanwhile.
  if (ui_ != nullptr && !ui_->IsCurrent()) {
    const int depth = lock_.ReleaseAll();
    platform::Boxes().Show(text, caption);
    lock_.Reacquire(depth);
    return;
  }
  platform::Boxes().Show(text, caption);
}

bool CLuaHost::RunChunk(std::string_view bytes, const std::string& caption) {
  // Either failure leaves the error object on top of the stack. Every script gets the chunk name
  // "buf", and the caption carries the script's name.
  if (luaL_loadbuffer(state_, bytes.data(), bytes.size(), "buf") != 0 || lua_pcall(state_, 0, 0, 0) != 0) {
    const char* msg = lua_tostring(state_, -1);
    std::string text = std::string(msg != nullptr ? msg : "(error object is not a string)") + "\n";
    lua_pop(state_, 1);
    ShowBox(text, caption);
    return false;
  }
  return true;
}

bool CLuaHost::LoadScript(const std::string& name) {
  LuaLock lock(*this);
  if (state_ == nullptr) return false;
  std::string contents;
  // A script that cannot be read returns false without a box; only load and run errors are shown.
  if (!ReadScriptFile(name, &contents)) return false;
  std::string storage;
  return RunChunk(platform::PrepareChunk(contents, &storage), name);
}

bool CLuaHost::CallFunction(const char* function, const char* format, ...) {
  LuaLock lock(*this);
  if (state_ == nullptr) return false;
  lua_State* L = state_;
  // Every exit resets the stack to base, dropping the function, arguments, results or error.
  const int base = lua_gettop(L);
  // A global that is not a function is still pushed. lua_pcall then fails, and the box shows Lua's
  // call error.
  lua_getglobal(L, function);

  va_list args;
  va_start(args, format);
  const char* f = format;
  int narg = 0;
  for (; *f != '\0' && *f != '>'; ++f) {
    if (!lua_checkstack(L, 1)) {
      va_end(args);
      lua_settop(L, base);
      ShowBox("too many arguments", function);
      return false;
    }
    if (*f == 'd') {
      lua_pushnumber(L, va_arg(args, int));
    } else if (*f == 's') {
      lua_pushstring(L, va_arg(args, const char*));
    } else {
      // The remaining arguments cannot be read without their types: the
      // call is skipped.
      va_end(args);
      lua_settop(L, base);
      char text[32];
      std::snprintf(text, sizeof text, "invalid option (%c)", *f);
      ShowBox(text, function);
      return false;
    }
    ++narg;
  }
  // Without '>', f already points at the terminator, so nres is 0. "d>s" gives one argument and
  // one result.
  const char* results = *f == '>' ? f + 1 : f;
  const int nres = static_cast<int>(std::strlen(results));

  // lua_pcall pads missing results with nil and drops any extras, so on success exactly nres
  // values sit above base.
  if (lua_pcall(L, narg, nres, 0) != 0) {
    va_end(args);
    const char* msg = lua_tostring(L, -1);
    std::string text = std::string(msg != nullptr ? msg : "(error object is not a string)") + "\n";
    lua_settop(L, base);
    ShowBox(text, function);
    return false;
  }
  for (int i = 0; i < nres; ++i) {
    // The first result is the deepest: with nres 2, result 0 is at -2 and result 1 at -1.
    const int index = -nres + i;
    switch (results[i]) {
      case 'd': {
        int* out = va_arg(args, int*);
        *out = lua_isnumber(L, index) ? TruncateToInt(lua_tonumber(L, index)) : 0;
        break;
      }
      case 'l': {
        double* out = va_arg(args, double*);
        *out = lua_isnumber(L, index) ? lua_tonumber(L, index) : 0.0;
        break;
      }
      case 's': {
        auto* out = va_arg(args, std::optional<std::string>*);
        size_t len = 0;
        // Numbers count as strings and are converted only on the stack copy. Any other type resets
        // the optional.
        const char* s = lua_isstring(L, index) ? lua_tolstring(L, index, &len) : nullptr;
        if (s != nullptr) {
          *out = std::string(s, len);
        } else {
          out->reset();
        }
        break;
      }
      // An unknown result letter only shows a box, and the call still returns true.
      default: {
        char text[32];
        std::snprintf(text, sizeof text, "invalid option (%c)", results[i]);
        ShowBox(text, function);
        break;
      }
    }
  }
  va_end(args);
  lua_settop(L, base);
  return true;
}

int CLuaHost::GetGlobalInt(const char* name) {
  LuaLock lock(*this);
  if (state_ == nullptr) return 0;
  lua_getglobal(state_, name);
  // A numeric string such as "12" gives 12, 3.7 gives 3, and a missing global gives -1.
  const int v = lua_isnumber(state_, -1) ? TruncateToInt(lua_tonumber(state_, -1)) : -1;
  lua_pop(state_, 1);
  return v;
}

std::string CLuaHost::GetGlobalString(const char* name) {
  LuaLock lock(*this);
  if (state_ == nullptr) return "";
  lua_getglobal(state_, name);
  std::string v;
  // A number global comes back as text, so 5 gives "5". The global itself stays a number, because
  // only the stack copy is converted.
  if (lua_isstring(state_, -1)) {
    size_t len = 0;
    const char* s = lua_tolstring(state_, -1, &len);
    v.assign(s, len);
  }
  lua_pop(state_, 1);
  return v;
}

bool CLuaHost::IsTable(const char* name) {
  LuaLock lock(*this);
  if (state_ == nullptr) return false;
  lua_getglobal(state_, name);
  const bool table = lua_istable(state_, -1);
  lua_pop(state_, 1);
  return table;
}

int CLuaHost::GetTableInt(const char* table, const char* key) {
  LuaLock lock(*this);
  if (state_ == nullptr) return 0;
  lua_getglobal(state_, table);
  // -1 covers both a non-table global and a non-number field. The inner pop removes the field; the
  // outer pop removes the table or whatever stood in its place.
  int v = -1;
  if (lua_istable(state_, -1)) {
    lua_getfield(state_, -1, key);
    if (lua_isnumber(state_, -1)) v = TruncateToInt(lua_tonumber(state_, -1));
    lua_pop(state_, 1);
  }
  lua_pop(state_, 1);
  return v;
}

std::string CLuaHost::GetTableString(const char* table, const char* key) {
  LuaLock lock(*this);
  if (state_ == nullptr) return "";
  lua_getglobal(state_, table);
  std::string v;
  if (lua_istable(state_, -1)) {
    lua_getfield(state_, -1, key);
    if (lua_isstring(state_, -1)) {
      size_t len = 0;
      const char* s = lua_tolstring(state_, -1, &len);
      v.assign(s, len);
    }
    lua_pop(state_, 1);
  }
  lua_pop(state_, 1);
  return v;
}

bool CLuaHost::GetTableTexts(const char* name, std::vector<std::string>* out) {
  LuaLock lock(*this);
  if (state_ == nullptr) return false;
  lua_getglobal(state_, name);
  if (!lua_istable(state_, -1)) {
    lua_pop(state_, 1);
    return false;
  }
  lua_pushnil(state_);
  // Each round pushes a key and a value. Popping only the value leaves the key for the next
  // lua_next, and the final lua_next pops the key itself.
  while (lua_next(state_, -2) != 0) {
    // Only the value is converted; converting a key would upset lua_next.
    if (lua_isstring(state_, -1)) {
      size_t len = 0;
      const char* s = lua_tolstring(state_, -1, &len);
      out->emplace_back(s, len);
    }
    lua_pop(state_, 1);
  }
  lua_pop(state_, 1);
  return true;
}

void CLuaHost::ShowScriptMessage(const char* caption, const char* format, ...) {
  char text[500];
  va_list args;
  va_start(args, format);
  // The text is formatted before the lock is taken, and vsnprintf cuts it to 499 characters plus
  // the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Off the UI thread, ShowBox releases this hold together with any others and restores it before
  // LuaLock's destructor unlocks.
  LuaLock lock(*this);
  ShowBox(text, caption);
}

}  // namespace tessaril::launcher
