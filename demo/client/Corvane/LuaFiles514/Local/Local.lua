-- The service's own settings.

g_nation_type = 1
g_server_type = 0
g_use_protocol = 1
g_inf_file_name = "Tessaril.inf"
g_dpk_file_name = "data.dpk"
g_patch_allow_name = "patch_allow.txt"
g_patch_list_name = "patch.lst"
g_web_address = "127.0.0.1:8080/web"
g_http_address = "http://127.0.0.1:8080/files"
g_ftp_address = "127.0.0.1"
g_ftp_port = 2121
g_ftp_path = "/files"
g_ftp_user = "patch"
g_ftp_password = "patch-password"
g_patch_up_name = "Tessaril.new"
g_full_address = "http://127.0.0.1:8080/full/list.txt"
g_reg_path = "TessarilPath"

-- Entries of the resource archive that the next patch commit removes.
C_AddDeleteFileList("data\\obsolete\\old.bmp")
