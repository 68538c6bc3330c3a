-- The service's own settings. scripts/demo.sh puts in the ports its
-- servers got: the web folder moves to HTTPS (a scheme may be given or
-- left out; without one it is HTTP), 8443 is the full client's HTTPS
-- server, 8080 serves patch files and news, 2121 is the FTP server.

g_nation_type = 0
g_server_type = 2
g_use_protocol = 1              -- patch files over HTTP; 0: over FTP
g_inf_file_name = "Tessaril.inf"
g_dpk_file_name = "data.dpk"
g_patch_allow_name = "patch_allow.txt"
g_patch_list_name = "patch.lst"
g_web_address = "127.0.0.1:8080/web"
g_http_address = "http://127.0.0.1:8080/files"
g_ftp_address = "127.0.0.1"
g_ftp_port = 2121
g_ftp_path = "/files"
-- Server type 2 of region 0 logs in to the FTP server; others are anonymous.
g_ftp_user = "patch"
g_ftp_password = "patch@tessaril.example"
g_patch_up_name = "Tessaril.new"
g_full_address = "https://127.0.0.1:8443/full/list.txt"
g_reg_path = "TessarilPath"
