#!/usr/bin/env bash
# Static files under load, side by side with nginx serving the same folder:
# requests per second for a 1 KiB and a 100 KiB file (keep-alive, 64
# connections) and MB/s for a 10 MiB file, with the service's memory while
# the large file streams. Needs wrk and nginx (scripts/install-deps.sh --bench).
#   bench/static_files_bench.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build_dir=${BUILD_DIR:-build/bench-release}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target static_files_bench -j 2 >/dev/null
server_bin=$build_dir/bench/static_files_bench

work=$(mktemp -d)
velk_pid=""
nginx_pid=""
cleanup() {
  [ -n "$velk_pid" ] && kill "$velk_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/rs" "$work/nginx"
chmod 755 "$work" "$work/root" "$work/root/rs"  # nginx workers drop root rights
head -c 1024 /dev/urandom >"$work/root/rs/small.bin"
head -c $((100 * 1024)) /dev/urandom >"$work/root/rs/medium.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/root/rs/large.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
velk_port=$(free_port)
nginx_port=$(free_port)

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
"$server_bin" --serve "$work/root" "$velk_port" &
velk_pid=$!

for port in "$velk_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/rs/small.bin" 2>/dev/null && break
    sleep 0.1
  done
done

# Requests per second of one wrk run.
rps() { # url connections
  wrk -t2 -c"$2" -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
# Resident memory of the service in KiB, sampled until the file $1 exists.
sample_rss() {
  local max=0 min=0 rss
  while [ ! -e "$1" ]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$velk_pid/status")
    [ "$min" -eq 0 ] || [ "$rss" -lt "$min" ] && min=$rss
    [ "$rss" -gt "$max" ] && max=$rss
    sleep 0.2
  done
  echo "$min $max"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf "%-28s %14s %14s %8s\n" "$@"; }

results=()
for case in "small.bin 64 1KiB" "medium.bin 64 100KiB"; do
  set -- $case
  v=$(rps "http://127.0.0.1:$velk_port/rs/$1" "$2")
  n=$(rps "http://127.0.0.1:$nginx_port/rs/$1" "$2")
  results+=("$(row "$3 file, $2 conns (req/s)" "$v" "$n" "$(ratio "$v" "$n")")")
done

rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$velk_pid/status")
sample_rss "$work/large.done" >"$work/rss" &
sampler=$!
v=$(rps "http://127.0.0.1:$velk_port/rs/large.bin" 8)
touch "$work/large.done"
wait "$sampler"
n=$(rps "http://127.0.0.1:$nginx_port/rs/large.bin" 8)
to_mbs() { awk -v r="$1" 'BEGIN { printf "%.0f", r * 10 * 1024 * 1024 / 1e6 }'; }
results+=("$(row "10MiB file, 8 conns (MB/s)" "$(to_mbs "$v")" "$(to_mbs "$n")" "$(ratio "$v" "$n")")")

echo
echo "static files: ${duration}s per run, wrk -t2, loopback; nginx: 2 workers, sendfile on, access log off"
row "case" "VelkListener" "nginx" "ratio"
printf '%s\n' "${results[@]}"
read -r rss_min rss_max <"$work/rss"
echo "service memory (VmRSS) while the 10MiB file streams: ${rss_min}-${rss_max} KiB (idle before: ${rss_before} KiB)"
