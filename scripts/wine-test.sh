#!/usr/bin/env bash
# Cross-builds the Windows executable and runs the service commands against
# Wine's real service control manager, in a fresh Wine prefix made in a
# temporary folder (headless: no display is used).
#
#   scripts/wine-test.sh [build-folder]     (default: build/win)
#
# Needs what scripts/install-deps.sh installs (mingw-w64, wine, curl,
# python3). See docs/WINE.md for the pitfalls this script steps around.
set -euo pipefail
cd "$(dirname "$0")/.."
src_dir=$PWD
build_dir=${1:-build/win}

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver curl python3; do
  command -v "$tool" >/dev/null || { echo "wine-test: $tool missing (run scripts/install-deps.sh)"; exit 1; }
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

# ---- cross build: only the executable ----
t0=$(now_ms)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target tarn_velk -j "$(nproc)"
build_ms=$(($(now_ms) - t0))
exe="$build_dir/src/tarn_velk/tarn_velk.exe"

# ---- Wine session ----
tmp=$(mktemp -d /tmp/velk-wine.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HOME="${HOME:-$tmp}"  # Wine wants one; a bare CI environment may lack it
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

app="$tmp/app"
mkdir -p "$app/tarnhttp/res_admin"
cp "$exe" "$app/tarn_velk.exe"
cp "$exe" "$app/VelkTranslatorService.exe"
# A file the static route must serve, so that the refusals below are not
# merely a route that serves nothing.
mkdir -p "$app/tarnhttp/rs"
echo "velk static file" >"$app/tarnhttp/rs/hello.txt"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"locals\":{\"use_unencrypted_http\":true,\"port\":$port}}" >"$app/tarnhttp/res_admin/res_admin_settings.txt"

t0=$(now_ms)
# Outputs always go to files: Wine's background processes would hold a pipe open.
wineboot --init </dev/null >"$tmp/wineboot.txt" 2>&1
# End the boot session before the persistent server starts, or two service
# managers run; the persistent server keeps the service alive between commands.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
# A line only this file holds: a reply that shows it was served the file.
win_ini="$WINEPREFIX/drive_c/windows/win.ini"
win_ini_mark="[velk-wine-test-mark]"
echo "$win_ini_mark" >>"$win_ini"

passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   - $what"
  else
    failed=$((failed + 1))
    echo "FAIL - $what"
  fi
}

out="$tmp/out.txt"
rc=0
took_ms=0
# Runs one command word of the executable in its folder; sets rc, took_ms, out.
velk() {
  local start
  start=$(now_ms)
  set +e
  (cd "$app" && wine tarn_velk.exe "$@" </dev/null >"$out" 2>&1)
  rc=$?
  set -e
  took_ms=$(($(now_ms) - start))
  sed 's/^/     | /' "$out"
}
has() { grep -qF -- "$1" "$out"; }
status_is() { [ "$rc" -eq "$1" ]; }
at_least() { [ "$took_ms" -ge "$1" ]; }
# The service's first answer on its port, waiting up to about 10 s for it.
first_answer() {
  local body=""
  for _ in $(seq 1 50); do
    body=$(curl -s -m 2 "http://127.0.0.1:$port/" || true)
    [ -n "$body" ] && break
    sleep 0.2
  done
  printf '%s' "$body"
}

# "install" registers the sibling VelkTranslatorService.exe, which must exist.
lone="$tmp/lone"
mkdir -p "$lone"
cp "$exe" "$lone/tarn_velk.exe"
app_saved=$app
app=$lone
velk install
app=$app_saved
check "install without VelkTranslatorService.exe fails" eval \
  'status_is 1 && has "failed to install VelkListener: " && has "VelkTranslatorService.exe"'

velk install
check "install" status_is 0
velk install
check "second install fails: already exists" eval 'status_is 1 && has "failed to install VelkListener: service VelkListener already exists"'

velk start
check "start takes at least 5 s" eval 'status_is 0 && at_least 5000'

body=$(first_answer)
check "service answers 404 over plain HTTP on port $port" [ "$body" = "404 page not found" ]
(cd "$app" && wine sc query VelkListener </dev/null >"$out" 2>&1) || true
check "service manager sees it running" eval 'has "RUNNING"'

# The status of a request to the service; the body goes to $out.
fetch() {
  curl -s --path-as-is -m 5 -o "$out" -w '%{http_code}' "http://127.0.0.1:$port$1" || true
}
code=$(fetch /rs/hello.txt)
check "a file below rs/ is served" eval '[ "$code" = 200 ] && has "velk static file"'
# A backslash, a drive or ".." between backslashes must not reach C:\windows.
for target in /rs/%5cwindows%5cwin.ini /rs/C:%5cwindows%5cwin.ini /rs/..%5c..%5cwindows%5cwin.ini \
  /rs/..%5c..%5c..%5cwindows%5cwin.ini /rs/c:%5cwindows%5cwin.ini; do
  code=$(fetch "$target")
  sed 's/^/     | /' "$out"
  check "$target is refused ($code)" eval \
    '{ [ "$code" = 400 ] || [ "$code" = 404 ]; } && ! has "$win_ini_mark" && ! has "[fonts]"'
done

velk pause
check "pause fails with the control error" eval 'status_is 1 && has "failed to pause VelkListener: could not send control=2: "'

velk stop
check "stop takes at least 5 s" eval 'status_is 0 && at_least 5000'
(cd "$app" && wine sc query VelkListener </dev/null >"$out" 2>&1) || true
check "service is stopped" eval 'has "STOPPED"'
logs="$app/tarnhttp/logs"
check "log file holds the stop lines" eval \
  'grep -qF "Closing TARN Http" "$logs"/log_*.txt && grep -qF "TARN Http is closed" "$logs"/log_*.txt'

velk stop
check "second stop fails: not running" eval 'status_is 1 && has "failed to stop VelkListener: could not send control=1: "'

velk remove
check "remove" status_is 0
velk remove
check "second remove fails: not installed" eval 'status_is 1 && has "failed to remove VelkListener: service VelkListener is not installed"'

# Console mode: an interrupt stops the service.
(cd "$app" && exec wine tarn_velk.exe debug </dev/null >"$tmp/debug.txt" 2>&1) &
debug_pid=$!
body=$(first_answer)
check "debug serves" [ "$body" = "404 page not found" ]
kill -INT "$debug_pid"
set +e
wait "$debug_pid"
rc=$?
set -e
cp "$tmp/debug.txt" "$out"
sed 's/^/     | /' "$out"
check "debug stops cleanly on an interrupt" eval \
  'status_is 0 && has "VelkListener.info(1): starting VelkListener service" && has "VelkListener.info(1): VelkListener service stopped"'

velk frobnicate
check "unknown word: usage and exit 2" eval 'status_is 2 && has "invalid command frobnicate" && has "usage: "'

wine_ms=$(($(now_ms) - t0))
echo "wine-test: cross build $(seconds "$build_ms") s, Wine run $(seconds "$wine_ms") s"
echo "wine-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
