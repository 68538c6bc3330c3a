/*
 * Runs the launcher's scripts in a fixed order and copies the globals they set into the launcher
 * configuration. Common runs first and the server type is forced to 0, then Local runs. Only after
 * Local are the folder stored in the registry, the launch arguments handed to the scripts and the
 * globals read. The string tables come last, and a failure there does not fail the start-up.
 */
#include "launcher/script/launcher_config.h"

#include <optional>

#include "launcher/script/lua_host.h"
#include "patch/patch_engine.h"

namespace tessaril::launcher {

std::string NormalizeAddress(std::string address) {
  if (address.find("https://") == std::string::npos && address.find("http://") == std::string::npos) {
    address.insert(0, "http://");
  }
  address += '/';
  return address;
}

void ReadConfig(CLuaHost& host, const std::string& launch_args, const std::string& launcher_folder,
                platform::Registry& registry, LauncherConfig* config) {
  std::string folder = launcher_folder;
  // "/opt/t" becomes "/opt/t/", and "" becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (registry.CreateKey(platform::RegRoot::kCurrentUser, kLauncherRegistryKey)) {
    const std::string value_name = host.GetGlobalString("g_reg_path");
    if (!value_name.empty()) {
      registry.SetString(platform::RegRoot::kCurrentUser, kLauncherRegistryKey, value_name, folder);
    }
  }

  config->g_nation_type = host.GetGlobalInt("g_nation_type");
  if (!launch_args.empty()) {
    // With region 0 and "NonPayTes" anywhere in the arguments, the execute argument is set first,
    // and then AddGameExecuteArgForWeb adds the web arguments.
    if (config->g_nation_type == 0 && launch_args.find("NonPayTes") != std::string::npos) {
      host.CallFunction("SetGameExecuteArg", "s", "2tes2");
    }
    host.CallFunction("AddGameExecuteArgForWeb", "s", launch_args.c_str());
  }

  // These globals are read after the script calls above, so they include any changes those
  // functions make; g_nation_type was read before them. A missing number reads as -1.
  config->g_server_type = host.GetGlobalInt("g_server_type");
  config->g_use_protocol = host.GetGlobalInt("g_use_protocol");
  config->g_inf_file_name = host.GetGlobalString("g_inf_file_name");
  config->g_dpk_file_name = host.GetGlobalString("g_dpk_file_name");
  config->g_patch_allow_name = host.GetGlobalString("g_patch_allow_name");
  config->g_patch_list_name = host.GetGlobalString("g_patch_list_name");
  config->g_web_address = host.GetGlobalString("g_web_address");
  config->g_http_address = host.GetGlobalString("g_http_address");
  config->g_ftp_address = host.GetGlobalString("g_ftp_address");
  config->g_ftp_port = host.GetGlobalInt("g_ftp_port");
  config->g_ftp_path = host.GetGlobalString("g_ftp_path");
  config->g_patch_up_name = host.GetGlobalString("g_patch_up_name");
  config->g_full_address = host.GetGlobalString("g_full_address");
  config->g_ftp_user = host.GetGlobalString("g_ftp_user");
  config->g_ftp_password = host.GetGlobalString("g_ftp_password");

  config->g_web_address = NormalizeAddress(std::move(config->g_web_address));
  config->g_http_address = NormalizeAddress(std::move(config->g_http_address));
}

void LoadStringTable(CLuaHost& host, patch::CPatchEngine& engine) {
  if (!host.LoadScript(kLocalStringTableScript)) return;
  // Ids 6 to 33 give 28 calls. An id whose call fails or returns no string is left out of the
  // cache.
  for (int id = 6; id <= 33; ++id) {
    std::optional<std::string> text;
    if (host.CallFunction("ReqStringTable", "d>s", id, &text) && text) engine.PreloadMsg(id, *text);
  }
}

bool RunScriptStartup(CLuaHost& host, const std::string& launch_args, const std::string& launcher_folder,
                      platform::Registry& registry, patch::CPatchEngine& engine, LauncherConfig* config,
                      const std::function<void()>& after_config) {
  // A state that is already open is reused along with the globals it holds.
  if (!host.HasState() && !host.Open()) return false;
  if (!host.LoadScript(kCommonScript)) return false;
  config->g_server_type = 0;
  host.CallFunction("SetServerType", "d", 0);
  if (!host.LoadScript(kLocalScript)) return false;
  ReadConfig(host, launch_args, launcher_folder, registry, config);
  if (after_config) after_config();
  // The local table loads only after the common one has succeeded.
  if (host.LoadScript(kStringTableScript)) LoadStringTable(host, engine);
  return true;
}

}  // namespace tessaril::launcher
