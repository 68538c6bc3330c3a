#!/usr/bin/env bash
# Demonstrates the project end to end:
#  - the resource archive tool, tessaril-pak: packs a generated game folder
#    into a main archive, makes a patch from a changed copy (diff), merges
#    the patch and its delete list into the main archive, checks it,
#    compares the extracted files with the changed folder, and repacks it;
#  - tessaril-bundle and a patch server (nginx on loopback) with three
#    patches: the archive patch, a bundle and one more archive;
#  - the launcher, Tessaril, without a window: a browser launch reads the
#    sample scripts in demo/client, registers the protocol, starts the
#    settings tool on first run, installs the complete client from the
#    archive tessaril-publish made, patches it from the server, merges the
#    archives, applies the bundle's delete script and starts the game.
# Stops with a non-zero status at the first failing step.
#
# Installs the dependencies and builds first. With TESSARIL_BIN_DIR set to a
# folder holding already built programs, it skips both.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$(pwd)

section() { printf '\n==> %s\n' "$*"; }

if [ -z "${TESSARIL_BIN_DIR:-}" ]; then
  section "Installing dependencies and building"
  bash scripts/install-deps.sh
  bash scripts/build.sh
  TESSARIL_BIN_DIR="$root/build/bin"
fi
pak="$TESSARIL_BIN_DIR/tessaril-pak"
[ -x "$pak" ] || { echo "demo: $pak is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-demo-XXXXXX")
finish() {
  status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "demo: FAILED (status $status); files kept in $work" >&2
  fi
}
trap finish EXIT
cd "$work"

# ---------------------------------------------------------------------------
section "Generating a sample game folder"
folders=(
  "Data" "Data/Texture" "Data/Texture/Effect" "Data/Texture/UserInterface"
  "Data/Sprite/Monster" "Data/Sprite/NPC" "Data/Model/Prontera" "Data/Wav"
  "Data/Lua Files/Quest" "Data/Lua Files/SkillInfo" "System" "Maps"
)
extensions=(Txt BMP spr ACT lua Wav rsm gat gnd xml)
RANDOM=1234  # the same folder on every run
for i in $(seq 0 299); do
  folder="game/${folders[$((i % ${#folders[@]}))]}"
  ext="${extensions[$((i % ${#extensions[@]}))]}"
  case $((i % 3)) in
    0) name="Item_${i}.${ext}" ;;
    1) name="mob${i}_Walk.${ext}" ;;
    2) name="NPC-Guide ${i}.${ext}" ;;
  esac
  mkdir -p "$folder"
  if [ $((i % 2)) -eq 0 ]; then
    # Text: repetitive lines that compress well.
    for line in $(seq 1 $((RANDOM % 40 + 1))); do
      printf 'entry %d line %d: the quick brown fox jumps over the lazy dog\n' "$i" "$line"
    done >"$folder/$name"
  else
    head -c $((RANDOM % 6000 + 1)) /dev/urandom >"$folder/$name"
  fi
done
: >"game/Data/Empty File.txt"
echo "$(find game -type f | wc -l) files in $(find game -type d | wc -l) folders," \
  "$(du -sk game | cut -f1) KiB"

section "create: packing the folder into main.pak"
"$pak" create game -o main.pak
listing=$("$pak" list main.pak)
sed -n '1,8p' <<<"$listing"
echo "..."

# ---------------------------------------------------------------------------
section "Making a changed copy (files changed, added and removed)"
cp -r game changed
changed=0
while IFS= read -r f; do
  printf 'patched line\n' >>"$f"
  changed=$((changed + 1))
done < <(find changed -type f -name '*.lua' | sort | head -20)
mkdir -p "changed/Data/Texture/New Event"
for i in $(seq 1 12); do
  printf 'new in this patch: %d\n' "$i" >"changed/Data/Texture/New Event/Event_${i}.Txt"
done
head -c 3000 /dev/urandom >"changed/System/NewSystem.Dll"
head -c 50000 /dev/urandom >"changed/Data/Wav/Big Replacement.wav"
removed=0
while IFS= read -r f; do
  rm "$f"
  removed=$((removed + 1))
done < <(find changed -type f -name '*.rsm' | sort | head -10)
echo "$changed changed, 14 added, $removed removed"
"$pak" create changed -o changed.pak

section "diff: patch.dpf and DeleteFiles.lua from main.pak to changed.pak"
mkdir patch
"$pak" diff main.pak changed.pak -o patch/patch.dpf

section "list: the patch"
"$pak" list patch/patch.dpf
echo
cat patch/DeleteFiles.lua

# ---------------------------------------------------------------------------
section "merge: the patch and its delete list into main.pak"
"$pak" merge main.pak patch/patch.dpf --delete-lua patch/DeleteFiles.lua

section "check: main.pak after the merge"
"$pak" check main.pak

section "extract: main.pak compared with the changed folder"
"$pak" extract main.pak extracted
# The archive keeps names folded to lower case; compare with such a copy.
while IFS= read -r f; do
  rel="${f#changed/}"
  lower="expected/${rel,,}"
  mkdir -p "$(dirname "$lower")"
  cp "$f" "$lower"
done < <(find changed -type f)
diff -r expected extracted
echo "extracted files match the changed folder"

# ---------------------------------------------------------------------------
section "repack: a compact copy without free space"
"$pak" repack main.pak -o repacked.pak

section "check: the repacked archive"
"$pak" check repacked.pak
rm -rf extracted
"$pak" extract repacked.pak extracted >/dev/null
diff -r expected extracted
echo "repacked archive holds the same files"

# ---------------------------------------------------------------------------
section "Patch server: nginx on loopback with three patches"
mkdir -p server/web server/files nginx
printf 'allow' >server/web/patch_allow.txt
# Patch 1: the archive patch made above. Patch 2: a bundle with a script
# that removes an entry at the commit. Patch 3: one more small archive.
cp patch/patch.dpf server/files/1.dpf
mkdir -p bundle/Corvane/LuaFiles514/Local
printf 'DELETE_FILE = { "data\\\\empty file.txt" }\n' >bundle/Corvane/LuaFiles514/Local/DeleteFiles.lua
printf 'Patched by the demo.\n' >bundle/NOTICE.txt
"$TESSARIL_BIN_DIR/tessaril-bundle" create bundle -o server/files/2.vgz
"$TESSARIL_BIN_DIR/tessaril-bundle" list server/files/2.vgz
mkdir -p third/Data
printf 'added by patch 3\n' >third/Data/Third.txt
"$pak" create third -o server/files/3.dpf
printf '1 1.dpf 0\n2 2.vgz 0\n3 3.dpf 0\n' >server/web/patch.lst

nginx_pid=
stop_nginx() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; nginx_pid=; }
trap 'stop_nginx; finish' EXIT
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  cat >nginx/nginx.conf <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/server; }
}
CONF
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/web/patch.lst" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  if curl -s -o /dev/null "http://127.0.0.1:$port/web/patch.lst"; then break; fi
  stop_nginx
done
[ -n "$nginx_pid" ] || { echo "demo: nginx did not start" >&2; cat nginx/error.log >&2; exit 1; }
echo "serving $work/server on http://127.0.0.1:$port/"

# ---------------------------------------------------------------------------
section "tessaril-publish: the complete client for first installs"
mkdir -p published server/full
cp main.pak published/data.dpk
printf '\0\0\0\0' >published/Tessaril.inf
printf 'The Tessaril client, as installed.\n' >published/README.txt
head -c 20000000 /dev/urandom >published/sound.pak
"$TESSARIL_BIN_DIR/tessaril-publish" published -o server/full/client.tar --chunk-min 8M --chunk-size 2M \
  --list server/full/list.txt --url "http://127.0.0.1:$port/full/client.tar"
cat server/full/list.txt

# ---------------------------------------------------------------------------
section "Tessaril: a browser launch installs the client, patches it and starts the game"
cp -r "$root/demo/client" client
cp "$TESSARIL_BIN_DIR/Tessaril" client/Tessaril
sed -i "s/127.0.0.1:8080/127.0.0.1:$port/" client/Corvane/LuaFiles514/Local/Local.lua
export TESSARIL_HEADLESS=1 TESSARIL_REGISTRY_DIR="$work/registry"
export XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_RUNTIME_DIR="$work"
url="zevod-edo:-server&$(printf 'NonPayTes 1' | base64)&channel=2"
echo "URL: $url"
client/Tessaril "$url"
for _ in $(seq 50); do [ -f client/game-started.txt ] && break; sleep 0.1; done
echo "game client arguments: $(cat client/game-started.txt)"
grep -q -- '-inf:3$' client/game-started.txt
cmp client/sound.pak published/sound.pak
echo "installed: $(wc -l <client/uninstall.lst) files listed in uninstall.lst"

section "The client after the run"
printf 'stored patch number: %d\n' "$(od -An -tu4 client/Tessaril.inf)"
cat client/NOTICE.txt
"$pak" check client/data.dpk
"$pak" list client/data.dpk | grep -i 'third.txt'
if "$pak" list client/data.dpk | grep -q 'empty file.txt'; then
  echo "demo: the delete script was not applied" >&2
  exit 1
fi
echo "data\\empty file.txt was removed by the bundle's delete script"

section "Registry written by the launcher"
cat "$work/registry/HKEY_CURRENT_USER.reg"
grep -q "\"TessarilPath\"=\"$work/client/\"" "$work/registry/HKEY_CURRENT_USER.reg"

section "Scheme handler for browsers"
cat "$XDG_DATA_HOME/applications/tessaril-zevod-edo.desktop"

section "Nothing new: a second plain start"
rm -f client/game-started.txt
client/Tessaril
stop_nginx

section "Demo finished: every step succeeded"
