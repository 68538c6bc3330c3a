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

# start_nginx ROOT PROBE [DIRECTIVES]: nginx (one worker, no access log)
# serving ROOT on a free 127.0.0.1 port, its configuration and logs in
# ./nginx, extra http-level DIRECTIVES added; returns once PROBE (a path
# under ROOT) answers. Sets port, nginx_bin and nginx_pid; stop_nginx (also
# run at exit) stops it.
nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
start_nginx() {
  local root=$1 probe=$2 directives=${3:-} dir
  dir=$(pwd)/nginx
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  $directives
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  trap stop_nginx EXIT
  for _ in $(seq 100); do
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/$probe" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}
