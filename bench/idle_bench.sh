#!/usr/bin/env bash
# An idle service: CPU time, context switches (all threads, voluntary and
# involuntary) and threads over a quiet spell after start-up and one page's
# first call, beside nginx doing nothing for as long. A service that sleeps
# shows no CPU and well under one wake-up per second.
#   bench/idle_bench.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
source bench/service_fixture.sh

nginx_pid=""
if command -v nginx >/dev/null; then
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$(free_port); root $work; } }
CONF
  taskset -c "$service_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  service_pids+=($nginx_pid)  # stopped with the service (scripts/lib/service.sh)
fi
sleep 1

# nginx's figures count its workers too.
family() { echo "$1" $(pgrep -P "$1" || true); }
sum_over() { # fn pids...
  local fn=$1 total=0 v
  shift
  for p in "$@"; do v=$("$fn" "$p"); total=$((total + v)); done
  echo "$total"
}
row() { printf "%-14s %10s %14s %12s %8s\n" "$@"; }

thread_switches() { # pid: "tid switches" per thread
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print t, n + 0 }' "$t/status"
  done
}
thread_switches "$velk_pid" >"$work/threads0"
v_cpu0=$(cpu_us "$velk_pid")
v_cs0=$(ctx_switches "$velk_pid")
if [ -n "$nginx_pid" ]; then
  n_pids=$(family "$nginx_pid")
  n_cpu0=$(sum_over cpu_us $n_pids)
  n_cs0=$(sum_over ctx_switches $n_pids)
fi
sleep "$seconds"
v_cpu1=$(cpu_us "$velk_pid")
v_cs1=$(ctx_switches "$velk_pid")
echo
echo "idle for ${seconds}s after one page's first call (service on cpus $service_cpus)"
row "process" "CPU ms" "switches/s" "threads" ""
row "VelkListener" "$(( (v_cpu1 - v_cpu0) / 1000 ))" \
  "$(awk -v n=$((v_cs1 - v_cs0)) -v s="$seconds" 'BEGIN { printf "%.2f", n / s }')" \
  "$(ls "/proc/$velk_pid/task" | wc -l)" ""
if [ -n "$nginx_pid" ]; then
  n_cpu1=$(sum_over cpu_us $n_pids)
  n_cs1=$(sum_over ctx_switches $n_pids)
  row "nginx" "$(( (n_cpu1 - n_cpu0) / 1000 ))" \
    "$(awk -v n=$((n_cs1 - n_cs0)) -v s="$seconds" 'BEGIN { printf "%.2f", n / s }')" \
    "$(ls /proc/$nginx_pid/task | wc -l)+workers" ""
fi
thread_switches "$velk_pid" >"$work/threads1"
echo "service threads that woke (thread id: switches per second):"
join "$work/threads0" "$work/threads1" |
  awk -v s="$seconds" '$3 > $2 { printf "  %s: %.2f\n", $1, ($3 - $2) / s }'
service_survived
