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

. scripts/lib/service.sh
prepare_service "$build_dir"
scripts/install-example.sh "$root/rs"
start_service_and_demo

status=0
VELK_URL="http://127.0.0.1:$velk_port" VELK_ROOT="$root" VELK_DOCS="$PWD/docs" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
  timeout 240 node --test --test-concurrency=1 tests/browser || status=1
if [ $status -ne 0 ]; then
  echo "--- service log" >&2
  tail -20 "$velk_log" >&2
  tail -20 "$root"/logs/* 2>/dev/null >&2 || true
fi
exit $status
