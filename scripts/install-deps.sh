#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again:
# apt-get skips what is already installed.
#
#   scripts/install-deps.sh          everything: build, run and the whole test
#                                    command (Wine, mingw, NSIS, clang, lintian,
#                                    Chromium, the browser tests' npm packages)
#   scripts/install-deps.sh --run    only what building and running the
#                                    service and the demo back-end need
#                                    (scripts/run.sh)
#   scripts/install-deps.sh --bench  everything, and the benchmarks' tools
set -euo pipefail

mode=all
case "${1:-}" in
  "") ;;
  --run) mode=run ;;
  --bench) mode=bench ;;
  *) echo "usage: $0 [--run | --bench]" >&2; exit 2 ;;
esac

# Building and running: the compiler and build tools, Boost's headers (Boost.JSON
# and Boost.URL are compiled into the project from their headers, Asio and
# Beast need no library), OpenSSL, the PDF converter of reports, and python3
# for run.sh's settings.
run_packages=(
  build-essential cmake ninja-build ccache pkg-config git curl
  libboost1.81-dev
  libssl-dev openssl
  wkhtmltopdf python3
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  # The report tests' check of PDFs (pdftotext).
  poppler-utils
  # Windows build and its test under Wine (scripts/wine-test.sh).
  g++-mingw-w64-x86-64-posix wine wine64
  # OpenSSL for the Windows build is cross-built from Debian's source package.
  dpkg-dev
  # Packages: the Windows installers (makensis; wixl and msiinfo for the MSI),
  # their Authenticode signatures (osslsigncode) and the Debian package check.
  nsis wixl msitools osslsigncode lintian fakeroot
  # Fuzz targets (libFuzzer with clang's sanitizers).
  clang libclang-rt-14-dev
  # The browser tests: Debian's Chromium and Firefox ESR driven from Node.
  chromium firefox-esr
)

packages=("${run_packages[@]}")
if [ "$mode" != run ]; then
  packages+=("${test_packages[@]}")
  # Node and npm: Debian's, unless a Node with its own npm is already there
  # (Debian's npm package conflicts with such a Node).
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi
# The load generator and reference server of bench/static_files_bench.sh,
# and the heap profiler that tells what each open connection holds.
if [ "$mode" = bench ]; then packages+=(wrk nginx heaptrack); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present ($mode)"
else
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$mode" = run ] && exit 0

# The browser tests' driver and the TypeScript compiler of the client
# library's type check, at the versions of their lock file: installed again
# whenever the lock file changed or a package of it is missing or incomplete
# (an interrupted npm ci leaves empty folders behind).
cd "$(dirname "$0")/.."
node_modules_complete() {
  node -e '
    const fs = require("fs"), path = require("path");
    const dir = process.argv[1];
    const lock = JSON.parse(fs.readFileSync(path.join(dir, "package-lock.json"), "utf8"));
    for (const p of Object.keys(lock.packages || {})) {
      if (p && !fs.existsSync(path.join(dir, p, "package.json"))) process.exit(1);
    }' tests/browser
}
if [ ! tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ] ||
  ! node_modules_complete; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi
