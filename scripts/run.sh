#!/usr/bin/env bash
# Installs what is missing, builds, installs the example app in the service's
# rs/ folder and runs the service in console mode ("debug") beside the demo
# back-end on 127.0.0.1:8000. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tarn_velk demo_tier

exe_dir=build/release/src/tarn_velk
# The example app and its client library, below the service's static files.
scripts/install-example.sh "$exe_dir/tarnhttp/rs"
./build/release/demo/demo_tier &
demo_pid=$!
trap 'kill $demo_pid 2>/dev/null || true' EXIT
echo "demo back-end on http://127.0.0.1:8000/getDocument (pid $demo_pid)"
echo "service root folder: $exe_dir/tarnhttp ; open http://localhost:8080/rs/app/"
"$exe_dir/tarn_velk" debug
