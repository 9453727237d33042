#!/usr/bin/env bash
# Hostile clients against the release service beside the demo back-end:
# oversized trailers on every route (plain and TLS), clients that never read
# their reply, more idle connections than the service keeps, and back-ends
# whose answers carry an oversized trailer. Prints what
# the service answered, its descriptors, and how long a normal client then
# waited; fails only when the service died.
#   bench/attacks.sh            (BUILD_DIR, BENCH_PREBUILT as service_fixture.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/service_fixture.sh
attack="python3 bench/attacks.py"
fds() { ls "/proc/$velk_pid/fd" | wc -l; }

mkdir -p "$root/rs"
echo '<html>start</html>' >"$root/rs/index.html"
head -c $((64 * 1024 * 1024)) /dev/zero >"$root/rs/big.bin"

echo "== oversized trailers, plain HTTP"
$load $attack trailer 127.0.0.1 "$velk_port"
service_survived

echo "== 50 clients that never read a 64 MiB reply"
$load $attack noread 127.0.0.1 "$velk_port" 50 &
noread_pid=$!
sleep 3
echo "service descriptors while they hold: $(fds)"
for wait in 30 35; do
  sleep "$wait"
  echo "after $wait s more: descriptors $(fds); $($attack probe 127.0.0.1 "$velk_port")"
done
kill "$noread_pid"
wait "$noread_pid" 2>/dev/null || true
grep -c u2hx7tmw5b "$velk_log" | sed 's/^/stall lines logged: /'
service_survived

echo "== 21000 idle connections (the service may hold $(awk '/Max open files/ {print $4}' /proc/$velk_pid/limits) descriptors)"
$load $attack idle 127.0.0.1 "$velk_port" 10500 &
idle1=$!
$load $attack idle 127.0.0.1 "$velk_port" 10500 &
idle2=$!
sleep 20
echo "service descriptors: $(fds)"
for _ in 1 2 3 4 5; do $attack probe 127.0.0.1 "$velk_port"; done
kill "$idle1" "$idle2"
wait "$idle1" "$idle2" 2>/dev/null || true
grep z4kd8cwq1m "$velk_log" | head -2
service_survived

echo "== a state server and business tier answering with a trailer field of 65535 bytes"
kill "$velk_pid"
wait "$velk_pid" 2>/dev/null || true
bad_port=$(free_port)
$attack backend "$bad_port" &
service_pids+=($!)
bad_end="http://127.0.0.1:$bad_port/getDocument"
cat >"$root/res_admin/res_admin_settings.txt" <<SETTINGS
{"locals":{"debug":false,"get_doc_url":"$bad_end","port":$velk_port,"state_url":"$bad_end","use_unencrypted_http":true}}
SETTINGS
taskset -c "$service_cpus" "$work/bin/tarn_velk" debug >"$velk_log" 2>&1 &
velk_pid=$!
service_pids+=($velk_pid)
answers "$velk_port"
for _ in 1 2 3; do $attack ajax 127.0.0.1 "$velk_port"; done
$attack probe 127.0.0.1 "$velk_port"
grep -m1 "do_post error" "$velk_log" || true
service_survived

echo "== oversized trailers, TLS"
kill "$velk_pid"
wait "$velk_pid" 2>/dev/null || true
scripts/make-localhost-cert.sh --ec "$work/tls" >/dev/null
cat >"$root/res_admin/res_admin_settings.txt" <<SETTINGS
{"locals":{"apache_file_info":{"cert_file_path":"$work/tls/localhost.pem","key_file_path":"$work/tls/localhost.key"},"debug":false,"get_doc_url":"$back_end","port":$velk_port,"state_url":"$back_end"}}
SETTINGS
taskset -c "$service_cpus" "$work/bin/tarn_velk" debug >"$velk_log" 2>&1 &
velk_pid=$!
service_pids+=($velk_pid)
for _ in $(seq 100); do
  curl -ksS -o /dev/null "https://127.0.0.1:$velk_port/" 2>/dev/null && break
  sleep 0.1
done
$load $attack trailer 127.0.0.1 "$velk_port" tls
service_survived
echo "attacks: the service survived every one"
