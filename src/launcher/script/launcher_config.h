// Reading the launcher's configuration (patch/launcher_config.h) from the
// scripts, and the script start-up order.
#pragma once

#include <functional>
#include <string>

#include "patch/launcher_config.h"
#include "platform/registry.h"

namespace tessaril::patch {
class CPatchEngine;
}

namespace tessaril::launcher {

class CLuaHost;

using patch::Config;
using patch::LauncherConfig;

// Prefixes "http://" unless the text contains "https://" or "http://"
// anywhere, then appends "/" (always).
std::string NormalizeAddress(std::string address);

inline constexpr const char* kLauncherRegistryKey = "Software\\Quillon\\TessarilOnline";

// Reads the configuration after the Local script has run: writes the
// launcher's folder (with a trailing '/') to the registry value named by
// g_reg_path, hands the launch arguments to the scripts, reads the globals.
void ReadConfig(CLuaHost& host, const std::string& launch_args, const std::string& launcher_folder,
                platform::Registry& registry, LauncherConfig* config);

// Loads the local string table script and preloads the texts it gives for
// messages 6 to 33 into the engine's cache.
void LoadStringTable(CLuaHost& host, patch::CPatchEngine& engine);

// The script start-up: Common (then SetServerType(0)), Local (then
// ReadConfig and `after_config`), the string tables. False when Common or
// Local fails.
bool RunScriptStartup(CLuaHost& host, const std::string& launch_args, const std::string& launcher_folder,
                      platform::Registry& registry, patch::CPatchEngine& engine, LauncherConfig* config,
                      const std::function<void()>& after_config);

}  // namespace tessaril::launcher
