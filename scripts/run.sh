#!/usr/bin/env bash
# The quick start: installs what building and running need (not what the
# tests need), builds, installs the example app in the service's rs/ folder
# and runs the service in console mode ("debug") beside the demo back-end.
# Ctrl+C stops both.
#
#   scripts/run.sh [--port N] [--demo-port N]
#
# --port: the service's port (default 8080); --demo-port: the demo
# back-end's (default 8000). Both go into the service's settings file
# (port, state_url, get_doc_url); its other settings are kept.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--port N] [--demo-port N]" >&2; exit 2; }
port=8080
demo_port=8000
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || usage; port=$2; shift ;;
    --demo-port) [ $# -ge 2 ] || usage; demo_port=$2; shift ;;
    *) usage ;;
  esac
  shift
done
for p in "$port" "$demo_port"; do
  [[ "$p" =~ ^[0-9]+$ ]] && [ "$p" -ge 1 ] && [ "$p" -le 65535 ] || {
    echo "run: $p is not a port (1 to 65535)" >&2
    exit 2
  }
done

scripts/install-deps.sh --run
cmake --preset release >/dev/null
cmake --build --preset release --target tarn_velk demo_tier

exe_dir=build/release/src/tarn_velk
root=$exe_dir/tarnhttp
# The example app and its client library, below the service's static files.
scripts/install-example.sh "$root/rs"

# The ports into the settings file, whatever else it holds.
settings=$root/res_admin/res_admin_settings.txt
mkdir -p "$(dirname "$settings")"
python3 - "$settings" "$port" "$demo_port" <<'PY'
import json, os, sys
path, port, demo_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
doc = {}
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)  # a syntax error stops here, with its line and column
locals_ = doc.setdefault("locals", {})
url = "http://127.0.0.1:%d/getDocument" % demo_port
locals_.setdefault("use_unencrypted_http", True)
locals_.update(port=port, state_url=url, get_doc_url=url)
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=1, sort_keys=True)
PY

./build/release/demo/demo_tier "$demo_port" &
demo_pid=$!
trap 'kill $demo_pid 2>/dev/null || true' EXIT
scheme=http
grep -q '"use_unencrypted_http": false' "$settings" && scheme=https
echo "demo back-end on http://127.0.0.1:$demo_port/getDocument (pid $demo_pid)"
echo "service root folder: $root"
echo
echo "    open $scheme://localhost:$port/rs/app/"
echo
"$exe_dir/tarn_velk" debug
