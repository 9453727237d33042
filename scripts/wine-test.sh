#!/usr/bin/env bash
# Cross-builds the Windows executable and runs it under Wine, in a fresh Wine
# prefix made in a temporary folder (headless: no display is used): the
# service commands against Wine's real service control manager, the TLS
# listener (RSA and EC certificates made here), the main road over HTTPS to
# the demo back-end, back-ends behind https:// URLs trusted through the
# system's Root store, and a bounded load that watches memory and handles.
#
#   scripts/wine-test.sh [windows-build-folder] [linux-build-folder]
#
# Defaults: build/win and build/release; the Linux folder provides the demo
# back-end (demo/demo_tier), built there when missing. Needs what
# scripts/install-deps.sh installs (mingw-w64, wine, curl, openssl, python3).
# See docs/WINE.md for the pitfalls this script steps around. Each step is a
# function; main at the bottom says the order.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/win}
linux_build_dir=${2:-build/release}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

. scripts/lib/checks.sh
figures=()  # measured figures, printed at the end
note() { figures+=("$*"); }

require_tools() {
  local tool
  for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-objdump \
    wine wineboot wineserver curl openssl python3; do
    command -v "$tool" >/dev/null || {
      echo "wine-test: $tool missing (run scripts/install-deps.sh)"
      exit 1
    }
  done
}

# ---- builds ----

# The executable only (no tests, no benchmarks); the first configure of the
# folder also builds its OpenSSL (cmake/openssl-mingw.cmake), later ones reuse it.
build_windows() {
  local t0
  t0=$(now_ms)
  cmake --preset win -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target tarn_velk -j "$(nproc)"
  exe="$build_dir/src/tarn_velk/tarn_velk.exe"
  # A helper that reads a process's handle count and private bytes the
  # Windows way (the figures a leak would raise).
  proc_stats="$build_dir/proc_stats.exe"
  if [ ! -f "$proc_stats" ] || [ tests/wine/proc_stats.c -nt "$proc_stats" ]; then
    x86_64-w64-mingw32-gcc-posix -O1 -municode -static -o "$proc_stats" tests/wine/proc_stats.c -lpsapi -lntdll
  fi
  build_ms=$(($(now_ms) - t0))
  check_system_dlls_only
  note "$(sed -n 's/^built=//p' "$build_dir/openssl/stamp") built in" \
    "$(sed -n 's/^build_s=//p' "$build_dir/openssl/stamp") s (fetch" \
    "$(sed -n 's/^fetch_s=//p' "$build_dir/openssl/stamp") s), kept in $build_dir/openssl"
}

# OpenSSL and the C and C++ runtimes are linked in: the executable imports
# from the DLLs every Windows system has, nothing beside it.
check_system_dlls_only() {
  local dlls others
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  others=$(grep -viE '^(kernel32|advapi32|ws2_32|mswsock|iphlpapi|bcrypt|crypt32|user32|gdi32|shell32|msvcrt)\.dll$' \
    <<<"$dlls" || true)
  echo "     | imports: $(tr '\n' ' ' <<<"$dlls")"
  check "tarn_velk.exe needs only system DLLs${others:+ (not: $others)}" [ -z "$others" ]
}

build_demo() {
  demo_tier="$linux_build_dir/demo/demo_tier"
  [ -x "$demo_tier" ] && return 0
  [ -f "$linux_build_dir/CMakeCache.txt" ] || cmake --preset release -B "$linux_build_dir" >/dev/null
  cmake --build "$linux_build_dir" --target demo_tier -j "$(nproc)"
}

# ---- the Wine session ----

start_wine() {
  tmp=$(mktemp -d /tmp/velk-wine.XXXXXX)
  export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export HOME="${HOME:-$tmp}"  # Wine wants one; a bare CI environment may lack it
  unset DISPLAY WAYLAND_DISPLAY
  trap cleanup EXIT
  wine_t0=$(now_ms)
  # Outputs always go to files: Wine's background processes would hold a pipe open.
  wineboot --init </dev/null >"$tmp/wineboot.txt" 2>&1
  # End the boot session before the persistent server starts, or two service
  # managers run; the persistent server keeps the service alive between commands.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p

  app="$tmp/app"
  mkdir -p "$app/tarnhttp/res_admin"
  cp "$exe" "$app/tarn_velk.exe"
  cp "$exe" "$app/VelkTranslatorService.exe"
  cp "$proc_stats" "$app/proc_stats.exe"
  # A file the static route must serve, so that the refusals of
  # check_static_paths are not merely a route that serves nothing.
  mkdir -p "$app/tarnhttp/rs"
  echo "velk static file" >"$app/tarnhttp/rs/hello.txt"
  # A line only this file holds: a reply that shows it was served the file.
  win_ini="$WINEPREFIX/drive_c/windows/win.ini"
  win_ini_mark="[velk-wine-test-mark]"
  echo "$win_ini_mark" >>"$win_ini"
  out="$tmp/out.txt"
  port=$(free_port)
}

demo_pids=()
cleanup() {
  local pid
  for pid in "${demo_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rc=0
took_ms=0
# Runs a program of the app folder under Wine; sets rc, took_ms, out.
run_in_app() {
  local start
  start=$(now_ms)
  set +e
  (cd "$app" && wine "$@" </dev/null >"$out" 2>&1)
  rc=$?
  set -e
  took_ms=$(($(now_ms) - start))
}
# One command word of the service executable, its output shown indented.
velk() {
  run_in_app tarn_velk.exe "$@"
  sed 's/^/     | /' "$out"
}
has() { grep -qF -- "$1" "$out"; }
status_is() { [ "$rc" -eq "$1" ]; }
at_least() { [ "$took_ms" -ge "$1" ]; }
service_state_is() {
  run_in_app sc query VelkListener
  has "$1"
}
# Returns once the service manager no longer knows the service, or after
# about `seconds`.
wait_until_service_gone() {
  local seconds=$1
  for _ in $(seq 1 $((seconds * 5))); do
    run_in_app sc query VelkListener
    grep -q "RUNNING\|STOPPED\|PENDING" "$out" || return 0
    sleep 0.2
  done
}

# The service's first answer on its port, waiting up to about 30 s for it (a
# loaded machine starts Wine programs slowly).
# --tls first for HTTPS; further arguments go to curl.
first_answer() {
  local scheme=http body=""
  [ "${1:-}" = "--tls" ] && scheme=https && shift
  for _ in $(seq 1 150); do
    body=$(curl -s -m 2 "$@" "$scheme://127.0.0.1:$port/" || true)
    [ -n "$body" ] && break
    sleep 0.2
  done
  printf '%s' "$body"
}

# Console mode ("debug") in the background; stop_console interrupts it.
start_console() {
  (cd "$app" && exec wine tarn_velk.exe debug </dev/null >"$tmp/debug.txt" 2>&1) &
  console_pid=$!
}
stop_console() {
  kill -INT "$console_pid"
  set +e
  wait "$console_pid"
  rc=$?
  set -e
  cp "$tmp/debug.txt" "$out"
  sed 's/^/     | /' "$out"
}

# ---- certificates, trust and back-ends ----

# "trusted": the test CA that the Wine prefix's Root store learns, with an RSA
# and an EC P-256 server certificate; "untrusted": a CA nobody trusts.
make_certificates() {
  certs="$tmp/certs"
  scripts/make-localhost-cert.sh "$certs/trusted" localhost >/dev/null
  scripts/make-localhost-cert.sh --ec "$certs/trusted" ec >/dev/null
  scripts/make-localhost-cert.sh "$certs/untrusted" localhost >/dev/null
  ca="$certs/trusted/ca.pem"
}

# The Windows path of a file of this machine (Wine maps Z: to /).
win_path() { printf 'Z:%s' "$1"; }

# Adds a CA to the machine's Root store of the Wine prefix. Wine's certutil is
# a stub, so the store's registry entry is written directly: the key is the
# certificate's SHA-1 thumbprint, "Blob" a serialized certificate: here just
# its one certificate element, id 0x20, reserved word 1, length (all
# little-endian 32-bit) and the DER bytes.
trust_ca_in_wine() {
  local pem=$1 der_hex thumb n blob
  der_hex=$(openssl x509 -in "$pem" -outform DER | od -An -v -tx1 | tr -d ' \n')
  thumb=$(openssl x509 -in "$pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
  n=$((${#der_hex} / 2))
  blob=$(printf '2000000001000000%02x%02x%02x%02x%s' $((n & 255)) $(((n >> 8) & 255)) \
    $(((n >> 16) & 255)) $(((n >> 24) & 255)) "$der_hex")
  run_in_app reg add "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb" \
    /v Blob /t REG_BINARY /d "$blob" /f
  check "test CA written to the Root store" status_is 0
}

# start_demo <name> [cert key]: the demo back-end (Linux build) on a free port
# of 127.0.0.1, HTTPS with a certificate; sets demo_port.
start_demo() {
  local name=$1 log="$tmp/demo-$1.log"
  shift
  # Appending, so that a test may empty the log while the demo writes on.
  "$demo_tier" 0 "$@" >>"$log" 2>&1 &
  demo_pids+=($!)
  demo_port=""
  for _ in $(seq 1 300); do
    demo_port=$(sed -n 's|.*listening on https\{0,1\}://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log")
    [ -n "$demo_port" ] && return 0
    sleep 0.1
  done
  echo "wine-test: demo back-end $name did not start:"
  cat "$log"
  exit 1
}

start_back_ends() {
  start_demo plain
  plain_url="http://127.0.0.1:$demo_port/getDocument"
  start_demo trusted "$certs/trusted/localhost.pem" "$certs/trusted/localhost.key"
  trusted_url="https://127.0.0.1:$demo_port/getDocument"
  start_demo untrusted "$certs/untrusted/localhost.pem" "$certs/untrusted/localhost.key"
  untrusted_url="https://127.0.0.1:$demo_port/getDocument"
}

# write_settings plain|<server certificate name> <state_url> <get_doc_url>
write_settings() {
  local listener=$1 state=$2 doc=$3 tls
  if [ "$listener" = plain ]; then
    tls='"use_unencrypted_http":true'
  else
    tls="\"use_unencrypted_http\":false,\"apache_file_info\":{\"cert_file_path\":\"$(win_path "$certs/trusted/$listener.pem")\",\"key_file_path\":\"$(win_path "$certs/trusted/$listener.key")\"}"
  fi
  echo "{\"locals\":{$tls,\"port\":$port,\"state_url\":\"$state\",\"get_doc_url\":\"$doc\"}}" \
    >"$app/tarnhttp/res_admin/res_admin_settings.txt"
}

# ---- checks over the network ----

# tls_handshake <-tls1_2|-tls1_3|...>: one handshake with openssl s_client,
# verifying the chain and the address against the test CA; output in $out.
tls_handshake() {
  set +e
  openssl s_client -connect "127.0.0.1:$port" -brief -CAfile "$ca" -verify_return_error \
    -verify_ip 127.0.0.1 "$@" </dev/null >"$out" 2>&1
  rc=$?
  set -e
}

https_get() { curl -s -m 5 --cacert "$ca" "https://127.0.0.1:$port$1"; }
# The status of an HTTPS request, the path sent as it is; the body goes to $out.
fetch() {
  curl -s --path-as-is -m 5 --cacert "$ca" -o "$out" -w '%{http_code}' \
    "https://127.0.0.1:$port$1" || true
}

# ajax <path> <body> over HTTPS; the reply body in $out.
# The calls keep their session cookie in one jar, as a browser does: a page's
# queue serves only the session that first used it.
ajax() {
  curl -s -m 10 --cacert "$ca" -b "$tmp/cookies" -c "$tmp/cookies" -X POST \
    "https://127.0.0.1:$port$1" -d "$2" >"$out" || true
  sed 's/^/     | /' "$out"
  echo
}

# The listener's TLS face: versions, curves, verification, refusals.
check_tls_listener() {
  local key_kind=$1
  # The client's groups are pinned on every handshake, so that what is checked
  # is the server's choice and not this machine's OpenSSL defaults. TLS 1.3:
  # a key share the server supports is taken as offered (no second round
  # trip); only when none is, the server asks for its own first choice.
  tls_handshake -tls1_3 -groups P-256:P-384:P-521
  check "$key_kind: TLS 1.3 handshake verifies against the test CA" eval \
    'status_is 0 && has "Protocol version: TLSv1.3" && has "Verification: OK"'
  check "$key_kind: TLS 1.3 takes the client's key share when the server supports it" \
    has "Server Temp Key: ECDH, prime256v1"
  tls_handshake -tls1_3 -groups X25519:P-256:P-384:P-521
  check "$key_kind: TLS 1.3 without a usable key share: the server asks for its first curve, P-521" \
    eval 'status_is 0 && has "Server Temp Key: ECDH, secp521r1"'
  tls_handshake -tls1_2 -groups P-256:P-384:P-521
  check "$key_kind: TLS 1.2 handshake verifies against the test CA" eval \
    'status_is 0 && has "Protocol version: TLSv1.2" && has "Verification: OK"'
  check "$key_kind: TLS 1.2: the server picks its first curve, P-521" has "Server Temp Key: ECDH, secp521r1"
  if [ "$key_kind" = ec ]; then
    check "ec: the server signs with its EC key" has "Signature type: ECDSA"
  fi
  # The client lowers its own floor so that only the server can refuse: the
  # refusal must be the server's alert, not the client declining to offer.
  local old
  for old in -tls1 -tls1_1; do
    tls_handshake "$old" -cipher DEFAULT@SECLEVEL=0
    check "$key_kind: $old refused by the server" eval \
      '! status_is 0 && has "alert protocol version" && has "SSL alert number 70"'
  done
  check "$key_kind: HTTPS GET answers 404 page not found" \
    [ "$(https_get /)" = "404 page not found" ]
  local plain_answer
  plain_answer=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
  check "$key_kind: plain HTTP on the TLS port gets no HTTP answer" [ "$plain_answer" = 000 ]
}

# doc_request, then doc_replies: the business tier's answer reaches the page.
check_main_road() {
  local what=$1 page=abcdefghij
  ajax /aj/doc_request "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"echo\",\"hello\":\"wine\"}}}"
  check "$what: doc_request accepted" eval 'has "\"{}\""'
  ajax /aj/doc_replies "{\"o\":{\"page_id\":\"$page\",\"i\":{}}}"
  check "$what: doc_replies carries the business tier's answer" eval \
    'has "cmds" && has "hello" && has "wine"'
}

# The static route over HTTPS: a backslash, a drive or ".." between
# backslashes must not reach C:\windows.
check_static_paths() {
  local code target
  code=$(fetch /rs/hello.txt)
  check "a file below rs/ is served" eval '[ "$code" = 200 ] && has "velk static file"'
  for target in /rs/%5cwindows%5cwin.ini /rs/C:%5cwindows%5cwin.ini /rs/..%5c..%5cwindows%5cwin.ini \
    /rs/..%5c..%5c..%5cwindows%5cwin.ini /rs/c:%5cwindows%5cwin.ini; do
    code=$(fetch "$target")
    sed 's/^/     | /' "$out"
    check "$target is refused ($code)" eval \
      '{ [ "$code" = 400 ] || [ "$code" = 404 ]; } && ! has "$win_ini_mark" && ! has "[fonts]"'
  done
}

# stats <label>: the service process's handles and private bytes as Windows
# reports them, and the resident anonymous memory of its Linux process.
stats() {
  run_in_app proc_stats.exe "$service_image"
  local line pid
  line=$(cat "$out")
  handles=$(sed -n 's/.*handles=\([0-9]*\).*/\1/p' <<<"$line")
  private_kb=$(sed -n 's/.*private_kb=\([0-9]*\).*/\1/p' <<<"$line")
  pid=$(linux_pid_of "$service_image")
  rss_kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  echo "     | $1: $line rss_anon_kb=$rss_kb"
}
# The Linux process of a Windows image of this prefix (pgrep would also see
# other prefixes' processes).
linux_pid_of() {
  local image=$1 p
  for p in /proc/[0-9]*; do
    grep -qa "$image" "$p/cmdline" 2>/dev/null || continue
    grep -qa "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null || continue
    basename "$p"
    return 0
  done
}

# 1,000 TLS connections, each with a full handshake: the rate, and handles
# and memory before and after (a warm-up first, so that pools and caches
# have their size).
check_tls_load() {
  python3 tests/wine/http_load.py --port "$port" --tls --ca "$ca" --fresh --requests 100 >/dev/null
  stats before
  local h0=$handles p0=$private_kb r0=$rss_kb line
  line=$(python3 tests/wine/http_load.py --port "$port" --tls --ca "$ca" --fresh --requests 1000)
  echo "     | $line"
  check "1,000 TLS connections all answered" grep -q " 0 failed" <<<"$line"
  note "TLS, a new connection per request:  $line"
  stats after
  note "over 1,000 TLS connections: handles $h0 -> $handles, private KB $p0 -> $private_kb," \
    "resident anonymous KB $r0 -> $rss_kb"
  check "handles stay flat over 1,000 TLS connections (+$((handles - h0)))" \
    [ $((handles - h0)) -le 50 ]
  check "private bytes stay flat over 1,000 TLS connections (+$((private_kb - p0)) KB)" \
    [ $((private_kb - p0)) -le 8192 ]
  line=$(python3 tests/wine/http_load.py --port "$port" --tls --ca "$ca" --requests 2000)
  note "TLS, kept-alive connections:        $line"
}

check_plain_rate() {
  local line
  line=$(python3 tests/wine/http_load.py --port "$port" --fresh --requests 1000)
  note "plain, a new connection per request: $line"
  line=$(python3 tests/wine/http_load.py --port "$port" --requests 2000)
  note "plain, kept-alive connections:       $line"
}

# ---- the runs ----

# "install" registers the sibling VelkTranslatorService.exe, which must exist.
test_install_needs_sibling() {
  local lone="$tmp/lone" app_saved=$app
  mkdir -p "$lone"
  cp "$exe" "$lone/tarn_velk.exe"
  app=$lone
  velk install
  app=$app_saved
  check "install without VelkTranslatorService.exe fails" eval \
    'status_is 1 && has "failed to install VelkListener: " && has "VelkTranslatorService.exe"'
}

# The installed service, TLS with the RSA certificate, both back-ends behind
# https:// URLs that verify through the Root store.
test_service() {
  write_settings localhost "$trusted_url" "$trusted_url"
  velk install
  check "install" status_is 0
  velk install
  check "second install fails: already exists" eval \
    'status_is 1 && has "failed to install VelkListener: service VelkListener already exists"'

  velk start
  check "start takes at least 5 s" eval 'status_is 0 && at_least 5000'
  local body
  body=$(first_answer --tls --cacert "$ca")
  check "service answers 404 over HTTPS on port $port" [ "$body" = "404 page not found" ]
  service_state_is RUNNING
  check "service manager sees it running" status_is 0

  check_tls_listener rsa
  check_static_paths
  check_main_road "HTTPS, back-ends over https://"
  service_image=VelkTranslatorService.exe
  check_tls_load

  velk pause
  check "pause fails with the control error" eval \
    'status_is 1 && has "failed to pause VelkListener: could not send control=2: "'

  velk stop
  check "stop takes at least 5 s" eval 'status_is 0 && at_least 5000'
  service_state_is STOPPED
  check "service is stopped" status_is 0
  local logs="$app/tarnhttp/logs"
  check "log file holds the TLS start lines" eval \
    'grep -qF "TLS cert loaded from files Cert: $(win_path "$certs/trusted/localhost.pem")" "$logs"/log_*.txt &&
     grep -qF "HTTP: communication with browsers are encrypted with TLS 1.2" "$logs"/log_*.txt'
  check "log file holds the stop lines" eval \
    'grep -qF "Closing TARN Http" "$logs"/log_*.txt && grep -qF "TARN Http is closed" "$logs"/log_*.txt'

  velk stop
  check "second stop fails: not running" eval \
    'status_is 1 && has "failed to stop VelkListener: could not send control=1: "'
  velk remove
  check "remove" status_is 0
  # A removed service stays "marked for delete" until its process has ended,
  # which under Wine can take seconds after it reported STOPPED.
  wait_until_service_gone 60
  velk remove
  check "second remove fails: not installed" eval \
    'status_is 1 && has "failed to remove VelkListener: service VelkListener is not installed"'
}

# Console mode over plain HTTP; the business tier's certificate does not
# verify, so its requests fail before anything is sent.
test_console_plain() {
  write_settings plain "$plain_url" "$untrusted_url"
  start_console
  local body
  body=$(first_answer)
  check "debug serves plain HTTP" [ "$body" = "404 page not found" ]
  check_plain_rate

  local page=klmnopqrst
  curl -s -m 10 -b "$tmp/cookies" -c "$tmp/cookies" -X POST "http://127.0.0.1:$port/aj/doc_request" \
    -d "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"echo\"}}}" >"$out" || true
  check "untrusted business tier: doc_request still accepted" eval 'has "\"{}\""'
  curl -s -m 10 -b "$tmp/cookies" -c "$tmp/cookies" -X POST "http://127.0.0.1:$port/aj/doc_replies" \
    -d "{\"o\":{\"page_id\":\"$page\",\"i\":{}}}" >"$out" || true
  sed 's/^/     | /' "$out"
  echo
  check "untrusted business tier: the page gets the communication failure" eval \
    'has "m2jx92baa1" && has "Internal server communication error"'

  stop_console
  check "debug stops cleanly on an interrupt" eval \
    'status_is 0 && has "VelkListener.info(1): starting VelkListener service" && has "VelkListener.info(1): VelkListener service stopped"'
  check "the failed post is logged with the verification failure" eval \
    'has "Error durning post." && has "certificate verify failed"'
  check "the untrusted back-end saw only a failed handshake, no request" \
    grep -q "TLS handshake error from 127.0.0.1" "$tmp/demo-untrusted.log"
}

# Console mode over TLS with the EC P-256 certificate; the state server's
# certificate does not verify.
test_console_ec() {
  write_settings ec "$untrusted_url" "$trusted_url"
  : >"$tmp/demo-untrusted.log"
  start_console
  local body
  body=$(first_answer --tls --cacert "$ca")
  check "ec: debug serves HTTPS" [ "$body" = "404 page not found" ]
  check_tls_listener ec

  ajax /aj/doc_request '{"o":{"page_id":"uvwxyzabcd","i":{"doc_id":"echo"}}}'
  # The state manager's failure reaches only the log; the page is told to look there.
  check "untrusted state server: the call is refused with the session-state error" eval \
    'has "rx6sma8g4z" && has "Check log for error."'
  stop_console
  check "ec: debug stops cleanly on an interrupt" status_is 0
  check "the failed state post is logged with the verification failure" eval \
    'has "do_post error:" && has "certificate verify failed" && has "o5db29j0s2"'
  check "the untrusted state server saw only a failed handshake, no request" \
    grep -q "TLS handshake error from 127.0.0.1" "$tmp/demo-untrusted.log"
}

test_unknown_word() {
  velk frobnicate
  check "unknown word: usage and exit 2" eval \
    'status_is 2 && has "invalid command frobnicate" && has "usage: "'
}

report() {
  local wine_ms=$(($(now_ms) - wine_t0)) line
  for line in "${figures[@]}"; do echo "wine-test: $line"; done
  echo "wine-test: cross build $(seconds "$build_ms") s, Wine run $(seconds "$wine_ms") s"
  echo "wine-test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

main() {
  require_tools
  build_windows
  build_demo
  start_wine
  make_certificates
  start_back_ends
  trust_ca_in_wine "$ca"
  test_install_needs_sibling
  test_service
  test_console_plain
  test_console_ec
  test_unknown_word
  report
}

main
