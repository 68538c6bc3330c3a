// Precompiled Lua 5.1 chunks between the 32-bit and the 64-bit layout.
//
// The game ships precompiled scripts (".lub") made by a 32-bit compiler:
// 4-byte int, size_t and instruction, 8-byte numbers, little-endian. Lua
// on this platform has an 8-byte size_t and refuses them. In the 5.1 dump
// format only the string lengths are size_t, so converting means rewriting
// the header's size_t byte and every string length; everything else is
// copied. A converted chunk is byte for byte what a native compiler writes.
//
// Lua 5.1 believes the counts and lengths of a chunk and allocates for them
// before reading, so a damaged chunk could make it allocate gigabytes. Every
// chunk therefore passes through the converter, native ones too: counts and
// lengths beyond the remaining bytes are damage, and the chunk handed to Lua
// ends before the damaged field.
//
// Dump format (lundump.c): header of 12 bytes, then a function:
//   string source; int linedefined, lastlinedefined;
//   byte nups, numparams, is_vararg, maxstacksize;
//   int n, n instructions;
//   int n, n constants (byte type: nil | bool byte | number | string);
//   int n, n functions (recursively);
//   int n, n ints (line info);
//   int n, n locals (string name, int startpc, int endpc);
//   int n, n strings (upvalue names).
// A string is a size_t length (0 for none) and that many bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::platform {

enum class ChunkStatus {
  kNotAChunk,  // source text, not a precompiled chunk
  kAsIs,       // a layout this converter does not handle (Lua rejects it)
  kConverted,  // *out holds the checked chunk in the wanted layout
  kDamaged,    // *out holds the chunk converted up to the damage; Lua
               // reports the damage when it loads it
};

// Converts a precompiled chunk to size_t fields of `size_t_bytes` (4 or 8).
ChunkStatus ConvertChunk(std::string_view chunk, size_t size_t_bytes, std::string* out);

// The bytes to hand to luaL_loadbuffer for `contents` of a script file on
// this platform: source text as it is, chunks checked and converted.
std::string_view PrepareChunk(std::string_view contents, std::string* storage);

}  // namespace tessaril::platform
