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
run_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

stage "ASan + UBSan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tree build/asan -DVELK_SANITIZE=address
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

stage "ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
run_tree build/tsan -DVELK_SANITIZE=thread -DVELK_TSAN_SUBSET=ON -DVELK_BUILD_BENCH=OFF
ctest --test-dir build/tsan -L concurrent -j "$jobs" --output-on-failure --timeout 600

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
stage "done"
echo "all tests passed"
