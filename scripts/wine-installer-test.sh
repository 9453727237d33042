#!/usr/bin/env bash
# Builds the Windows installer, signed with a throwaway code-signing
# certificate, and runs it silently under Wine: a fresh install (service
# installed, running, answering), an upgrade in place that keeps a changed
# setting, and the silent uninstaller (service removed, program gone,
# settings kept). Every signature is checked with osslsigncode verify.
#
#   scripts/wine-installer-test.sh [build-folder]     (default: build/win)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/win}

. scripts/lib/wine-installers.sh
win_signed_build "$build_dir" installer
setup=$(ls "$build_dir"/velk-listener-*-win64.exe)

start_installer_wine setup

. scripts/lib/checks.sh
# What a failed check leaves behind: the program folder, the service, the
# Windows processes of the prefix.
on_check_failed() {
  ls -la "$dir" 2>&1 | sed 's/^/     | /'
  service_state | sed 's/^/     | /'
  ps -eo pid,etimes,args | grep -iE '[.]exe' | grep -v grep | sed 's/^/     | /' || true
}
gone_within() {  # gone_within <seconds>: the service is no longer known
  for _ in $(seq 1 $(($1 * 5))); do
    service_state | grep -q "RUNNING\|STOPPED\|PENDING" || return 0
    sleep 0.2
  done
  return 1
}

# The administrator's settings exist before the first install (a free port
# instead of 8080); the installer must leave them as they are.
port=$(free_port)
mkdir -p "$(dirname "$settings")"
printf '{"locals":{"port":%d,"use_unencrypted_http":true}}' "$port" >"$settings"

check "tarn_velk.exe is signed" signed "$build_dir/src/tarn_velk/tarn_velk.exe"
check "the installer is signed" signed "$setup"

cp "$setup" "$tmp/velk-listener-win64.exe"
run_wine "$tmp/velk-listener-win64.exe" /S
check "silent install leaves the program and the service program" \
  test -f "$dir/tarn_velk.exe" -a -f "$dir/VelkTranslatorService.exe" -a -f "$dir/uninstall.exe"
check "the service is running after the install" eval 'service_state | grep -q RUNNING'
check "the installed service answers on its configured port" answers_on "$port"
check "the installed uninstaller is signed" signed "$dir/uninstall.exe"
check "the installed tarn_velk.exe is signed" signed "$dir/tarn_velk.exe"

# A changed setting, then the same installer again: an upgrade in place.
port2=$(free_port)
printf '{"locals":{"port":%d,"use_unencrypted_http":true}}' "$port2" >"$settings"
before=$(sha256sum "$settings")
run_wine "$tmp/velk-listener-win64.exe" /S
check "the upgrade keeps the changed settings file" [ "$(sha256sum "$settings")" = "$before" ]
check "the service runs again after the upgrade" eval 'service_state | grep -q RUNNING'
check "the upgraded service answers on the changed port" answers_on "$port2"

# The uninstaller copies itself away and returns at once; wait for its work.
run_wine "$dir/uninstall.exe" /S
check "the silent uninstaller removes the service" gone_within 60
# Each program file may take the uninstaller up to a minute (a stopped
# service's process may still be ending); the service program goes first.
for _ in $(seq 1 650); do [ -e "$dir/tarn_velk.exe" ] || break; sleep 0.2; done
check "the program files are removed" test ! -e "$dir/tarn_velk.exe" -a ! -e "$dir/VelkTranslatorService.exe"
check "settings and logs are kept" eval 'test -f "$settings" && ls "$dir"/tarnhttp/logs/*_log.txt >/dev/null'

echo "wine-installer-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
