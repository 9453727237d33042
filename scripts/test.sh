#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrent tests
# under ThreadSanitizer, then the Windows build under Wine. Benchmarks are
# built (so they keep compiling) but not run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tree build/asan -DVELK_SANITIZE=address
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
run_tree build/tsan -DVELK_SANITIZE=thread -DVELK_TSAN_SUBSET=ON -DVELK_BUILD_BENCH=OFF
ctest --test-dir build/tsan -L concurrent -j "$jobs" --output-on-failure --timeout 600

# The Windows executable, cross-built and driven through Wine's service manager,
# with the ASan tree's demo back-end behind it.
scripts/wine-test.sh build/win build/asan
echo "all tests passed"
