# Shared by the benchmark scripts: `source "$here/common.sh"`.

# enter_data DIR GIB KEEP_FILE NAME: makes DIR the current folder and starts
# its run.log; stops when fewer than GIB GiB are free there, unless
# KEEP_FILE (data kept from an earlier run; may be "") exists.
enter_data() {
  local dir=$1 gib=$2 keep=$3 name=$4 avail_kib
  mkdir -p "$dir"
  cd "$dir"
  avail_kib=$(df -Pk . | awk 'NR==2 {print $4}')
  if [ "$avail_kib" -lt $((gib * 1024 * 1024)) ] && { [ -z "$keep" ] || [ ! -e "$keep" ]; }; then
    echo "$name: need about $gib GiB free in $dir" >&2
    exit 1
  fi
  log=$dir/run.log
  : >"$log"
}

say() { echo "$@" | tee -a "$log"; }
now() { echo "$EPOCHREALTIME"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", b - a}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
