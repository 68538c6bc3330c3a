#!/usr/bin/env bash
# Demonstrates the project end to end:
#  - the resource archive tool, tessaril-pak: packs a generated game folder
#    into a main archive, makes a patch from a changed copy (diff), merges
#    the patch and its delete list into the main archive, checks it,
#    compares the extracted files with the changed folder, and repacks it;
#  - the launcher, Tessaril, without a window: reads the sample scripts in
#    demo/client, writes its configuration and protocol registration, starts
#    the settings tool on first run, creates the scripts' buttons.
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
section "Tessaril: the launcher's start-up, started from a web page link"
cp -r "$root/demo/client" client
cp "$TESSARIL_BIN_DIR/Tessaril" client/Tessaril
export TESSARIL_HEADLESS=1 TESSARIL_REGISTRY_DIR="$work/registry"
export XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config"
url="zevod-edo:-server&$(printf 'NonPayTes 1' | base64)&channel=2"
echo "URL: $url"
status=0
client/Tessaril "$url" || status=$?
# The patch run arrives with the patch engine: until then a run never
# completes, and the console launcher ends with status 1.
[ "$status" -eq 1 ] || { echo "demo: the launcher ended with status $status" >&2; exit 1; }
echo "launcher ended with status $status (no patch run yet)"

section "Registry written by the launcher"
cat "$work/registry/HKEY_CURRENT_USER.reg" "$work/registry/HKEY_CLASSES_ROOT.reg"
grep -q "\"TessarilPath\"=\"$work/client/\"" "$work/registry/HKEY_CURRENT_USER.reg"

section "Scheme handler for browsers"
cat "$XDG_DATA_HOME/applications/tessaril-zevod-edo.desktop"
cat "$XDG_CONFIG_HOME/mimeapps.list"

section "Demo finished: every step succeeded"
