#!/usr/bin/env bash
# Times the full-client installer (FullDownloader::Run) over loopback nginx,
# plain HTTP, against curl and aria2c fetching the same bytes, and its
# up-to-date scan against cat. Prints the ratios against the goals.
#
#   bench/install.sh [BUILD_DIR]      (default: build-bench beside bench/)
#
# Clients, made once (kept with KEEP_DATA=1) and published with
# tessaril-publish (default 4 MiB chunks for files of 16 MiB and more):
#   large  LARGE_FILES files of LARGE_SIZE random bytes (default 8 x 256 MiB)
#   small  SMALL_FILES files of 1 to 20 KiB (uniform) in SMALL_FOLDERS
#          folders (default 20,000 in 100)
# nginx (its own configuration, one worker, sendfile on, no access log)
# serves both archives and list files, and the small client's files as
# loose files for the baselines.
#
# Parts (PARTS, default "large scan small"):
#   large  install of the large client into an empty folder, against
#          `curl -o` of the whole archive (one GET) followed by `sync FILE`
#          (an fsync of it): the installer's large files end synced (each
#          chunk and the resume trailer are synced as they are written),
#          so the baseline's file does too.
#   scan   FullDownloader::IsFileUpToDate over the installed large client
#          (install_bench scan) against `cat` of its files to /dev/null;
#          warm (files cached) and, as root, cold (page cache dropped before
#          each run); plus one whole second Run that downloads nothing.
#   small  install of the small client into an empty folder (one ranged GET
#          per file into the archive, one request at a time) against plain
#          GETs of the loose files: one curl process with all URLs in a
#          config file (one connection, one at a time), the same with
#          --parallel --parallel-max 8, and aria2c -j8. Nothing is synced on
#          any side (the installer does not sync small files).
#
# Environment:
#   INSTALL_DATA  scratch folder (default /work/bench-data/install if
#                 /work/bench-data exists, else ${TMPDIR:-/tmp}/tessaril-install)
#   REPS          timed runs of each side (default 5); medians count
#   DROP_CACHES   1: drop the page cache before every timed install run too
#                 (root only); the served archive is then read from disk
#   KEEP_DATA     1: keep the generated clients and archives
#   INSTALL_WRAP  a command prefix for the installer runs, for profiling
#                 (e.g. "strace -f -c -o /tmp/install.strace"); the times
#                 are then not comparable
#
# Page cache: before every timed run, on both sides alike, the previous
# run's output is removed, everything is synced (`sync`), the cache dropped
# if DROP_CACHES says so, and the served files are read once: they are
# cached and nothing is dirty when the clock starts. The sides alternate
# which runs first. The 1-minute load average is printed with every run.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
build=$(cd "${1:-$here/../build-bench}" && pwd)
bin=$build/bin
if [ -z "${INSTALL_DATA:-}" ]; then
  if [ -d /work/bench-data ]; then INSTALL_DATA=/work/bench-data/install; else INSTALL_DATA=${TMPDIR:-/tmp}/tessaril-install; fi
fi
data=$INSTALL_DATA
reps=${REPS:-5}
DROP_CACHES=${DROP_CACHES:-0}
parts=${PARTS:-large scan small}
large_files=${LARGE_FILES:-8}
large_size=${LARGE_SIZE:-256M}
small_files=${SMALL_FILES:-20000}
small_folders=${SMALL_FOLDERS:-100}
wrap=${INSTALL_WRAP:-}

# A tree that does not configure at the moment (other work in progress) still
# runs with the programs built before.
if ! cmake --build "$build" --target install_bench tessaril-publish >/dev/null 2>&1; then
  [ -x "$bin/install_bench" ] && [ -x "$bin/tessaril-publish" ] || { echo "install.sh: build failed" >&2; exit 1; }
  echo "install.sh: build failed, using the programs in $bin as they are" >&2
fi
for tool in curl aria2c nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "install.sh: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

enter_data "$data" 8 "" install.sh
field() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" | tail -1; }
load1() { cut -d' ' -f1 /proc/loadavg; }
per_s() { awk -v n="$1" -v t="$2" 'BEGIN {printf "%.0f", n / t}'; }
mib_s() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.0f", b / 1048576 / t}'; }
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# settle FILE...: nothing dirty, cache dropped (if enabled), FILEs cached.
settle() {
  sync
  if [ "$DROP_CACHES" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  for f in "$@"; do cat "$f" >/dev/null; done
  sleep 1
}

# --- Data ------------------------------------------------------------------
mkdir -p www/large www/small out
if [ ! -f www/large/client.tar ]; then
  say "== generating and publishing the large client ($large_files x $large_size)"
  rm -rf src-large
  "$bin/install_bench" gen-large src-large "$large_files" "$large_size" 1 | tee -a "$log"
  "$bin/tessaril-publish" src-large -o www/large/client.tar | tee -a "$log"
  rm -rf src-large
fi
if [ ! -f www/small/client.tar ]; then
  say "== generating and publishing the small client ($small_files files in $small_folders folders)"
  rm -rf www/small/files
  "$bin/install_bench" gen-small www/small/files "$small_files" 1K 20K "$small_folders" 2 | tee -a "$log"
  "$bin/tessaril-publish" www/small/files -o www/small/client.tar | tee -a "$log"
fi
(cd www/small/files && find . -type f | sed 's|^\./||' | sort) >small-files.txt
small_count=$(wc -l <small-files.txt)
small_bytes=$(cd www/small/files && find . -type f -printf '%s\n' | awk '{s += $1} END {print s}')
large_bytes=$(stat -c %s www/large/client.tar)

# --- nginx -----------------------------------------------------------------
start_nginx "$data/www" large/client.tar "sendfile on; default_type application/octet-stream; keepalive_timeout 60s;"
base=http://127.0.0.1:$port
echo "$base/large/client.tar" >www/large/list.txt
echo "$base/small/client.tar" >www/small/list.txt
say "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //') on $base; curl $(curl --version | head -1 | cut -d' ' -f2), $(aria2c --version | head -1)"
say "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

results=()
result() { results+=("$(printf "$@")"); }
verdict_max() { awk -v r="$1" -v l="$2" 'BEGIN {print (r <= l) ? "met" : "MISSED"}'; }
verdict_min() { awk -v r="$1" -v l="$2" 'BEGIN {print (r >= l) ? "met" : "MISSED"}'; }

run_install() {  # LIST_URL CLIENT -> prints the install line
  $wrap "$bin/install_bench" install "$1" "$2"
}

# --- 1. Large files ----------------------------------------------------------
if [[ " $parts " == *" large "* ]]; then
  say "== large: install of $large_files x $large_size ($(( large_bytes / 1048576 )) MiB archive) vs curl -o + sync, $reps runs"
  eng=() base_t=() rr=()
  for ((r = 1; r <= reps; r++)); do
    for side in $( ((r % 2)) && echo "curl engine" || echo "engine curl"); do
      rm -rf out/client-large out/curl.tar
      settle www/large/client.tar
      l=$(load1)
      if [ "$side" = curl ]; then
        t0=$(now)
        curl -sS -f -o out/curl.tar "$base/large/client.tar"
        sync out/curl.tar
        t1=$(now)
        base_t+=("$(elapsed "$t0" "$t1")")
        cl=$l
      else
        out=$(run_install "$base/large/list.txt" out/client-large)
        echo "$out" >>"$log"
        eng+=("$(echo "$out" | field total_s)")
        el=$l
        phases="list $(echo "$out" | field list_s), first chunk $(echo "$out" | field first_progress_s), last chunk $(echo "$out" | field last_progress_s)"
      fi
    done
    rr+=("$(ratio "${eng[-1]}" "${base_t[-1]}")")
    say "run $r: curl+sync ${base_t[-1]} s (load $cl), install ${eng[-1]} s (load $el; $phases), ratio ${rr[-1]}"
  done
  rm -f out/curl.tar
  lm=$(median "${eng[@]}")
  lb=$(median "${base_t[@]}")
  lr=$(ratio "$lm" "$lb")
  result '%-46s %10.3fs %10.3fs %7s %6s  %s' "1 install 2 GiB large / curl -o + sync" "$lm" "$lb" "$lr" "1.25" "$(verdict_max "$lr" 1.25)"
  result '  (per-run ratios, median: %s; MiB/s: install %s, curl %s)' "$(median "${rr[@]}")" \
    "$(mib_s "$large_bytes" "$lm")" "$(mib_s "$large_bytes" "$lb")"
fi

# --- 3. Scan -------------------------------------------------------------------
if [[ " $parts " == *" scan "* ]]; then
  if [ ! -f out/client-large/big/file00.dat ]; then
    say "== scan: installing the large client first"
    run_install "$base/large/list.txt" out/client-large >>"$log"
  fi
  mapfile -t big < <(cd out/client-large && find big -type f -name '*.dat' | sort)
  scan_case() {  # warm|cold -> sets sm, cm
    local mode=$1 r side out t0 t1 l
    local st=() ct=()
    say "== scan ($mode): IsFileUpToDate over the installed large client vs cat to /dev/null, $reps runs"
    for ((r = 1; r <= reps; r++)); do
      for side in $( ((r % 2)) && echo "cat scan" || echo "scan cat"); do
        if [ "$mode" = cold ]; then drop; else sync; (cd out/client-large && cat "${big[@]}" >/dev/null); fi
        sleep 1
        l=$(load1)
        if [ "$side" = cat ]; then
          t0=$(now)
          (cd out/client-large && cat "${big[@]}" >/dev/null)
          t1=$(now)
          ct+=("$(elapsed "$t0" "$t1")")
          local cl=$l
        else
          out=$($wrap "$bin/install_bench" scan www/large/client.tar out/client-large)
          echo "$out" >>"$log"
          st+=("$(echo "$out" | field scan_s)")
          local sl=$l
        fi
      done
      say "run $r: cat $(mib_s "$large_bytes" "${ct[-1]}") MiB/s ${ct[-1]} s (load $cl), scan $(mib_s "$large_bytes" "${st[-1]}") MiB/s ${st[-1]} s (load $sl)"
    done
    sm=$(median "${st[@]}")
    cm=$(median "${ct[@]}")
  }
  scan_case warm
  sr=$(awk -v s="$sm" -v c="$cm" 'BEGIN {printf "%.2f", c / s}')
  result '%-46s %8s MiB/s %6s MiB/s %5s %6s  %s' "3 scan 2 GiB, warm / cat (throughput)" \
    "$(mib_s "$large_bytes" "$sm")" "$(mib_s "$large_bytes" "$cm")" "$sr" ">=0.8" "$(verdict_min "$sr" 0.8)"
  if [ "$(id -u)" = 0 ]; then
    scan_case cold
    sc=$(awk -v s="$sm" -v c="$cm" 'BEGIN {printf "%.2f", c / s}')
    result '%-46s %8s MiB/s %6s MiB/s %5s %6s  %s' "3 scan 2 GiB, cold / cat (throughput)" \
      "$(mib_s "$large_bytes" "$sm")" "$(mib_s "$large_bytes" "$cm")" "$sc" ">=0.8" "$(verdict_min "$sc" 0.8)"
  fi
  sync
  (cd out/client-large && cat "${big[@]}" >/dev/null)
  out=$("$bin/install_bench" scan www/large/client.tar out/client-large --run "$base/large/list.txt")
  echo "$out" >>"$log"
  result '  (a whole second Run that downloads nothing, warm: %s s)' "$(echo "$out" | field run_s)"
fi

# --- 2. Small files ---------------------------------------------------------------
if [[ " $parts " == *" small "* ]]; then
  # The baselines' URL lists, for this server's port.
  awk -v b="$base/small/files/" '{printf "url = \"%s%s\"\noutput = \"%s\"\n", b, $0, $0}' small-files.txt >curl-small.cfg
  awk -v b="$base/small/files/" '{printf "%s%s\n  out=%s\n", b, $0, $0}' small-files.txt >aria-small.txt
  say "== small: $small_count files ($(( small_bytes / 1048576 )) MiB), $reps runs of each side"
  declare -A st=()
  sides="engine curl curl-par8 aria2c"
  for ((r = 1; r <= reps; r++)); do
    line="run $r:"
    # Rotate the order of the sides from run to run.
    read -r -a order <<<"$sides"
    k=$(( (r - 1) % 4 ))
    order=("${order[@]:k}" "${order[@]:0:k}")
    for side in "${order[@]}"; do
      rm -rf out/small
      mkdir -p out/small
      settle www/small/client.tar
      (cd www/small/files && find . -type f -print0 | xargs -0 cat >/dev/null)
      l=$(load1)
      t0=$(now)
      case $side in
        engine)
          out=$(run_install "$base/small/list.txt" out/small)
          echo "$out" >>"$log"
          ;;
        curl) (cd out/small && curl -sS -f --create-dirs -K "$data/curl-small.cfg") ;;
        curl-par8) (cd out/small && curl -sS -f --create-dirs --parallel --parallel-max 8 -K "$data/curl-small.cfg") ;;
        aria2c)
          aria2c -q -j8 --allow-overwrite=true --auto-file-renaming=false -d out/small -i aria-small.txt
          ;;
      esac
      t1=$(now)
      t=$(elapsed "$t0" "$t1")
      [ "$side" = engine ] && t=$(echo "$out" | field total_s)
      got=$(find out/small -type f -name '*.bin' | wc -l)
      if [ "$got" != "$small_count" ]; then echo "install.sh: $side fetched $got of $small_count files" >&2; exit 1; fi
      st[$side]+=" $t"
      line+=" $side $(per_s "$small_count" "$t")/s (load $l)"
      if [ "$side" = engine ]; then
        line+=" [files phase $(awk -v a="$(echo "$out" | field first_progress_s)" -v b="$(echo "$out" | field last_progress_s)" \
          -v n="$small_count" 'BEGIN {printf "%.0f/s", n / (b - a)}')]"
      fi
    done
    say "$line"
  done
  rm -rf out/small
  # shellcheck disable=SC2086
  em=$(median ${st[engine]})
  for side in $sides; do
    # shellcheck disable=SC2086
    m=$(median ${st[$side]})
    result '%-46s %7s files/s %8.3fs %s' "2 small files: $side" "$(per_s "$small_count" "$m")" "$m" \
      "$([ "$side" = engine ] && echo "(record only)" || echo "(engine / $side time: $(ratio "$em" "$m"))")"
  done
fi

{
  echo
  echo "runs: $reps (medians), drop caches for installs: $DROP_CACHES, data: $data"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%s\n' "${results[@]}"
} | tee -a "$log"

if [ "${KEEP_DATA:-0}" != 1 ]; then
  rm -rf www out src-large curl-small.cfg aria-small.txt small-files.txt
fi
