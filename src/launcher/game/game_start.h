// Starting the game and other programs, the first-run start of the
// settings tool, and the registration of the launcher's URL protocol.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace tessaril::launcher {

inline constexpr const char* kProtocolKey = "ZEVOD-EDO";
// The scheme as this platform's desktop knows it.
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/zevod-edo";
inline constexpr const char* kDesktopEntryName = "tessaril-zevod-edo.desktop";

// The first four bytes of the number file, little-endian; 0 when the file
// is missing or shorter than four bytes.
uint32_t ReadStoredPatchNumber(const std::string& number_file);

// The parameters a started program gets: `args` + " -inf:" + the number.
std::string WithPatchNumber(const std::string& args, uint32_t number);

// Starts `file` with `args` and the stored patch number appended; does not
// wait and reports nothing (the trace sink notes a failure).
void ExecuteWithPatchNumber(const std::string& file, const std::string& args, const std::string& number_file);

// Whether the settings tool starts on this launch: a service region other
// than 0 and nothing named "savedata" in the current folder.
bool NeedsFirstRunSetup(int nation_type);
// Starts "setup.exe" (its native twin on this platform) when needed.
void RunFirstRunSetup(int nation_type);

// Writes the protocol keys under HKEY_CLASSES_ROOT for `folder`, and a
// desktop entry with the scheme handler pointing at `folder`/Tessaril, so
// that browsers start the launcher with the URL as second argument. Parts
// that cannot be written are left out silently.
void RegisterUrlProtocol(platform::Registry& registry, const std::string& folder);

// Where the desktop entry and the default-handler list live.
std::string DesktopEntryPath();
std::string MimeAppsListPath();

// The Exec line value for `program` with a URL placeholder, quoted by the
// desktop entry rules; "" when the path cannot be expressed.
std::string DesktopExecLine(const std::string& program);

}  // namespace tessaril::launcher
