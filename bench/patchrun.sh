#!/usr/bin/env bash
# Times the launcher's whole patch run over loopback HTTP against curl plus
# the archive tool doing the same work, and prints the ratio.
#
#   bench/patchrun.sh [BUILD_DIR]      (default: build-bench beside bench/)
#
# The patch server (nginx on a free loopback port, its own configuration)
# offers 25 patches: 20 patch archives of 50 MiB (2,000 entries each, half
# replacing entries of the main archive, half new) and 5 bundles (".vgz",
# about 5 MB, 300 files each). The client starts with a main archive of
# 1 GiB (100,000 entries) and patch number 0.
#
#   launcher  Tessaril in console mode (TESSARIL_HEADLESS=1), a plain start
#             in a fresh client folder: allow file, patch list, 25 patches,
#             bundles unpacked, one merge of the 20 archives, number file.
#   baseline  curl of the same 25 files (one process, one connection) into
#             a folder; `tessaril-pak merge` of the 20 archives in list
#             order into a copy of the main archive; for each bundle,
#             `gzip -dc` of the .vgz into a file (the launcher's gunzip)
#             and `tar -xf` of a tar of the same 300 files (the launcher's
#             extraction; tar cannot read the bundle format itself).
#
# Environment:
#   PATCHRUN_DATA  scratch folder (default /work/bench-data/patchrun if
#                  /work/bench-data exists, else ${TMPDIR:-/tmp}/tessaril-patchrun)
#   REPS           timed runs of each side (default 5); medians count
#   DROP_CACHES    1: drop the page cache before every timed run (root only)
#   KEEP_DATA      1: keep the generated data for the next run
#   LAUNCHER_WRAP  a command prefix for the launcher, for profiling (e.g.
#                  "strace -f -w -c -o /tmp/launcher.strace"); the checks
#                  still apply, the times are then not comparable
#
# Page cache: before every timed run, on both sides alike, the previous
# run's outputs are removed and the work archive is restored (untimed),
# everything is synced, the cache dropped if DROP_CACHES says so, and the
# inputs of both sides are read once (served files, both work archives, the
# tars): inputs are cached and nothing is dirty when the clock starts.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
bin=$build/bin
if [ -z "${PATCHRUN_DATA:-}" ]; then
  if [ -d /work/bench-data ]; then PATCHRUN_DATA=/work/bench-data/patchrun; else PATCHRUN_DATA=${TMPDIR:-/tmp}/tessaril-patchrun; fi
fi
data=$PATCHRUN_DATA
reps=${REPS:-5}
DROP_CACHES=${DROP_CACHES:-0}

cmake --build "$build" --target Tessaril tessaril-pak tessaril-bundle pak_gen file_restore >/dev/null

enter_data "$data" 8 main.pak patchrun.sh

archives=()
bundles=()
for k in $(seq 1 20); do archives+=("p$(printf %02d "$k").dpf"); done
for k in 1 2 3 4 5; do bundles+=("b$k.vgz"); done
# List order: a bundle after every fourth archive.
order=()
for k in $(seq 0 4); do
  order+=("${archives[@]:$((k * 4)):4}" "${bundles[$k]}")
done

# --- Data ------------------------------------------------------------------
# gen_bundle_tree DIR K: 300 files in 6 folders (2 of them shared by all
# bundles, so later bundles add to folders the earlier ones made): two
# thirds random bytes of 4 to 45 KB, one third text lines (compressible).
gen_bundle_tree() {
  local dir=$1 k=$2 i folder
  local folders=("Data/Sound/Bgm" "Data/Texture/Ui/Skin$k" "Data/Lua Files/Quest" "System/Patch$k"
                 "Maps/Field$k" "Data/Model/Npc")
  RANDOM=$k
  for i in $(seq 0 299); do
    folder="$dir/${folders[$((i % ${#folders[@]}))]}"
    mkdir -p "$folder"
    if ((i % 3 == 2)); then
      awk -v n=$((RANDOM % 600 + 20)) -v s=$((k * 1000 + i)) 'BEGIN { srand(s); for (j = 0; j < n; j++)
        printf "%d: value %d of the quest table, the quick brown fox\n", j, int(rand() * 100000) }' \
        >"$folder/note_${k}_$i.txt"
    else
      head -c $((4000 + RANDOM * 5 / 4)) /dev/urandom >"$folder/res_${k}_$i.bin"
    fi
  done
}

if [ ! -f main.pak ] || [ ! -f server/web/patch.lst ]; then
  say "== generating data in $data"
  rm -rf main.pak server gen
  mkdir -p server/web server/files gen
  "$bin/pak_gen" --out main.pak --entries 100000 --bytes 1G --sizes lognormal:4K:1.3 --seed 1 | tee -a "$log"
  for k in $(seq 1 20); do
    # 2,000 entries, 50 MiB of data: 1,000 replace entries of main.pak,
    # 1,000 are new (names of their own for every patch).
    "$bin/pak_gen" --out "server/files/${archives[$((k - 1))]}" --entries 2000 --bytes 50M \
      --sizes lognormal:16K:1.0 --seed $((100 + k)) --replace 100000:0.5 \
      --new-base $((1000000000 + k * 100000)) >>"$log"
  done
  for k in 1 2 3 4 5; do
    gen_bundle_tree "gen/b$k" "$k"
    "$bin/tessaril-bundle" create "gen/b$k" -o "server/files/b$k.vgz"
    tar -cf "gen/b$k.tar" -C "gen/b$k" .
  done
  printf 'allow' >server/web/patch_allow.txt
  n=0
  for f in "${order[@]}"; do
    n=$((n + 1))
    echo "$n $f 0"
  done >server/web/patch.lst
  say "main.pak $(stat -c %s main.pak) bytes; archives $(cat server/files/*.dpf | wc -c) bytes;" \
    "bundles $(cat server/files/*.vgz | wc -c) bytes ($(cat gen/*.tar | wc -c) bytes of tar)"
fi
npatches=$(wc -l <server/web/patch.lst)

# --- Server ----------------------------------------------------------------
start_nginx "$data/server" web/patch.lst
url=http://127.0.0.1:$port
say "nginx on $url (pid $nginx_pid)"

# --- The two sides -----------------------------------------------------------
# Work archives: client/data.dpk for the launcher, base/main.pak for the
# baseline; each is brought back to main.pak before a run by rewriting
# only what the last merge changed.
mkdir -p client base xdg
[ -f client/data.dpk ] || cp --reflink=auto main.pak client/data.dpk
[ -f base/main.pak ] || cp --reflink=auto main.pak base/main.pak
export TESSARIL_HEADLESS=1 TESSARIL_REGISTRY_DIR=$data/xdg/registry XDG_DATA_HOME=$data/xdg/data
export XDG_CONFIG_HOME=$data/xdg/config XDG_RUNTIME_DIR=$data/xdg

# settle: nothing dirty, cache dropped (if enabled), the inputs of both
# sides cached.
settle() {
  sync
  if [ "$DROP_CACHES" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  cat server/files/* server/web/* client/data.dpk base/main.pak gen/*.tar "$bin/Tessaril" \
    "$bin/tessaril-pak" >/dev/null
  sleep 1
}

# A fresh client folder around the restored archive: the sample scripts
# with this server's address, the launcher, patch number 0, and "savedata"
# so that the settings tool of a first run is not started.
prepare_client() {
  find client -mindepth 1 -maxdepth 1 ! -name data.dpk -exec rm -rf {} +
  "$bin/file_restore" main.pak client/data.dpk >>"$log"
  cp -r "$root/demo/client/." client/
  sed -i "s/127.0.0.1:8080/127.0.0.1:$port/" client/Corvane/LuaFiles514/Local/Local.lua
  cp "$bin/Tessaril" client/Tessaril
  printf '\0\0\0\0' >client/Tessaril.inf
  : >client/savedata
}

prepare_base() {
  rm -rf base/dl base/out
  mkdir -p base/dl base/out
  "$bin/file_restore" main.pak base/main.pak >>"$log"
}

launcher_times=()
base_times=()
curl_times=()
merge_times=()
bundle_times=()
run_ratios=()

time_launcher() {
  prepare_client
  settle
  local t0 t1 rc=0
  t0=$(now)
  ${LAUNCHER_WRAP:-} client/Tessaril >client.out 2>&1 || rc=$?
  t1=$(now)
  local stored
  stored=$(od -An -tu4 client/Tessaril.inf | tr -d ' ')
  if [ "$rc" != 0 ] || [ "$stored" != "$npatches" ]; then
    echo "patchrun.sh: the launcher failed (status $rc, stored number $stored); its output:" >&2
    tail -20 client.out >&2
    exit 1
  fi
  launcher_times+=("$(elapsed "$t0" "$t1")")
}

time_baseline() {
  prepare_base
  settle
  local t0 t1 t2 t3 f urls=()
  for f in "${order[@]}"; do urls+=("$url/files/$f"); done
  t0=$(now)
  curl -sSf --output-dir base/dl -o patch_allow.txt "$url/web/patch_allow.txt" \
    -o patch.lst "$url/web/patch.lst" --remote-name-all "${urls[@]}"
  t1=$(now)
  (cd base/dl && "$bin/tessaril-pak" merge ../main.pak "${archives[@]}") >>"$log"
  t2=$(now)
  for f in "${bundles[@]}"; do
    gzip -dc "base/dl/$f" >"base/dl/${f%.vgz}"
    tar -xf "gen/${f%.vgz}.tar" -C base/out
    rm "base/dl/${f%.vgz}"
  done
  t3=$(now)
  curl_times+=("$(elapsed "$t0" "$t1")")
  merge_times+=("$(elapsed "$t1" "$t2")")
  bundle_times+=("$(elapsed "$t2" "$t3")")
  base_times+=("$(elapsed "$t0" "$t3")")
}

say "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
say "== $npatches patches ($((${#archives[@]})) archives, ${#bundles[@]} bundles), $reps runs per side"
for ((r = 1; r <= reps; r++)); do
  # The two sides alternate which goes first.
  if ((r % 2)); then
    time_launcher
    time_baseline
  else
    time_baseline
    time_launcher
  fi
  run_ratios+=("$(ratio "${launcher_times[-1]}" "${base_times[-1]}")")
  say "run $r: launcher ${launcher_times[-1]} s; baseline ${base_times[-1]} s (curl ${curl_times[-1]}," \
    "merge ${merge_times[-1]}, bundles ${bundle_times[-1]}); ratio ${run_ratios[-1]}"
  if ((r == 1)); then
    # Same result on both sides: the archives byte for byte, the bundles'
    # files as the tars hold them.
    if ! cmp -s client/data.dpk base/main.pak; then
      echo "patchrun.sh: the launcher's archive differs from the tool's merge" >&2
      exit 1
    fi
    for d in Data System Maps; do
      diff -r "client/$d" "base/out/$d" >/dev/null || { echo "patchrun.sh: bundle files differ in $d" >&2; exit 1; }
    done
    say "check: data.dpk equals the tool's merge; bundle files equal the tars' files"
  fi
done
stop_nginx

l_med=$(median "${launcher_times[@]}")
b_med=$(median "${base_times[@]}")
c_med=$(median "${curl_times[@]}")
m_med=$(median "${merge_times[@]}")
u_med=$(median "${bundle_times[@]}")
r_all=$(ratio "$l_med" "$b_med")
r_nob=$(awk -v l="$l_med" -v c="$c_med" -v m="$m_med" 'BEGIN {printf "%.2f", l / (c + m)}')
{
  echo
  echo "drop caches: $DROP_CACHES, runs: $reps (medians), data: $data"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-52s %9s\n' "launcher patch run (wall)" "${l_med}s"
  printf '%-52s %9s\n' "baseline: curl + merge + gunzip/tar of the bundles" "${b_med}s"
  printf '%-52s %9s\n' "  curl of the 25 files + 2 web files" "${c_med}s"
  printf '%-52s %9s\n' "  tessaril-pak merge of the 20 archives" "${m_med}s"
  printf '%-52s %9s\n' "  gzip -dc + tar -xf of the 5 bundles" "${u_med}s"
  printf '%-52s %9s  limit 1.3  %s\n' "ratio (median over median)" "$r_all" \
    "$(awk -v r="$r_all" 'BEGIN {print (r <= 1.3) ? "met" : "MISSED"}')"
  echo "  (medians of the per-run ratios: $(median "${run_ratios[@]}");" \
    "launcher over curl + merge alone, bundles counted as overhead: $r_nob)"
} | tee -a "$log"

rm -rf base/dl base/out client.out
if [ "${KEEP_DATA:-0}" != 1 ]; then
  rm -rf main.pak server gen client base xdg nginx
fi
