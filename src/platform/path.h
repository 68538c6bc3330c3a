// Paths of the game's own data.
//
// The game data was made for a case-insensitive file system and names its
// files with '\' separators ("Corvane\LuaFiles514\Local\Local"). ResolvePath
// turns such a name into a native path below a base folder, matching every
// component against what exists without regard to ASCII case: "SaveData\x"
// finds an existing "savedata/x". Components that do not exist keep the case
// given, so a file created under the result gets the name the data asked for.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"

namespace tessaril::platform {

// '\' and '/' both separate; empty components are dropped; a path that
// starts with '/' is absolute and ignores `base`. Bytes other than
// ASCII letters compare exactly. When several entries of a folder match, the
// exact spelling wins, else the first in byte order.
std::string ResolvePath(FileSystem& fs, const std::string& base, std::string_view game_path);

// Same, below the current folder ("." as base, result without "./").
std::string ResolvePath(std::string_view game_path);

// ASCII-only case-insensitive equality.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace tessaril::platform
