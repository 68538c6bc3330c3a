// The launcher's configuration, read from the scripts' globals.
//
// LauncherConfig is filled once by ReadConfig on the UI thread, before the
// patch worker starts, and only read afterwards. Its fields carry the names
// of the globals they come from. A missing global, or one of the wrong
// type, gives "" for a text and -1 for a number.
#pragma once

#include <functional>
#include <string>

#include "platform/registry.h"

namespace tessaril::patch {
class CPatchEngine;
}

namespace tessaril::launcher {

class CLuaHost;

struct LauncherConfig {
  int g_nation_type = 0;   // service region
  int g_server_type = 0;
  int g_use_protocol = 0;  // 1: patch files over HTTP, else FTP
  int g_ftp_port = 0;
  std::string g_inf_file_name;  // number file: last applied patch
  std::string g_dpk_file_name;  // main resource archive
  std::string g_patch_allow_name;
  std::string g_patch_list_name;
  std::string g_web_address;   // normalised
  std::string g_http_address;  // normalised
  std::string g_ftp_address;
  std::string g_ftp_path;
  std::string g_patch_up_name;  // a new launcher executable
  std::string g_full_address;   // full-client list file
  // The patch server's FTP login. Secret: never logged or shown.
  std::string g_ftp_user;
  std::string g_ftp_password;
};

// The process's configuration.
LauncherConfig& Config();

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
