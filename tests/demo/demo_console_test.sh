#!/usr/bin/env bash
# Runs `scripts/demo.sh --console` against this build's programs and checks
# what it printed and the client folder it left: the launcher installed the
# client, applied four patches (two over HTTP, then after its restart two over
# FTP), and started the stand-in game with " -inf:4"; the archive is sound and
# holds the expected entries; no server or launcher is left running.
set -euo pipefail
: "${TESSARIL_BIN_DIR:?set by ctest}" "${TESSARIL_SOURCE_DIR:?set by ctest}"
export LC_ALL=C

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-demo-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
work="$tmp/demo"
out="$tmp/demo.out"

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
show_logs() {
  echo "--- demo output"
  cat "$out"
  for log in "$work/nginx/error.log" "$work/nginx/access.log" "$work/vsftpd/vsftpd.log"; do
    if [ -f "$log" ]; then echo "--- $log"; tail -40 "$log"; fi
  done
}

status=0
start=$(date +%s)
bash "$TESSARIL_SOURCE_DIR/scripts/demo.sh" --console --work-dir "$work" >"$out" 2>&1 </dev/null || status=$?
echo "demo ran $(($(date +%s) - start)) s, status $status"
if [ "$status" -ne 0 ]; then
  show_logs
  exit 1
fi

client="$work/client"
pak="$TESSARIL_BIN_DIR/tessaril-pak"
has_line() { grep -qxF -- "$1" "$out"; }
count_lines() { grep -cF -- "$1" "$out" || true; }

# What the demo printed.
check "the run completed" has_line "Patch process completed."
check "the game printed its arguments" has_line "game client started with: -lang:en -inf:4"
check "the demo ends with the game's arguments" \
  test "$(tail -n 1 "$out")" = "==> Demo finished; the game client was started with: -lang:en -inf:4"
check "two launcher processes ran (restart after patch 2)" test "$(count_lines "Tessaril launcher (800x600")" = 2
check "no failure in the launcher's output" bash -c "! grep -Ei 'failed|cannot|error' '$work/launcher.log'"

# The client folder.
check "the number file holds 4" test "$(od -An -tu4 "$client/Tessaril.inf" | tr -d ' ')" = 4
check "the game's own note of its arguments" test "$(cat "$client/game-started.txt")" = "-lang:en -inf:4"
check "tessaril-pak check passes" bash -c "'$pak' check '$client/data.dpk' | grep -q '^ok'"
listing=$("$pak" list "$client/data.dpk")
entry() { grep -qiF -- "$1" <<<"$listing"; }
check "patch 1 added entries" entry 'data\texture\new event\event_12.txt'
check "patch 3 (over FTP) added entries" entry 'data\texture\autumn event\leaf_8.txt'
check "the delete script's table removed entries" test "$(grep -ci '\.rsm$' <<<"$listing")" = 20
check "C_AddDeleteFileList in the delete script removed its entry" bash -c "! grep -qi 'empty file.txt' <<<'$listing'"
check "the applied delete script is gone" test ! -e "$client/Corvane/LuaFiles514/Local/DeleteFiles.lua"
check "patch 2's settings switched to FTP" grep -q '^g_use_protocol = 0' "$client/Corvane/LuaFiles514/Local/Local.lua"
check "patch 4's bundle unpacked into the client folder" test -s "$client/System/EventInfo.txt"
check "no bundle or temporary archive left" bash -c "cd '$client' && ! ls 2.vgz 4.vgz tmpdata.dpk 2>/dev/null"
check "the large files were installed" cmp -s "$work/published/Movie/Opening.bik" "$client/Movie/Opening.bik"
check "uninstall.lst names the installed files" \
  test "$(wc -l <"$client/uninstall.lst")" -ge "$(find "$work/published" -type f | wc -l)"

# Transports, from the servers' logs.
check "patch list over HTTPS" grep -q ' GET /web/patch.lst 200' "$work/nginx/access.log"
check "3.dpf over FTP" grep -q '"RETR .*3.dpf"' "$work/vsftpd/vsftpd.log"
check "4.vgz over FTP" grep -q '"RETR .*4.vgz"' "$work/vsftpd/vsftpd.log"

# Nothing left running.
alive=()
while IFS= read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then alive+=("$pid"); fi
done <"$work/servers.pid"
check "the servers were stopped" test "${#alive[@]}" -eq 0
launchers=0
for proc in /proc/[0-9]*; do
  if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$client/Tessaril" ]; then launchers=$((launchers + 1)); fi
done
check "no launcher left running" test "$launchers" -eq 0

if [ "$failures" -ne 0 ]; then
  show_logs
  exit 1
fi
