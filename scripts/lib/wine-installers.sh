# Sourced by the Windows installer flows (NSIS and MSI): the throwaway
# code-signing certificate, the Windows tree configured to sign with it, the
# check of an Authenticode signature, a fresh Wine prefix for the run, and
# the helpers both flows drive the installed service with.

# win_signed_build <build dir> <target>: makes the certificate once and keeps
# it with the tree, so the tree's configuration does not change between runs
# (and the flows after the first rebuild nothing); sets $signing.
win_signed_build() {
  signing="$1/test-signing"
  if [ ! -f "$signing/cert.pem" ] || [ ! -f "$signing/key.pem" ]; then
    mkdir -p "$signing"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=VelkListener test signing" \
      -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
      -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
  fi
  cmake --preset win -B "$1" -DVELK_SIGN_CERT="$PWD/$signing/cert.pem" \
    -DVELK_SIGN_KEY="$PWD/$signing/key.pem" >/dev/null
  cmake --build "$1" --target "$2" -j "$(nproc)"
}

signed() {  # signed <file>: an Authenticode signature that verifies
  osslsigncode verify -CAfile "$signing/cert.pem" -in "$1" >"$tmp/verify.txt" 2>&1 ||
    { sed 's/^/     | /' "$tmp/verify.txt"; return 1; }
}

# start_installer_wine <name>: a new prefix in a temporary folder ($tmp),
# removed on exit; sets out, dir (the program folder) and settings.
start_installer_wine() {
  tmp=$(mktemp -d "/tmp/velk-wine-$1.XXXXXX")
  export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export HOME="${HOME:-$tmp}"
  unset DISPLAY WAYLAND_DISPLAY
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  # See docs/WINE.md: one boot, then one persistent server for the whole run.
  wineboot --init </dev/null >"$tmp/wineboot.txt" 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p
  out="$tmp/out.txt"
  dir="$WINEPREFIX/drive_c/Program Files/VelkListener"
  settings="$dir/tarnhttp/res_admin/res_admin_settings.txt"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Never read wine's output through a pipe (docs/WINE.md): files only.
run_wine() { (cd "$tmp" && wine "$@" </dev/null >"$out" 2>&1) || true; }
service_state() { run_wine sc query VelkListener; cat "$out"; }
answers_on() {  # answers_on <port>: the start page within ~20 s
  for _ in $(seq 1 100); do
    curl -sf -m 2 "http://127.0.0.1:$1/rs/" -o /dev/null && return 0
    sleep 0.2
  done
  return 1
}
