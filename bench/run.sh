#!/usr/bin/env bash
# Runs the archive benchmarks end to end and prints the ratios against the
# goals. Takes a few minutes and about 9 GiB of scratch space.
#
#   bench/run.sh [BUILD_DIR]          (default: build-bench beside bench/)
#
# Environment:
#   BENCH_DATA   scratch folder (default /work/bench-data/pak if /work/bench-data
#                exists, else ${TMPDIR:-/tmp}/tessaril-bench)
#   REPS         repetitions of each timed disk run (default 5); medians count
#   DROP_CACHES  1: drop the page cache before every timed run (needs root,
#                and reads the inputs from the disk again each time);
#                default 0: the inputs stay cached
#   KEEP_DATA    1: keep the generated archives for the next run
#   BENCH_BIN    folder of other builds of pak_open_bench, pak_merge_bench and
#                pak_repack_bench to measure (e.g. built from older archive
#                code); the generator and helpers still come from BUILD_DIR
#
# Page cache: before every timed run, on both sides alike, the outputs of the
# previous run are removed, everything is synced, the cache is dropped if
# DROP_CACHES says so, and the inputs are read once: inputs are cached and
# nothing is dirty when the clock starts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
build=${1:-$here/../build-bench}
bin=$build/bin
mbin=${BENCH_BIN:-$bin}
if [ -z "${BENCH_DATA:-}" ]; then
  if [ -d /work/bench-data ]; then BENCH_DATA=/work/bench-data/pak; else BENCH_DATA=${TMPDIR:-/tmp}/tessaril-bench; fi
fi
data=$BENCH_DATA
reps=${REPS:-5}
DROP_CACHES=${DROP_CACHES:-0}

cmake --build "$build" --target pak_gen pak_open_bench pak_merge_bench pak_repack_bench file_restore >/dev/null

enter_data "$data" 10 main.pak run.sh

# settle FILE...: nothing dirty, cache dropped (if enabled), FILEs cached.
settle() {
  sync
  if [ "$DROP_CACHES" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  for f in "$@"; do cat "$f" >/dev/null; done
  sleep 1
}

field() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" | tail -1; }

# --- Data ------------------------------------------------------------------
# main.pak: 200,000 entries, 2 GiB of data (log-normal sizes, median 4 KiB),
# in name order as after a repack, then one earlier merge of 20,000
# replacements, which leaves their old copies and the old table as free gaps.
# patch.pak: 10,000 entries of 64..136 KiB, 1 GiB in all; half replace
# entries of main.pak, half are new.
if [ ! -f open.pak ]; then
  # The same 200,000 names and sizes as main.pak before its merge, entries
  # in name order as a repack leaves them; the data is a hole (only the
  # table is read), so it costs no disk space.
  "$bin/pak_gen" --out open.pak --entries 200000 --bytes 2G --sizes lognormal:4K:1.3 --seed 1 --sparse 1 | tee -a "$log"
fi
if [ ! -f main.pak ] || [ ! -f patch.pak ]; then
  say "== generating archives in $data"
  rm -f main.pak patch.pak
  "$bin/pak_gen" --out main0.pak --entries 200000 --bytes 2G --sizes lognormal:4K:1.3 --seed 1 | tee -a "$log"
  "$bin/pak_gen" --out early.pak --entries 20000 --sizes lognormal:4K:1.3 --seed 2 --replace 200000:1.0 | tee -a "$log"
  "$bin/pak_merge_bench" main0.pak early.pak | tee -a "$log"
  mv main0.pak main.pak
  rm -f early.pak
  "$bin/pak_gen" --out patch.pak --entries 10000 --bytes 1G --sizes uniform:64K:136K --seed 3 \
    --replace 200000:0.5 | tee -a "$log"
fi
rm -f work.pak cp.out repack.out compact.pak
main_mib=$(( $(stat -c %s main.pak) / 1048576 ))
patch_mib=$(( $(stat -c %s patch.pak) / 1048576 ))

say "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- 1. Open ---------------------------------------------------------------
# Twice: open.pak, whose table is in name order (as after a repack), and
# main.pak, whose table a merge wrote in key order; each with glibc's memory
# reuse as it comes and with fresh memory for every repetition.
open_case() {  # [--fresh-memory] FILE -> sets open_s, open_base, open_cpu_ratio
  say "== open ($*, 200,000 entries)"
  settle "${@: -1}"
  "$mbin/pak_open_bench" "$@" 51 | tee -a "$log"
  local line
  line=" $(grep '^open ' "$log" | tail -1)"
  open_base=$(echo "$line" | field base_s)
  open_s=$(echo "$line" | field open_s)
  open_cpu_ratio=$(echo "$line" | field cpu_ratio)
}
open_case open.pak
o1=$open_s; o1b=$open_base; o1c=$open_cpu_ratio
open_case main.pak
o2=$open_s; o2b=$open_base; o2c=$open_cpu_ratio
open_case --fresh-memory open.pak
o3=$open_s; o3b=$open_base; o3c=$open_cpu_ratio
open_case --fresh-memory main.pak
o4=$open_s; o4b=$open_base; o4c=$open_cpu_ratio

# --- 2. Merge and 4. memory ------------------------------------------------
say "== merge (patch.pak, $patch_mib MiB, into a copy of main.pak, $main_mib MiB), $reps runs"
# The two sides alternate which goes first, so that a drift of the machine
# (other load, the state of the disk) does not favour one of them.
rm -f work.pak cp.out
cp --reflink=never main.pak work.pak
cp_times=()
merge_times=()
merge_ratios=()
rss_over=()
rss_time=()
time_cp_patch() {
  rm -f cp.out
  settle work.pak patch.pak
  local t0 t1
  t0=$(now)
  cp patch.pak cp.out && sync cp.out
  t1=$(now)
  cp_times+=("$(elapsed "$t0" "$t1")")
  rm -f cp.out
}
time_merge() {
  # work.pak back to main.pak, rewriting only what the last merge changed.
  "$bin/file_restore" main.pak work.pak >>"$log"
  settle work.pak patch.pak
  local out
  out=$(/usr/bin/time -f 'time_maxrss_kib=%M' "$mbin/pak_merge_bench" work.pak patch.pak 2>&1)
  echo "$out" >>"$log"
  merge_times+=("$(echo "$out" | field total_s)")
  rss_over+=("$(echo "$out" | field rss_over_patch_mib)")
  rss_time+=("$(echo "$out" | sed -n 's/^time_maxrss_kib=//p')")
}
for ((r = 1; r <= reps; r++)); do
  if ((r % 2)); then
    time_cp_patch
    time_merge
  else
    time_merge
    time_cp_patch
  fi
  merge_ratios+=("$(ratio "${merge_times[-1]}" "${cp_times[-1]}")")
  say "run $r: cp+sync ${cp_times[-1]} s, merge ${merge_times[-1]} s (ratio ${merge_ratios[-1]}), peak RSS over the patch ${rss_over[-1]} MiB"
done
rm -f work.pak cp.out
cp_med=$(median "${cp_times[@]}")
cp_min=$(printf '%s\n' "${cp_times[@]}" | sort -g | head -1)
merge_med=$(median "${merge_times[@]}")
merge_ratio_med=$(median "${merge_ratios[@]}")
rss_max=$(printf '%s\n' "${rss_over[@]}" | sort -g | tail -1)
rss_time_max=$(printf '%s\n' "${rss_time[@]}" | sort -g | tail -1)

# --- 3. Repack -------------------------------------------------------------
# Twice: main.pak as it is after the merges (entries partly out of name
# order, free gaps), and the compact result of that repack.
repack_case() {  # NAME SOURCE -> sets rp_med, rcp_med, rp_ratio_med
  local name=$1 src=$2 r out t0 t1
  local rcp=() rpk=() rratio=()
  say "== repack ($name: $src, $(( $(stat -c %s "$src") / 1048576 )) MiB), $reps runs"
  for ((r = 1; r <= reps; r++)); do
    for side in $( ((r % 2)) && echo "cp repack" || echo "repack cp"); do
      rm -f cp.out
      if [ "$side" = cp ]; then
        settle "$src"
        t0=$(now)
        cp "$src" cp.out && sync cp.out
        t1=$(now)
        rcp+=("$(elapsed "$t0" "$t1")")
        rm -f cp.out
      else
        rm -f repack.out
        settle "$src"
        out=$("$mbin/pak_repack_bench" "$src" repack.out)
        echo "$out" >>"$log"
        rpk+=("$(echo "$out" | field total_s)")
      fi
    done
    rratio+=("$(ratio "${rpk[-1]}" "${rcp[-1]}")")
    say "run $r: cp+sync ${rcp[-1]} s, repack ${rpk[-1]} s (ratio ${rratio[-1]}; $(echo "$out" | field out_mib) MiB written)"
  done
  rp_med=$(median "${rpk[@]}")
  rcp_med=$(median "${rcp[@]}")
  rcp_min=$(printf '%s\n' "${rcp[@]}" | sort -g | head -1)
  rp_ratio_med=$(median "${rratio[@]}")
}
repack_case "after merges" main.pak
rp1=$rp_med
rcp1=$rcp_med
rq1=$rp_ratio_med
rm1=$rcp_min
mv repack.out compact.pak
repack_case "compact" compact.pak
rp2=$rp_med
rcp2=$rcp_med
rq2=$rp_ratio_med
rm2=$rcp_min
rm -f repack.out compact.pak cp.out

# --- Table -----------------------------------------------------------------
verdict() { awk -v r="$1" -v l="$2" 'BEGIN {print (r <= l) ? "met" : "MISSED"}'; }
ms() { awk -v v="$1" 'BEGIN {print v * 1000}'; }
r1=$(ratio "$o1" "$o1b")
r1b=$(ratio "$o2" "$o2b")
r1c=$(ratio "$o3" "$o3b")
r1d=$(ratio "$o4" "$o4b")
r2=$(ratio "$merge_med" "$cp_med")
r3=$(ratio "$rp1" "$rcp1")
r3b=$(ratio "$rp2" "$rcp2")
{
  echo
  echo "drop caches: $DROP_CACHES, runs: $reps (medians), data: $data"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-44s %12s %12s %8s %7s  %s\n' "goal" "measured" "baseline" "ratio" "limit" ""
  printf '%-44s %10.1fms %10.1fms %8s %7s  %s\n' "1 open, table in name order / pread+inflate" \
    "$(ms "$o1")" "$(ms "$o1b")" "$r1" 2.0 "$(verdict "$r1" 2.0)"
  printf '%-44s %10.1fms %10.1fms %8s %7s  %s\n' "1 open, table in key order / pread+inflate" \
    "$(ms "$o2")" "$(ms "$o2b")" "$r1b" 2.0 "$(verdict "$r1b" 2.0)"
  printf '%-44s %10.1fms %10.1fms %8s %7s  %s\n' "1   the same, fresh memory: name order" \
    "$(ms "$o3")" "$(ms "$o3b")" "$r1c" 2.0 "$(verdict "$r1c" 2.0)"
  printf '%-44s %10.1fms %10.1fms %8s %7s  %s\n' "1   the same, fresh memory: key order" \
    "$(ms "$o4")" "$(ms "$o4b")" "$r1d" 2.0 "$(verdict "$r1d" 2.0)"
  echo "  (ratios of thread CPU time: $o1c, $o2c, $o3c, $o4c)"
  printf '%-44s %11.3fs %11.3fs %8s %7s  %s\n' "2 merge 1 GiB / cp+sync of the patch" "$merge_med" "$cp_med" "$r2" 1.4 "$(verdict "$r2" 1.4)"
  printf '%-44s %11.3fs %11.3fs %8s %7s  %s\n' "3 repack after merges / cp+sync of it" "$rp1" "$rcp1" "$r3" 1.3 "$(verdict "$r3" 1.3)"
  printf '%-44s %11.3fs %11.3fs %8s %7s  %s\n' "3 repack compact / cp+sync of it" "$rp2" "$rcp2" "$r3b" 1.3 "$(verdict "$r3b" 1.3)"
  echo "  (ratios above: median over median; medians of the per-run ratios: merge $merge_ratio_med, repack $rq1 and $rq2;"
  echo "   median over the fastest baseline run: merge $(ratio "$merge_med" "$cp_min"), repack $(ratio "$rp1" "$rm1") and $(ratio "$rp2" "$rm2"))"
  printf '%-44s %10.1fMiB %12s %8s %6sMiB %s\n' "4 merge peak RSS - patch image (max of runs)" "$rss_max" "" "" 64 \
    "$(awk -v r="$rss_max" 'BEGIN {print (r <= 64) ? "met" : "MISSED"}')"
  echo "  (/usr/bin/time max RSS of the merge: $rss_time_max KiB; patch image $patch_mib MiB)"
} | tee -a "$log"

if [ "${KEEP_DATA:-0}" != 1 ]; then
  rm -f main.pak patch.pak open.pak
fi
