#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl
  # Boost's headers only: Boost.JSON and Boost.URL are compiled into the
  # project from their headers, Asio and Beast need no library.
  libboost1.81-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format python3
  # Report PDFs (wkhtmltopdf) and their check in the report tests (pdftotext).
  wkhtmltopdf poppler-utils
  # Windows build and its test under Wine (scripts/wine-test.sh).
  g++-mingw-w64-x86-64-posix wine wine64
  # OpenSSL for the Windows build is cross-built from Debian's source package.
  dpkg-dev
  # Packages: the Windows installer (makensis) and the Debian package check.
  nsis lintian fakeroot
  # Fuzz targets (libFuzzer with clang's sanitizers).
  clang libclang-rt-14-dev
  # The browser tests: Debian's Chromium driven from Node.
  chromium
)
# Node and npm: Debian's, unless a Node with its own npm is already there
# (Debian's npm package conflicts with such a Node).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
# Optional: the load generator and reference server of bench/static_files_bench.sh.
if [ "${1:-}" = "--bench" ]; then packages+=(wrk nginx); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver and the TypeScript compiler of the client
# library's type check, at the versions of their lock file (again whenever
# the lock file changed).
cd "$(dirname "$0")/.."
if [ ! tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ]; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi
