#!/usr/bin/env bash
# The browser side end to end: builds the service and the demo back-end (in
# the given build folder, default build/release), starts both on free
# loopback ports with the service in a temporary root folder, installs the
# example app in its rs/ folder, then runs the example app's tests in
# headless Chromium and Firefox ESR. A second service over TLS (a throw-away
# certificate) serves the many-tabs test; the demo writes a line per state
# request to a file the tests count. Screenshots land in docs/. (The client library's own
# tests need no service: they are ctest's clients_js_test.)
# Usage: scripts/browser-test.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake --preset release -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target tarn_velk demo_tier >/dev/null
if [ ! tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ]; then
  npm ci --prefix tests/browser --no-audit --no-fund >/dev/null
fi

. scripts/lib/service.sh
prepare_service "$build_dir"
scripts/install-example.sh "$root/rs"
state_trace="$work/state.trace"
start_service_and_demo "env DEMO_STATE_TRACE=$state_trace"

# The same service over TLS, from a folder of its own, beside the plain one.
tls_work="$work/tls"
tls_root="$tls_work/bin/tarnhttp"
tls_port=$(free_port)
mkdir -p "$tls_root/res_admin"
cp "$work/bin/tarn_velk" "$tls_work/bin/"
scripts/make-localhost-cert.sh "$tls_work/certs" >/dev/null
scripts/install-example.sh "$tls_root/rs"
cat >"$tls_root/res_admin/res_admin_settings.txt" <<SETTINGS
{"locals":{"debug":false,"get_doc_url":"$back_end","port":$tls_port,"state_url":"$back_end","use_unencrypted_http":false,"apache_file_info":{"cert_file_path":"$tls_work/certs/localhost.pem","key_file_path":"$tls_work/certs/localhost.key"}}}
SETTINGS
"$tls_work/bin/tarn_velk" debug >"$tls_work/velk.log" 2>&1 &
service_pids+=($!)
for _ in $(seq 100); do
  curl -sSk -o /dev/null "https://127.0.0.1:$tls_port/" 2>/dev/null && break
  sleep 0.1
done

status=0
VELK_URL="http://127.0.0.1:$velk_port" VELK_ROOT="$root" VELK_DOCS="$PWD/docs" \
  VELK_TLS_URL="https://127.0.0.1:$tls_port" VELK_STATE_TRACE="$state_trace" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
  timeout 240 node --test --test-concurrency=1 tests/browser || status=1
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -20 "$velk_log" >&2
  tail -20 "$root"/logs/* 2>/dev/null >&2 || true
  echo "--- TLS service log" >&2
  tail -20 "$tls_work/velk.log" >&2
fi
exit $status
