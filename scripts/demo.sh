#!/usr/bin/env bash
# The whole system on one machine:
#  1. generates a sample game: a resource archive of a few hundred files, a
#     client folder with large files, the launcher's skin (scripts/demo-art.py)
#     and scripts (demo/client), a news page (demo/news);
#  2. publishes it as a publisher would: the complete client with
#     tessaril-publish, patch archives with tessaril-pak diff, bundles with
#     tessaril-bundle, a patch list of four patches;
#  3. serves it on 127.0.0.1 at free ports: nginx with an HTTPS web folder
#     (certificate from a CA made here with openssl) and the full client, and
#     HTTP for patch files and news; vsftpd with a login for more patch files;
#  4. runs the launcher, Tessaril, in a client folder that holds only the
#     launcher's own files (itself, its scripts and skin, and the stand-in
#     game program, which prints its arguments): it installs the client over HTTPS, applies
#     patches 1 and 2 over HTTP, restarts itself (patch 2 moves the patch
#     files to the FTP server), applies patches 3 and 4 over FTP and shows
#     "Patch process completed."; Start then runs the stand-in game client
#     with " -inf:4". With a display the window shows and you press Start;
#     without one (or with --console) the console front-end runs the same
#     and the demo's script presses Start itself;
#  5. checks the result: the number file, the archive (tessaril-pak check,
#     and its contents against the expected files), the installed files, the
#     servers' logs.
# Stops with a non-zero status at the first failing step. Ctrl+C stops the
# servers it started.
#
# Usage: scripts/demo.sh [--console] [--work-dir DIR]
#   --console        the launcher without its window, even with a display
#   --work-dir DIR   work in DIR (made when missing) and keep it afterwards;
#                    without it a temporary folder is used and removed
# Installs the dependencies and builds first; with TESSARIL_BIN_DIR set to a
# folder of built programs it skips both. The FTP server's login and chroot
# need root: the demo continues under sudo when started as another user.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$(pwd)
args=("$@")

console=0
work_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --console) console=1 ;;
    --work-dir)
      [ $# -ge 2 ] || { echo "demo: --work-dir needs a folder" >&2; exit 2; }
      work_dir=$2
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

section() { printf '\n==> %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

if [ -z "${TESSARIL_BIN_DIR:-}" ]; then
  section "Installing dependencies and building"
  bash scripts/install-deps.sh
  bash scripts/build.sh
  TESSARIL_BIN_DIR="$root/build/bin"
fi
TESSARIL_BIN_DIR=$(cd "$TESSARIL_BIN_DIR" && pwd)
for program in tessaril-pak tessaril-bundle tessaril-publish Tessaril; do
  [ -x "$TESSARIL_BIN_DIR/$program" ] || fail "$TESSARIL_BIN_DIR/$program is missing"
done
pak="$TESSARIL_BIN_DIR/tessaril-pak"

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "the FTP server's login and chroot need root, and sudo is missing: run the demo as root"
  section "Continuing as root (sudo): the FTP server's login and chroot need it"
  exec sudo env "TESSARIL_BIN_DIR=$TESSARIL_BIN_DIR" "TMPDIR=${TMPDIR:-/tmp}" \
    "DISPLAY=${DISPLAY:-}" "XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}" \
    bash "$root/scripts/demo.sh" "${args[@]}"
fi

if [ -n "$work_dir" ]; then
  mkdir -p "$work_dir"
  work=$(cd "$work_dir" && pwd)
  [ -z "$(ls -A "$work")" ] || fail "$work is not empty"
  keep=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-demo-XXXXXX")
  keep=0
fi
chmod 755 "$work"  # the FTP server's user reads below it

# ---------------------------------------------------------------------------
# Clean-up: the servers, any launcher still running from the demo's client
# folder (a restarted launcher runs in a session of its own, out of Ctrl+C's
# reach), and the work folder when all went well.
server_pids=()
stop_launchers() {
  local exe="$work/client/Tessaril" proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$exe" ]; then kill -TERM "${proc#/proc/}" 2>/dev/null || true; fi
  done
}
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    # Each server leads a process group of its own (setsid): FTP sessions go too.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_launchers
  stop_servers
  if [ "$status" -ne 0 ]; then
    echo "demo: FAILED (status $status); files kept in $work" >&2
  elif [ "$keep" -eq 0 ]; then
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM
cd "$work"

# ---------------------------------------------------------------------------
section "Generating the sample game"
# text FILE LINES WORD: a text file of LINES numbered lines.
text() {
  local out="" i
  for ((i = 1; i <= $2; i++)); do out+="$3 $i: the quick brown fox jumps over the lazy dog"$'\n'; done
  printf '%s' "$out" >"$1"
}
RANDOM=1234  # the same names and sizes on every run
folders=(
  "Data" "Data/Texture" "Data/Texture/Effect" "Data/Texture/UserInterface"
  "Data/Sprite/Monster" "Data/Sprite/NPC" "Data/Model/Harbor Town" "Data/Wav"
  "Data/Lua Files/Quest" "Data/Lua Files/SkillInfo" "System" "Maps"
)
extensions=(Txt BMP spr ACT lua Wav rsm gat gnd xml)
for i in $(seq 0 299); do
  folder="data1/${folders[$((i % ${#folders[@]}))]}"
  ext="${extensions[$((i % ${#extensions[@]}))]}"
  case $((i % 3)) in
    0) name="Item_${i}.${ext}" ;;
    1) name="mob${i}_Walk.${ext}" ;;
    2) name="NPC-Guide ${i}.${ext}" ;;
  esac
  mkdir -p "$folder"
  if [ $((i % 2)) -eq 0 ]; then
    text "$folder/$name" $((RANDOM % 40 + 1)) "entry $i line"
  else
    head -c $((RANDOM % 6000 + 1)) /dev/urandom >"$folder/$name"
  fi
done
: >"data1/Data/Empty File.txt"
echo "resource archive: $(find data1 -type f | wc -l) files, $(du -sk data1 | cut -f1) KiB"

# The complete client as published: the resource archive, loose files and
# two large ones, and the number file (patch 0) that marks an installation.
mkdir -p published
"$pak" create data1 -o published/data.dpk >/dev/null
printf '\0\0\0\0' >published/Tessaril.inf
for i in $(seq 1 60); do
  mkdir -p published/BGM published/AI published/System published/Manual
  head -c $((RANDOM % 80000 + 16000)) /dev/urandom >"published/BGM/bgm_$(printf %02d "$i").mp3"
  text "published/AI/ai_$i.lua" $((RANDOM % 30 + 1)) "-- rule"
  text "published/System/table_$i.txt" $((RANDOM % 60 + 1)) "row"
  text "published/System/param $i.xml" $((RANDOM % 20 + 1)) "<param/>"
  if [ $((i % 2)) -eq 0 ]; then text "published/Manual/page$i.html" $((RANDOM % 50 + 1)) "<p>manual"; fi
done
mkdir -p published/Movie
head -c 24000000 /dev/urandom >published/Movie/Opening.bik
head -c 12000000 /dev/urandom >"published/BGM/Theme Full.wav"
printf 'The Tessaril client.\n' >published/README.txt
echo "client folder: $(find published -type f | wc -l) files, $(du -sm published | cut -f1) MiB"

section "Drawing the launcher's skin (scripts/demo-art.py)"
cp -r "$root/demo/client" client
cp "$TESSARIL_BIN_DIR/Tessaril" client/Tessaril
cp "$TESSARIL_BIN_DIR/setup" client/setup
python3 "$root/scripts/demo-art.py" client
ls client/skin client/Tessaril.png

# ---------------------------------------------------------------------------
section "Making the patches"
# Patch 1 (archive): files changed, added and removed.
cp -r data1 data2
while IFS= read -r f; do printf 'patched line\n' >>"$f"; done < <(find data2 -type f -name '*.lua' | sort | head -20)
mkdir -p "data2/Data/Texture/New Event"
for i in $(seq 1 12); do printf 'new in patch 1: %d\n' "$i" >"data2/Data/Texture/New Event/Event_${i}.Txt"; done
head -c 3000 /dev/urandom >data2/System/NewSystem.Dll
head -c 50000 /dev/urandom >"data2/Data/Wav/Big Replacement.wav"
find data2 -type f -name '*.rsm' | sort | head -10 | while IFS= read -r f; do rm "$f"; done
"$pak" create data2 -o data2.pak >/dev/null
mkdir -p patch1
"$pak" diff published/data.dpk data2.pak -o patch1/1.dpf
"$pak" list patch1/1.dpf | sed -n '1,6p'
echo "..."
# The removals travel as the delete script of patch 2; the script may also
# name entries itself.
rm "data2/Data/Empty File.txt"
{
  cat patch1/DeleteFiles.lua
  printf 'C_AddDeleteFileList("data\\\\empty file.txt")\n'
} >deletefiles.lua
echo "delete script: $(grep -c '"' deletefiles.lua) entries"

# Patch 2 (bundle, flag 2): the delete script, notes, and settings that move
# the patch files to the FTP server; the launcher restarts after it.
mkdir -p bundle2/Corvane/LuaFiles514/Local
cp deletefiles.lua bundle2/Corvane/LuaFiles514/Local/DeleteFiles.lua
printf 'Patch 2: old models removed; patch files now come over FTP.\n' >bundle2/PatchNotes.txt

# Patch 3 (archive): the autumn event, fetched over FTP.
cp -r data2 data3
mkdir -p "data3/Data/Texture/Autumn Event"
for i in $(seq 1 8); do text "data3/Data/Texture/Autumn Event/Leaf_${i}.Txt" "$i" "leaf"; done
while IFS= read -r f; do printf 'autumn line\n' >>"$f"; done < <(find data3 -type f -name '*.xml' | sort | head -5)
"$pak" create data2 -o data2.pak >/dev/null
"$pak" create data3 -o data3.pak >/dev/null
mkdir -p patch3
"$pak" diff data2.pak data3.pak -o patch3/3.dpf

# Patch 4 (bundle): plain files for the client folder, over FTP.
mkdir -p bundle4/System
text bundle4/System/EventInfo.txt 12 "autumn event"
printf 'Patch 4: the autumn event.\n' >bundle4/PatchNotes.txt

# ---------------------------------------------------------------------------
section "Starting the servers on 127.0.0.1"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# accepting PORT PID: waits until PORT accepts connections (false when PID ended).
accepting() {
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    # Still running a moment after the connection: it was this server that
    # answered, not another program that took the port in between.
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then sleep 0.1; kill -0 "$2" 2>/dev/null; return; fi
    sleep 0.1
  done
  return 1
}

# keep_server PID PORT...: PID accepts on every PORT; it joins the servers to
# stop at the end. Otherwise it is stopped here, and the status is false.
keep_server() {
  local pid=$1 p
  shift
  for p in "$@"; do
    if ! accepting "$p" "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 1
    fi
  done
  server_pids+=("$pid")
}

mkdir -p tls
(
  cd tls
  printf '%s\n' "basicConstraints = critical, CA:FALSE" "keyUsage = critical, digitalSignature" \
    "extendedKeyUsage = serverAuth" "subjectAltName = IP:127.0.0.1, DNS:localhost" >server.ext
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt \
    -days 2 -subj "/CN=Tessaril Demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 1 -out server.crt -days 2 \
    -extfile server.ext 2>/dev/null
)
echo "certificate authority: $work/tls/ca.crt"

mkdir -p server/https/web server/https/full server/http/files server/http/news server/ftp/files nginx vsftpd/empty
cp "$root/demo/news/index.html" server/http/news/index.html
printf 'allow' >server/https/web/patch_allow.txt
printf '1 1.dpf 0\n2 2.vgz 2\n3 3.dpf 0\n4 4.vgz 0\n' >server/https/web/patch.lst

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
started=0
for _ in 1 2 3 4; do
  https_port=$(free_port)
  http_port=$(free_port)
  [ "$https_port" != "$http_port" ] || continue
  cat >nginx/nginx.conf <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 128; }
http {
  types { text/html html; text/plain txt lst lua; }
  default_type application/octet-stream;
  log_format demo '\$server_port \$request_method \$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/access.log demo;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/tls/server.crt;
    ssl_certificate_key $work/tls/server.key;
    root $work/server/https;
  }
  server {
    listen 127.0.0.1:$http_port;
    root $work/server/http;
  }
}
CONF
  setsid "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$work/nginx/nginx.out" 2>&1 &
  if keep_server $! "$https_port" "$http_port"; then
    started=1
    break
  fi
done
[ "$started" -eq 1 ] || { cat nginx/error.log nginx/nginx.out >&2; fail "nginx did not start"; }
echo "nginx: web folder and full client https://127.0.0.1:$https_port/, patch files and news http://127.0.0.1:$http_port/"

# vsftpd checks the login through PAM: pam_userdb with a user database in
# its working folder (built here with db_load); the service file in
# /etc/pam.d is always the same two lines. The user is mapped to the system
# user "ftp" and locked into server/ftp.
ftp_user=patch
ftp_password=patch@tessaril.example
pam_service=tessaril-demo-ftp
pam_text="auth required pam_userdb.so db=tessaril-demo-ftp-users
account required pam_userdb.so db=tessaril-demo-ftp-users"
if [ "$(cat "/etc/pam.d/$pam_service" 2>/dev/null)" != "$pam_text" ]; then
  printf '%s\n' "$pam_text" >"/etc/pam.d/$pam_service.tmp$$"
  mv "/etc/pam.d/$pam_service.tmp$$" "/etc/pam.d/$pam_service"
fi
printf '%s\n%s\n' "$ftp_user" "$ftp_password" >vsftpd/users.txt
db_load -T -t hash -f vsftpd/users.txt vsftpd/tessaril-demo-ftp-users.db
rm vsftpd/users.txt
started=0
for _ in 1 2 3 4; do
  ftp_port=$(free_port)
  cat >vsftpd/vsftpd.conf <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
pasv_enable=YES
port_enable=NO
connect_from_port_20=NO
write_enable=NO
anonymous_enable=NO
local_enable=YES
guest_enable=YES
guest_username=ftp
local_root=$work/server/ftp
chroot_local_user=YES
pam_service_name=$pam_service
delay_failed_login=0
delay_successful_login=0
max_login_fails=1
vsftpd_log_file=$work/vsftpd/vsftpd.log
xferlog_enable=YES
log_ftp_protocol=YES
dual_log_enable=NO
syslog_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$work/vsftpd/empty
CONF
  chmod 600 vsftpd/vsftpd.conf
  (cd vsftpd && exec setsid vsftpd "$work/vsftpd/vsftpd.conf" >"$work/vsftpd/vsftpd.out" 2>&1) &
  if keep_server $! "$ftp_port"; then
    started=1
    break
  fi
done
[ "$started" -eq 1 ] || { cat vsftpd/vsftpd.out >&2; fail "vsftpd did not start"; }
echo "vsftpd: ftp://$ftp_user@127.0.0.1:$ftp_port/files/"
printf '%s\n' "${server_pids[@]}" >servers.pid

# ---------------------------------------------------------------------------
section "Publishing: full client, patch list and patches"
# The launcher's settings name this demo's ports; patch 2 carries the same
# settings switched to FTP.
local_lua=client/Corvane/LuaFiles514/Local/Local.lua
sed -i -e "s|^g_web_address = .*|g_web_address = \"https://127.0.0.1:$https_port/web\"|" \
  -e "s/127\.0\.0\.1:8443/127.0.0.1:$https_port/g" -e "s/127\.0\.0\.1:8080/127.0.0.1:$http_port/g" \
  -e "s/^g_ftp_port = 2121/g_ftp_port = $ftp_port/" "$local_lua"
sed -i "s/127\.0\.0\.1:8080/127.0.0.1:$http_port/g" client/Corvane/LuaFiles514/Common/Common.lua \
  server/http/news/index.html
sed -e 's/^g_use_protocol = 1 .*/g_use_protocol = 0              -- patch files over FTP since patch 2/' \
  "$local_lua" >bundle2/Corvane/LuaFiles514/Local/Local.lua
grep -q '^g_use_protocol = 0' bundle2/Corvane/LuaFiles514/Local/Local.lua || fail "patch 2 settings"

"$TESSARIL_BIN_DIR/tessaril-publish" published -o server/https/full/client.tar --chunk-min 8M --chunk-size 2M \
  --list server/https/full/list.txt --url "https://127.0.0.1:$https_port/full/client.tar"
echo "list file: $(cat server/https/full/list.txt)"
cp patch1/1.dpf server/http/files/1.dpf
"$TESSARIL_BIN_DIR/tessaril-bundle" create bundle2 -o server/http/files/2.vgz
cp patch3/3.dpf server/ftp/files/3.dpf
"$TESSARIL_BIN_DIR/tessaril-bundle" create bundle4 -o server/ftp/files/4.vgz
chmod -R a+rX server
echo "patch list (https://127.0.0.1:$https_port/web/patch.lst):"
sed 's/^/  /' server/https/web/patch.lst
echo "patch files: 1.dpf 2.vgz over HTTP, 3.dpf 4.vgz over FTP"

# ---------------------------------------------------------------------------
export TESSARIL_CA_FILE="$work/tls/ca.crt"
export TESSARIL_REGISTRY_DIR="$work/registry"
export XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache"
export XDG_RUNTIME_DIR="$work/xdg/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A display that cannot be opened gives the launcher's console front-end too.
if [ -n "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && ! xdpyinfo >/dev/null 2>&1; then
  echo "demo: cannot open display $DISPLAY; the launcher runs in the console"
  console=1
fi
if [ "$console" -eq 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  export TESSARIL_HEADLESS=1 TESSARIL_DEMO_PRESS_START=1
  section "Tessaril (console): install, patch, then Start"
else
  unset TESSARIL_HEADLESS TESSARIL_DEMO_PRESS_START
  section "Tessaril: install and patch; press START in the window when it is enabled"
fi
echo "client folder before the run: $(ls client | tr '\n' ' ')"
# The pipe ends when every program holding it has ended: the launcher, the
# launcher it restarts, and the game client.
"$work/client/Tessaril" 2>&1 | tee launcher.log || fail "the launcher ended with status ${PIPESTATUS[0]}"

# ---------------------------------------------------------------------------
section "Checking the result"
# The console prints the status lines; the window shows them. Either way
# Start works only after a completed run.
if [ -n "${TESSARIL_HEADLESS:-}" ]; then
  grep -q '^Patch process completed\.$' launcher.log || fail "the launcher did not complete the patch run"
fi
[ -f client/game-started.txt ] || fail "the game client was not started"
game_args=$(cat client/game-started.txt)
[ "$game_args" = "-lang:en -inf:4" ] || fail "the game client got '$game_args', expected '-lang:en -inf:4'"
number=$(od -An -tu4 client/Tessaril.inf | tr -d ' ')
echo "number file: patch $number"
[ "$number" = 4 ] || fail "Tessaril.inf holds $number, expected 4"
"$pak" check client/data.dpk
"$pak" extract client/data.dpk extracted >/dev/null
# The archive keeps names folded to lower case.
while IFS= read -r f; do
  lower="expected/$(printf '%s' "${f#data3/}" | tr 'A-Z' 'a-z')"
  mkdir -p "$(dirname "$lower")"
  cp "$f" "$lower"
done < <(find data3 -type f)
diff -r expected extracted >/dev/null || fail "data.dpk differs from the expected files (diff -r $work/expected $work/extracted)"
echo "data.dpk holds exactly the expected $(find extracted -type f | wc -l) entries (patches 1 and 3 merged, delete script applied)"
cmp published/Movie/Opening.bik client/Movie/Opening.bik
cmp "published/BGM/Theme Full.wav" "client/BGM/Theme Full.wav"
cmp bundle4/System/EventInfo.txt client/System/EventInfo.txt
echo "installed: $(wc -l <client/uninstall.lst) files listed in uninstall.lst; large files and patch 4's files in place"
[ ! -e client/Corvane/LuaFiles514/Local/DeleteFiles.lua ] || fail "the delete script was not applied"
grep -q '^g_use_protocol = 0' "$local_lua" || fail "patch 2's settings are missing"
grep -Eq "^$https_port GET /full/client.tar 20[06]" nginx/access.log || fail "no full-client download in the nginx log"
for f in 1.dpf 2.vgz; do
  grep -Eq "^$http_port GET /files/$f 200" nginx/access.log || fail "$f was not fetched over HTTP"
done
for f in 3.dpf 4.vgz; do
  grep -q "\"RETR .*$f\"" vsftpd/vsftpd.log || fail "$f was not fetched over FTP"
done
grep -q "OK LOGIN: Client \"127.0.0.1\"" vsftpd/vsftpd.log || fail "no FTP login in the vsftpd log"
echo "servers: full client over HTTPS, 1.dpf and 2.vgz over HTTP, 3.dpf and 4.vgz over FTP as $ftp_user"
echo "registry: $(grep -h TessarilPath "$TESSARIL_REGISTRY_DIR"/*.reg)"

stop_servers
section "Demo finished; the game client was started with: $game_args"
