#!/usr/bin/env bash
# Copies the example app (clients/example) to <rs folder>/app and the client
# library (clients/js) to <rs folder>/lib. A file is written only when it is
# missing or still holds what this script put there last time (the list of
# those files and their checksums is kept in <rs folder>/.velk-example); a file
# someone changed or put there is left alone, with a warning.
# Usage: scripts/install-example.sh <rs folder>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <rs folder>" >&2
  exit 2
fi
rs=$1
src=$(cd "$(dirname "$0")/.." && pwd)
manifest="$rs/.velk-example"
mkdir -p "$rs/app" "$rs/lib"

declare -A installed=()
if [ -f "$manifest" ]; then
  while read -r sum path; do installed[$path]=$sum; done <"$manifest"
fi

fresh_manifest=$(mktemp)
trap 'rm -f "$fresh_manifest"' EXIT
install_one() { # <source file> <path below rs>
  local from=$1 to=$2 target="$rs/$2" now
  if [ -e "$target" ]; then
    now=$(sha256sum "$target" | cut -d' ' -f1)
    if [ "${installed[$to]:-}" != "$now" ] && ! cmp -s "$from" "$target"; then
      echo "install-example: $target was changed by someone else; left as it is" >&2
      return
    fi
  fi
  cp "$from" "$target"
  echo "$(sha256sum "$target" | cut -d' ' -f1) $to" >>"$fresh_manifest"
}

for f in index.html app.js style.css; do install_one "$src/clients/example/$f" "app/$f"; done
for f in velk.js velk.d.ts; do install_one "$src/clients/js/$f" "lib/$f"; done
mv "$fresh_manifest" "$manifest"
trap - EXIT
