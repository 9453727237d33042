#!/usr/bin/env bash
# The browser side end to end: builds the service and the demo back-end (in
# the given build folder, default build/release), starts both on free
# loopback ports with the service in a temporary root folder, installs the
# example app in its rs/ folder, then runs the example app's tests in
# headless Chromium. Screenshots land in docs/. (The client library's own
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

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
demo_port=$(free_port)
velk_port=$(free_port)
back_end="http://127.0.0.1:$demo_port/getDocument"

# The service's root folder is "tarnhttp" beside its executable.
root="$work/bin/tarnhttp"
mkdir -p "$root/res_admin"
cp "$build_dir/src/tarn_velk/tarn_velk" "$work/bin/"
cat >"$root/res_admin/res_admin_settings.txt" <<SETTINGS
{"locals":{"debug":false,"get_doc_url":"$back_end","port":$velk_port,"state_url":"$back_end","use_unencrypted_http":true}}
SETTINGS
scripts/install-example.sh "$root/rs"

"$build_dir/demo/demo_tier" "$demo_port" >"$work/demo.log" 2>&1 &
pids+=($!)
"$work/bin/tarn_velk" debug >"$work/velk.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$velk_port/rs/app/" 2>/dev/null && break
  sleep 0.1
done

status=0
VELK_URL="http://127.0.0.1:$velk_port" VELK_ROOT="$root" VELK_DOCS="$PWD/docs" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
  timeout 240 node --test --test-concurrency=1 tests/browser || status=1
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -20 "$work/velk.log" >&2
  tail -20 "$root"/logs/* 2>/dev/null >&2 || true
fi
exit $status
