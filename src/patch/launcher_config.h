// The launcher's configuration, as read from the scripts' globals.
//
// Filled once on the UI thread before the patch worker starts (by the
// launcher's ReadConfig), only read afterwards. The fields carry the names
// of the globals they come from. A missing global, or one of the wrong
// type, gives "" for a text and -1 for a number.
#pragma once

#include <string>

namespace tessaril::patch {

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

}  // namespace tessaril::patch
