#include "setup/lua_option.h"

#include <lua.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/lua_chunk.h"
#include "platform/path.h"

namespace tessaril::setup {

std::string GameFolder::Resolve(std::string_view game_path) const {
  return platform::ResolvePath(*fs, path, game_path);
}

namespace {

// A number as the tool's original int conversion yields it: truncated
// toward zero; NaN and values outside the int range give INT_MIN, the x86
// conversion's "integer indefinite".
int TruncateToInt(lua_Number d) {
  if (std::isnan(d) || d <= static_cast<lua_Number>(INT_MIN) - 1.0 ||
      d >= static_cast<lua_Number>(INT_MAX) + 1.0) {
    return INT_MIN;
  }
  return static_cast<int>(d);
}

// Lua's file loader skips a first line that starts with '#' (keeping the
// line break, so that line numbers stay right); a precompiled chunk may
// follow such a line.
std::string_view SkipCommentLine(std::string_view contents, std::string* storage) {
  if (contents.empty() || contents.front() != '#') return contents;
  const size_t nl = contents.find('\n');
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : contents.substr(nl + 1);
  if (!rest.empty() && rest.front() == '\x1b') return contents.substr(contents.find('\x1b'));
  storage->assign("\n");
  storage->append(rest);
  return *storage;
}

}  // namespace

CLuaOption::CLuaOption(GameFolder folder) : folder_(std::move(folder)) {
  L_ = lua_newstate(&CLuaOption::Allocate, this);
}

CLuaOption::~CLuaOption() {
  if (L_ != nullptr) lua_close(L_);
}

CLuaOption& CLuaOption::Instance() {
  static CLuaOption instance;
  return instance;
}

void* CLuaOption::Allocate(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* self = static_cast<CLuaOption*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    self->memory_used_ -= old_size;
    return nullptr;
  }
  // Only growth is refused: Lua relies on shrinking never failing. Outside
  // script runs the host's own small allocations always pass, so that an
  // exhausted state fails the next script run, not the host.
  if (self->limit_memory_ && new_size > old_size && self->memory_used_ - old_size + new_size > kMemoryLimit) {
    return nullptr;
  }
  void* p = std::realloc(ptr, new_size);
  if (p == nullptr) return nullptr;
  self->memory_used_ = self->memory_used_ - old_size + new_size;
  return p;
}

void CLuaOption::ReclaimAfterFailure() {
  // A run stopped at the memory limit leaves its garbage behind, and Lua
  // collects only as it allocates: without a full collection now, the next
  // run would fail at its first allocation.
  lua_gc(L_, LUA_GCCOLLECT, 0);
}

void CLuaOption::StopRunawayScript(lua_State* L, lua_Debug*) { luaL_error(L, "script ran too long"); }

bool CLuaOption::LoadChunkFile(const std::string& game_path) {
  const std::string path = folder_.Resolve(game_path);
  if (folder_.fs->IsDirectory(path)) return false;
  std::vector<uint8_t> bytes;
  if (platform::ReadWholeFile(*folder_.fs, path, &bytes, kMaxScriptSize)) return false;
  std::string without_comment;
  const std::string_view contents = SkipCommentLine(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &without_comment);
  std::string converted;
  const std::string_view chunk = platform::PrepareChunk(contents, &converted);
  const std::string chunk_name = "@" + game_path;
  limit_memory_ = true;
  const int status = luaL_loadbuffer(L_, chunk.data(), chunk.size(), chunk_name.c_str());
  limit_memory_ = false;
  if (status != 0) {
    lua_pop(L_, 1);
    ReclaimAfterFailure();
    return false;
  }
  return true;
}

bool CLuaOption::LoadFirstForm(std::string_view path) {
  const std::string base(path);
  return LoadChunkFile(base + ".lub") || LoadChunkFile(base + ".lua");
}

bool CLuaOption::LoadScript(std::string_view path) {
  if (L_ == nullptr) return false;
  lua_settop(L_, 0);  // the stack holds at most the script loaded last
  if (path == kSavedOptionScript) {
    if (LoadFirstForm(path)) {
      // The saved file only assigns into the tables.
      lua_newtable(L_);
      lua_setglobal(L_, kSwitchTable);
      lua_newtable(L_);
      lua_setglobal(L_, kOptionTable);
      return true;
    }
    return LoadFirstForm(kDefaultOptionScript);
  }
  if (path == kDefaultOptionScript) return LoadFirstForm(path);
  if (path == kMessageScript) {
    if (!LoadFirstForm(path)) return false;
    lua_newtable(L_);
    lua_setglobal(L_, kMessageTable);
    return true;
  }
  return false;
}

bool CLuaOption::Lookup(std::string_view path, const char* table, const char* key, Kind kind, int* number,
                        std::string* text) {
  if (L_ == nullptr || !LoadScript(path)) return false;

  lua_sethook(L_, &CLuaOption::StopRunawayScript, LUA_MASKCOUNT, kInstructionBudget);
  limit_memory_ = true;
  const int status = lua_pcall(L_, 0, 0, 0);
  limit_memory_ = false;
  lua_sethook(L_, nullptr, 0, 0);

  bool found = false;
  if (status != 0) {
    lua_settop(L_, 0);
    ReclaimAfterFailure();
  } else {
    lua_getglobal(L_, table);
    if (lua_istable(L_, -1)) {
      lua_pushstring(L_, key);
      lua_rawget(L_, -2);
      if (kind == Kind::kNumber && lua_type(L_, -1) == LUA_TNUMBER) {
        *number = TruncateToInt(lua_tonumber(L_, -1));
        found = true;
      } else if (kind == Kind::kText && lua_type(L_, -1) == LUA_TSTRING) {
        text->assign(lua_tostring(L_, -1));  // up to the first zero byte
        found = true;
      }
    }
  }
  lua_settop(L_, 0);
  return found;
}

bool CLuaOption::LookupNumber(std::string_view path, const char* table, const char* key, int* out) {
  return Lookup(path, table, key, Kind::kNumber, out, nullptr);
}

bool CLuaOption::LookupText(std::string_view path, const char* table, const char* key, std::string* out) {
  return Lookup(path, table, key, Kind::kText, nullptr, out);
}

int CLuaOption::GetSavedOption(const char* key, int def) {
  int v;
  return LookupNumber(kSavedOptionScript, kOptionTable, key, &v) ? v : def;
}

int CLuaOption::GetSavedSwitch(const char* key, int def) {
  int v;
  return LookupNumber(kSavedOptionScript, kSwitchTable, key, &v) ? v : def;
}

int CLuaOption::GetDefaultOption(const char* key) {
  int v;
  return LookupNumber(kDefaultOptionScript, kOptionTable, key, &v) ? v : 0;
}

int CLuaOption::GetDefaultSwitch(const char* key) {
  int v;
  return LookupNumber(kDefaultOptionScript, kSwitchTable, key, &v) ? v : 0;
}

std::string CLuaOption::GetSavedText(const char* key) {
  std::string text;
  return LookupText(kSavedOptionScript, kOptionTable, key, &text) ? text : std::string();
}

Guid CLuaOption::GetSavedGuid(const char* key) {
  Guid guid;
  return TextToGuid(GetSavedText(key), true, &guid) == 1 ? guid : Guid{};
}

const std::string& CLuaOption::GetMsgText(const char* key) {
  if (!LookupText(kMessageScript, kMessageTable, key, &message_)) message_.clear();
  return message_;
}

void CLuaOption::WriteNumberLine(std::string* sink, std::string_view table, std::string_view key, int value) {
  sink->append(table).append("[\"").append(key).append("\"] = ").append(std::to_string(value)).append("\r\n");
}

void CLuaOption::WriteTextLine(std::string* sink, std::string_view table, std::string_view key,
                               std::string_view text) {
  sink->append(table).append("[\"").append(key).append("\"] = \"");
  for (char c : text) {
    if (c == '\\') sink->push_back('\\');
    sink->push_back(c);
  }
  sink->append("\"\r\n");
}

void CLuaOption::WriteGuidLine(std::string* sink, std::string_view table, std::string_view key,
                               const Guid& guid) {
  sink->append(table)
      .append("[\"")
      .append(key)
      .append("\"] = \"")
      .append(GuidToText(guid, true))
      .append("\"\r\n");
}

std::string CLuaOption::GuidToText(const Guid& g, bool braced) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                braced ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                       : "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                g.data1, unsigned{g.data2}, unsigned{g.data3}, unsigned{g.data4[0]}, unsigned{g.data4[1]},
                unsigned{g.data4[2]}, unsigned{g.data4[3]}, unsigned{g.data4[4]}, unsigned{g.data4[5]},
                unsigned{g.data4[6]}, unsigned{g.data4[7]});
  return buf;
}

int CLuaOption::TextToGuid(std::string_view text, bool braced, Guid* out) {
  if (text.empty()) return -1;
  // The widths are maxima, as in the formatting pattern read back by
  // sscanf: what matters is that all 11 fields convert.
  const std::string terminated(text);
  unsigned f[11];
  const int n = std::sscanf(
      terminated.c_str(),
      braced ? "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}" : "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X", &f[0],
      &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10]);
  if (n != 11) return 0;
  out->data1 = f[0];
  out->data2 = static_cast<uint16_t>(f[1]);
  out->data3 = static_cast<uint16_t>(f[2]);
  for (size_t i = 0; i < 8; ++i) out->data4[i] = static_cast<uint8_t>(f[3 + i]);
  return 1;
}

}  // namespace tessaril::setup
