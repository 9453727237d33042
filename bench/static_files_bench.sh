#!/usr/bin/env bash
# Static files under load, side by side with nginx serving the same folder:
# requests per second for a 1 KiB and a 100 KiB file (keep-alive, 64
# connections), for the 1 KiB file with a new connection per request, and
# MB/s for a 10 MiB file, with each server's CPU time per request and the
# service's memory while the large file streams. Both servers run on the
# same cores (SERVICE_CPUS), wrk on others (LOAD_CPUS); the two take turns,
# ROUNDS times. Needs wrk and nginx (scripts/install-deps.sh --bench).
#   bench/static_files_bench.sh [seconds per run, default 10]
# BENCH_PREBUILT=1 BUILD_DIR=... measures another tree's build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build_dir=${BUILD_DIR:-build/bench-release}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
done

service_cpus=${SERVICE_CPUS:-0,1}
load="taskset -c ${LOAD_CPUS:-4-6}"
rounds=${ROUNDS:-2}
if [ "${BENCH_PREBUILT:-0}" != 1 ]; then
  cmake --preset bench -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target static_files_bench -j 2 >/dev/null
fi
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
taskset -c "$service_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
taskset -c "$service_cpus" "$server_bin" --serve "$work/root" "$velk_port" &
velk_pid=$!

for port in "$velk_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/rs/small.bin" 2>/dev/null && break
    sleep 0.1
  done
done

# "req/s requests" of one wrk run.
run_wrk() { # url connections [extra wrk args]
  local url=$1 c=$2
  shift 2
  $load wrk -t2 -c"$c" -d"${duration}s" "$@" "$url" |
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {print r, n}'
}
cpu_us() { # pids...: user + system time, microseconds
  local hz total=0 p
  hz=$(getconf CLK_TCK)
  for p in "$@"; do
    total=$((total + $(awk -v hz="$hz" '{ printf "%.0f", ($14 + $15) * 1e6 / hz }' "/proc/$p/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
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
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
to_mbs() { awk -v r="$1" 'BEGIN { printf "%.0f", r * 10 * 1024 * 1024 / 1e6 }'; }
row() { printf "%-30s %12s %9s %12s %9s %7s\n" "$@"; }

# One case, the service then nginx: a table row. $mbs: print MB/s of the 10 MiB file.
measure() { # label url-path connections [wrk args]
  local label=$1 path=$2 c=$3 v vn n nn c0 c1 d0 d1 vr nr
  shift 3
  c0=$(cpu_us "$velk_pid")
  read -r v vn < <(run_wrk "http://127.0.0.1:$velk_port/rs/$path" "$c" "$@")
  c1=$(cpu_us "$velk_pid")
  d0=$(cpu_us $(nginx_pids))
  read -r n nn < <(run_wrk "http://127.0.0.1:$nginx_port/rs/$path" "$c" "$@")
  d1=$(cpu_us $(nginx_pids))
  vr=$v nr=$n
  if [ "$path" = large.bin ]; then vr=$(to_mbs "$v") nr=$(to_mbs "$n"); fi
  row "$label" "$vr" "$(per $((c1 - c0)) "$vn")" "$nr" "$(per $((d1 - d0)) "$nn")" "$(ratio "$v" "$n")"
}

echo
echo "static files: ${duration}s per run, wrk -t2 on cpus ${LOAD_CPUS:-4-6}; service and nginx (2 workers," \
  "sendfile on, access log off) on cpus $service_cpus; loopback; $rounds rounds, taking turns"
row "case" "VelkListener" "us/req" "nginx" "us/req" "ratio"
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$velk_pid/status")
for r in $(seq "$rounds"); do
  measure "1KiB, 64 conns (req/s)" small.bin 64
  measure "100KiB, 64 conns (req/s)" medium.bin 64
  rm -f "$work/large.done"
  sample_rss "$work/large.done" >"$work/rss" &
  sampler=$!
  measure "10MiB, 8 conns (MB/s)" large.bin 8
  touch "$work/large.done"
  wait "$sampler"
  measure "1KiB, conn per request (req/s)" small.bin 64 -H "Connection: close"
done
read -r rss_min rss_max <"$work/rss"
echo "service memory (VmRSS) while the 10MiB file streams: ${rss_min}-${rss_max} KiB (idle before: ${rss_before} KiB)"
