#!/usr/bin/env bash
# Runs one libFuzzer target for a while.
#
#   scripts/fuzz.sh TARGET SECONDS [LIBFUZZER_OPTIONS...]
#
# TARGET is pak_open, pak_update, lua_chunk, bundle, patch_list, manifest or trailer
# (fuzz/<TARGET>_fuzzer.cc). Installs the
# packages, configures and builds the "fuzz" preset (build-fuzz/, clang with
# ASan and UBSan), copies the seed corpus fuzz/corpus/TARGET/ into the work
# corpus fuzz/corpus-work/TARGET/ (git-ignored; it keeps growing over runs)
# and fuzzes for SECONDS. Crashes, leaks, timeouts and out-of-memory inputs
# land in fuzz/corpus-work/TARGET-artifacts/. Exits non-zero when the
# fuzzer found one, after printing how to reproduce it and keep it as a
# regression test.
#
# Example: scripts/fuzz.sh pak_open 600 -jobs=2 -workers=2
set -euo pipefail

usage() {
  echo "usage: $0 TARGET SECONDS [LIBFUZZER_OPTIONS...]   (TARGET: pak_open, pak_update, lua_chunk, bundle, patch_list, manifest or trailer)" >&2
  exit 2
}
[ $# -ge 2 ] || usage
target=$1
seconds=$2
shift 2
case "$target" in pak_open | pak_update | lua_chunk | bundle | patch_list | manifest | trailer) ;; *) usage ;; esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

fuzzer=build-fuzz/fuzz/${target}_fuzzer
seeds=fuzz/corpus/$target
work=fuzz/corpus-work/$target
artifacts=fuzz/corpus-work/$target-artifacts
mkdir -p "$work" "$artifacts"
cp -n "$seeds"/* "$work"/
log=fuzz/corpus-work/$target.log

# UBSan findings stop the run like ASan's instead of scrolling by.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
start_marker=$(mktemp)
trap 'rm -f "$start_marker"' EXIT

# A target family's dictionary, when it has one: fuzz/pak.dict for pak_*.
dict=()
if [ -f "fuzz/${target%%_*}.dict" ]; then dict=(-dict="fuzz/${target%%_*}.dict"); fi

echo "fuzzing $target for $seconds s; log in $log"
status=0
"$fuzzer" "$work" \
  -max_total_time="$seconds" \
  -timeout=10 \
  "${dict[@]}" \
  -artifact_prefix="$artifacts/" \
  -print_final_stats=1 \
  "$@" 2>&1 | tee "$log" || status=$?

found=$(find "$artifacts" -type f -newer "$start_marker" | sort)
if [ "$status" -eq 0 ] && [ -z "$found" ]; then
  echo "no crash in $seconds s; the work corpus holds $(ls "$work" | wc -l) inputs"
  exit 0
fi

echo
echo "the fuzzer stopped with status $status; reproducers:"
for f in $found; do echo "  $f"; done
first=$(echo "$found" | head -n 1)
first=${first:-$artifacts/crash-...}
cat <<EOF

Reproduce:
  $fuzzer $first
Minimise (writes $first.min):
  $fuzzer -minimize_crash=1 -max_total_time=60 -exact_artifact_path=$first.min $first
Once fixed, keep it as a regression test run by ctest (fuzz_${target}_corpus):
  cp $first.min fuzz/corpus/$target/crash-<what-it-shows>.pak
  cmake --build build && ctest --test-dir build -R fuzz_
EOF
exit 1
