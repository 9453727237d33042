#!/usr/bin/env bash
# Builds the Windows Installer package, signed with the throwaway certificate
# of scripts/wine-installer-test.sh, and drives it under Wine's msiexec: a
# silent install (service installed, running, answering), an upgrade to a
# package of a higher version that keeps everything under tarnhttp\, and the
# silent removal (service stopped and removed, programs gone, settings and
# logs kept). Every package's signature is checked with osslsigncode verify.
#
#   scripts/wine-msi-test.sh [build-folder]     (default: build/win)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/win}

. scripts/lib/wine-installers.sh
# The same certificate and configuration as the NSIS flow: no rebuild between the two.
win_signed_build "$build_dir" msi
msi=$(ls "$build_dir"/velk-listener-*-win64.msi)
version=$(basename "$msi" | sed 's/^velk-listener-\(.*\)-win64[.]msi$/\1/')

start_installer_wine msi

# The upgrade: the same package at the next patch version (same
# UpgradeCode, new ProductCode), signed like the first.
next="${version%.*}.$((${version##*.} + 1))"
cp "$msi" "$tmp/velk-listener.msi"
(cd "$build_dir/msi-files" &&
  wixl -a x64 -D Version="$next" -o "$tmp/velk-listener-next.msi" \
    "$OLDPWD/packaging/windows/velk-listener.wxs" 2>/dev/null)
"$build_dir/sign-file.sh" "$tmp/velk-listener-next.msi"

. scripts/lib/checks.sh
on_check_failed() {
  ls -la "$dir" 2>&1 | sed 's/^/     | /'
  service_state | sed 's/^/     | /'
  tail -n 30 "$tmp/msi.log" 2>/dev/null | sed 's/^/     | /' || true
  ps -eo pid,etimes,args | grep -iE '[.]exe' | grep -v grep | sed 's/^/     | /' || true
}
msiexec() {  # msiexec /i|/x <package>: silent, logged, the exit status kept
  local rc=0
  (cd "$tmp" && wine msiexec "$1" "$2" /qn /l*v msi.log </dev/null >"$out" 2>&1) || rc=$?
  return "$rc"
}

static_file="$dir/tarnhttp/kept-by-upgrades.txt"
port=$(free_port)
mkdir -p "$(dirname "$settings")"
printf '{"locals":{"port":%d,"use_unencrypted_http":true}}' "$port" >"$settings"

check "the MSI is signed" signed "$tmp/velk-listener.msi"
check "the upgrade MSI is signed" signed "$tmp/velk-listener-next.msi"

check "msiexec /i /qn succeeds" msiexec /i velk-listener.msi
check "the install leaves the program and the service program" \
  test -f "$dir/tarn_velk.exe" -a -f "$dir/VelkTranslatorService.exe"
check "the installed tarn_velk.exe is signed" signed "$dir/tarn_velk.exe"
check "the service is running after the install" eval 'service_state | grep -q RUNNING'
# Wine's sc accepts "failure" but keeps nothing to read back: the check is
# that the install ran the action that sets the recovery actions.
check "the install sets the recovery actions" \
  grep -q "Action ended .*: SetRecovery[.] Return value 1[.]" "$tmp/msi.log"
check "the installed service answers on its configured port" answers_on "$port"

# The administrator changes a setting and adds a file; the upgrade keeps both.
port2=$(free_port)
printf '{"locals":{"port":%d,"use_unencrypted_http":true}}' "$port2" >"$settings"
echo kept >"$static_file"
before=$(cat "$settings" "$static_file" | sha256sum)
check "msiexec /i /qn of the next version succeeds" msiexec /i velk-listener-next.msi
check "the upgrade keeps the settings and the administrator's files" \
  [ "$(cat "$settings" "$static_file" 2>/dev/null | sha256sum)" = "$before" ]
check "the upgrade leaves the programs in place" \
  test -f "$dir/tarn_velk.exe" -a -f "$dir/VelkTranslatorService.exe"
check "the service runs again after the upgrade" eval 'service_state | grep -q RUNNING'
check "the upgraded service answers on the changed port" answers_on "$port2"

check "msiexec /x /qn succeeds" msiexec /x velk-listener-next.msi
check "the removal deletes the service" eval '! service_state | grep -q "RUNNING\|STOPPED\|PENDING"'
check "the removal deletes the program files" \
  test ! -e "$dir/tarn_velk.exe" -a ! -e "$dir/VelkTranslatorService.exe"
check "the service no longer answers" eval '! curl -sf -m 2 "http://127.0.0.1:$port2/rs/" -o /dev/null'
check "settings, logs and the administrator's files are kept" \
  eval 'test -f "$settings" -a -f "$static_file" && ls "$dir"/tarnhttp/logs/*_log.txt >/dev/null'

echo "wine-msi-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
