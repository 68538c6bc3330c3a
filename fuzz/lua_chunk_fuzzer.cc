// Fuzz target: script files as the launcher loads them. The input goes
// through the chunk converter and into Lua's loader (never run). A chunk
// must never make Lua allocate more than a small multiple of its size, and
// a chunk that converts must convert back to itself.
#include <lauxlib.h>
#include <lua.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "platform/lua_chunk.h"

namespace {

size_t limit;

void* LimitedAlloc(void*, void* p, size_t, size_t n) {
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  FUZZ_CHECK(n <= limit);
  return std::realloc(p, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessaril::platform::ChunkStatus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (size_t to : {size_t{4}, size_t{8}}) {
    std::string out;
    if (tessaril::platform::ConvertChunk(input, to, &out) == ChunkStatus::kConverted) {
      std::string back;
      FUZZ_CHECK(tessaril::platform::ConvertChunk(out, static_cast<size_t>(input[8]), &back) ==
                 ChunkStatus::kConverted);
      FUZZ_CHECK(back.size() <= input.size());
      FUZZ_CHECK(input.substr(0, back.size()) == back);  // bytes after the chunk are dropped
    }
  }

  std::string storage;
  const std::string_view chunk = tessaril::platform::PrepareChunk(input, &storage);
  // Lua's own tables, the parser's buffers and what the chunk may hold.
  limit = 256 * 1024 + 64 * size;
  lua_State* L = lua_newstate(LimitedAlloc, nullptr);
  if (L == nullptr) return 0;
  luaL_loadbuffer(L, chunk.data(), chunk.size(), "buf");
  lua_close(L);
  return 0;
}
