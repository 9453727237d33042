#!/bin/sh
# with_node.sh <program> <args...>: runs the program, or exits 77 (ctest's
# "skipped") when this machine has no node.
command -v node >/dev/null 2>&1 || { echo "node is missing: skipped"; exit 77; }
if [ "${1#/}" != "$1" ] && [ ! -x "$1" ]; then
  echo "$1 is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
exec "$@"
