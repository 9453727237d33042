#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the format check (the repo's .clang-format),
#   2. the whole C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the concurrent tests under ThreadSanitizer,
#   4. the fuzz targets, each for a bounded time,
#   5. the client library and the example app in headless Chromium, and the
#      Debian package (built, checked, installed, run, purged), both from one
#      release tree,
#   6. the Windows build under Wine: the service commands, then the installer
#      (silent install, upgrade in place, silent uninstall).
# Benchmarks are built (so they keep compiling) but not run.
set -euo pipefail
cd "$(dirname "$0")/.."
# No result may depend on the machine's locale or time zone.
export LC_ALL=C.UTF-8 TZ=UTC
scripts/install-deps.sh

started=$(date +%s)
stage() { echo "==== $1 ($(($(date +%s) - started)) s)"; }

stage "format"
scripts/format-check.sh

jobs=$(nproc)
# One tree per preset of CMakePresets.json (build/<preset>); the test
# presets carry the sanitizers' options and the TSan tree's label filter.
run_tree() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

stage "ASan + UBSan"
run_tree asan

stage "ThreadSanitizer"
run_tree tsan

stage "fuzzing"
scripts/fuzz.sh build/fuzz

stage "browser"
scripts/browser-test.sh build/release
stage "Debian package"
scripts/package-test.sh build/release

# The Windows executable, cross-built and driven through Wine's service manager,
# with the ASan tree's demo back-end behind it.
stage "Wine"
scripts/wine-test.sh build/win build/asan
scripts/wine-installer-test.sh build/win
scripts/wine-msi-test.sh build/win
stage "done"
echo "all tests passed"
