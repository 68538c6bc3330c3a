// Texts the archive tool prints or reads: entry names in JSON, in Lua string
// literals and on a terminal, and the delete-list script.
//
// Entry names are byte strings in the game's code page, not necessarily
// UTF-8, and come from files of unknown origin. Every function here accepts
// any bytes and produces output that is well-formed in its target syntax.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaril::tools {

// A JSON string literal, quotes included. Valid UTF-8 sequences pass
// through; quote, backslash and control characters are escaped; every byte
// that is not part of a valid UTF-8 sequence becomes \u00XX (the byte's
// value as a code point), so the result is valid JSON for any input.
std::string JsonString(std::string_view bytes);

// A Lua 5.1 string literal in double quotes. Backslash and quotes are
// escaped, control bytes (below 0x20 and 0x7F) become \ddd with three
// digits; bytes from 0x80 stay raw, since Lua strings are byte strings.
std::string LuaString(std::string_view bytes);

// A name for one line of a plain listing: control bytes (below 0x20, 0x7F)
// as \xNN so that a name never breaks the line; every other byte raw.
std::string PrintableName(std::string_view bytes);

// The delete-list script as the diff command writes it:
//
//   -- comment
//   DELETE_FILE = {
//     "data\\old.txt",
//   }
//
// Returns the string values of the DELETE_FILE table in order. Accepts
// line comments, single- or double-quoted strings with the Lua 5.1 escapes
// and ',' or ';' as separators; anything else is refused with the line
// number in *error.
bool ParseDeleteScript(std::string_view text, std::vector<std::string>* names, std::string* error);

// The script text for `names` (which should be folded already).
std::string FormatDeleteScript(const std::vector<std::string>& names);

}  // namespace tessaril::tools
