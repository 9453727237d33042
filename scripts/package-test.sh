#!/usr/bin/env bash
# Builds the Debian package from a release tree, checks it with lintian and by
# its contents, then installs it, runs the installed service by hand in
# console mode as its own user (systemd may be absent, as in CI containers),
# upgrades it in place and purges it.
#   scripts/package-test.sh build/release
# The install steps change the machine (a package, a system user); they are
# skipped when velk-listener is already installed from elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build/release}
pkg=velk-listener
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

build_package() {
  cmake --preset release -B "$tree" >/dev/null
  cmake --build "$tree" -j "$(nproc)" --target tarn_velk velk_changelog
  rm -f "$tree"/${pkg}_*.deb
  (cd "$tree" && cpack -G DEB >/dev/null)
  deb=$(ls "$tree"/${pkg}_*.deb)
  echo "package-test: built $deb"
}

check_lintian() {
  # Errors fail the run; warnings are shown for the reader.
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
}

check_contents() {
  local listing
  listing=$(dpkg-deb -c "$deb")
  echo "$listing"
  expect() { grep -Eq "$1" <<<"$listing" || fail "package lacks: $1"; }
  expect '^-rwxr-xr-x root/root .* \./usr/lib/velk-listener/tarn_velk$'
  expect '^lrwxrwxrwx root/root .* \./usr/lib/velk-listener/tarnhttp -> /var/lib/velk-listener$'
  expect '^drwxr-xr-x root/root .* \./var/lib/velk-listener/$'
  expect '^-rw-r--r-- root/root .* \./lib/systemd/system/velk-listener.service$'
  expect '^-rw-r--r-- root/root .* \./usr/share/doc/velk-listener/copyright$'
  grep -q '^/opt' <<<"$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\.##')" && fail "nothing may live under /opt"
  local unit
  unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/velk-listener.service)
  for line in 'User=velk-listener' 'ExecStart=/usr/lib/velk-listener/tarn_velk' 'NoNewPrivileges=yes' \
              'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
              'ReadWritePaths=/var/lib/velk-listener' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' \
              'LimitNOFILE=65536' 'Type=notify' 'ExecReload=/bin/kill -HUP $MAINPID' \
              'StateDirectory=velk-listener' 'SystemCallFilter=@system-service'; do
    grep -qxF "$line" <<<"$unit" || fail "unit lacks $line"
  done
  # The sandbox's score as systemd rates it (lower is tighter), where this
  # systemd can rate a unit file that is not installed.
  if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
    local unit_file exposure
    unit_file=$(mktemp -d)/velk-listener.service
    printf '%s\n' "$unit" >"$unit_file"
    exposure=$(systemd-analyze security --offline=yes "$unit_file" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    rm -rf "$(dirname "$unit_file")"
    [ -n "$exposure" ] || fail "systemd-analyze gave no exposure level"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "unit exposure $exposure is above 2.5"
    echo "package-test: unit exposure $exposure"
  fi
  local control
  control=$(dpkg-deb -f "$deb")
  grep -q '^Recommends: wkhtmltopdf' <<<"$control" || fail "wkhtmltopdf is not recommended"
  grep -q '^Depends: .*adduser' <<<"$control" || fail "adduser is not a dependency"
  for s in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$s" >/dev/null || fail "no $s script"
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

run_installed() {
  local port=$1 log
  log=$(mktemp)
  # By hand, as the unit would run it: its own user, from its installed place.
  "${sudo_cmd[@]}" runuser -u $pkg -- /usr/lib/velk-listener/tarn_velk debug >"$log" 2>&1 &
  local pid=$!
  local answered=""
  for _ in $(seq 1 100); do
    if curl -sf "http://127.0.0.1:$port/rs/" -o /dev/null; then answered=yes; break; fi
    sleep 0.1
  done
  "${sudo_cmd[@]}" pkill -INT -f '^/usr/lib/velk-listener/tarn_velk debug' || true
  wait "$pid" || true
  [ -n "$answered" ] || { cat "$log"; fail "the installed service did not answer /rs/ on $port"; }
  rm -f "$log"
}

install_and_purge() {
  if dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -q "ok installed"; then
    echo "package-test: $pkg is already installed on this machine; install steps skipped"
    return
  fi
  "${sudo_cmd[@]}" dpkg -i "$deb"
  getent passwd $pkg >/dev/null || fail "no user $pkg"
  [ "$(stat -c %U /var/lib/velk-listener)" = $pkg ] || fail "root folder not owned by $pkg"
  [ "$(readlink /usr/lib/velk-listener/tarnhttp)" = /var/lib/velk-listener ] || fail "root folder link"
  if [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl is-active --quiet $pkg || fail "the unit is not running"
    "${sudo_cmd[@]}" systemctl stop $pkg
  else
    echo "package-test: no systemd here; the service is started by hand"
  fi

  # The administrator's settings: a free port; the upgrade must keep them.
  local port settings=/var/lib/velk-listener/res_admin/res_admin_settings.txt
  port=$(free_port)
  # (The folder comes with the first start; here the settings come first.)
  "${sudo_cmd[@]}" runuser -u $pkg -- sh -c "mkdir -p $(dirname $settings) && printf '%s' '{\"locals\":{\"port\":$port,\"use_unencrypted_http\":true}}' > $settings"
  run_installed "$port"
  [ -s /var/lib/velk-listener/rs/index.html ] || fail "no start page written by the installed service"
  ls /var/lib/velk-listener/logs/*_log.txt >/dev/null || fail "no log file written"

  local before
  before=$(sha256sum "$settings")
  "${sudo_cmd[@]}" dpkg -i "$deb"
  [ "$(sha256sum "$settings")" = "$before" ] || fail "the upgrade changed the settings file"
  [ -d /run/systemd/system ] && "${sudo_cmd[@]}" systemctl stop $pkg
  run_installed "$port"

  # A process started by hand (no systemd) ends with the package.
  "${sudo_cmd[@]}" runuser -u $pkg -- /usr/lib/velk-listener/tarn_velk debug >/dev/null 2>&1 &
  local hand=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/rs/" -o /dev/null && break
    sleep 0.1
  done
  "${sudo_cmd[@]}" dpkg --purge $pkg
  ! pgrep -f '^/usr/lib/velk-listener/tarn_velk' >/dev/null || fail "a process started by hand outlived the package"
  wait "$hand" || true
  [ ! -e /usr/lib/velk-listener ] || fail "/usr/lib/velk-listener left after purge"
  [ ! -e /var/lib/velk-listener ] || fail "/var/lib/velk-listener left after purge"
  ! getent passwd $pkg >/dev/null || fail "user $pkg left after purge"
}

build_package
check_lintian
check_contents
install_and_purge
echo "package-test: passed"
