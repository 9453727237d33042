#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan), replays the
# saved crash inputs of fuzz/regressions/, then fuzzes each target for a
# bounded time on a copy of its seed corpus kept in the build folder (the
# repository's corpus is only read). Any finding fails the script and its
# input file is named.
#
#   scripts/fuzz.sh <build dir> [seconds per target] [seed]   (30 s, seed 1)
#
# The test command fuzzes with a fixed seed, so that a run of the same tree
# explores the same inputs and a red run can be repeated; give another seed
# (or "random") to explore further.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh <build dir> [seconds per target]" >&2
  exit 2
fi
build=$1
seconds=${2:-30}
seed=${3:-1}
[ "$seed" = random ] && seed=0  # libFuzzer's 0: a seed of its own each run
targets=(json_roundtrip csv_reader multipart_form router request_head)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Per input: 10 s at most and 2 GiB; inputs up to 256 KiB, well past every
# limit a reader has (the request header and the trailer, 64 KiB each; the
# multipart header block, 16 KiB), so that each can be reached and passed.
limits=(-timeout=10 -rss_limit_mb=2048 -max_len=262144)

failed=0
fuzz_start=$(date +%s)
report_failure() {  # target, log file, folder of its findings
  echo "fuzz: $1 FAILED; log: $2" >&2
  tail -n 40 "$2" >&2
  local found
  for found in "$3"/*; do
    [ -e "$found" ] && echo "fuzz: $1 crashing input: $found" >&2
  done
  failed=1
}

for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  findings="$build/fuzz-findings/$t"
  corpus="$build/fuzz-corpus/$t"
  log="$build/fuzz-logs/$t.log"
  rm -rf "$findings"
  mkdir -p "$findings" "$corpus" "$(dirname "$log")"

  # Every input that once crashed must pass now.
  replay_failed=0
  for saved in fuzz/regressions/"$t"/*; do
    [ -f "$saved" ] || continue
    if ! "$exe" "${limits[@]}" "$saved" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "fuzz: $t crashing input (saved regression): $saved" >&2
      replay_failed=1
    fi
  done
  if [ "$replay_failed" -ne 0 ]; then
    failed=1
    continue
  fi

  # The copy grows with what earlier runs in this build folder found.
  for input in fuzz/corpus/"$t"/*; do
    [ -e "$corpus/$(basename "$input")" ] || cp "$input" "$corpus"/
  done
  start=$(date +%s)
  if "$exe" "${limits[@]}" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(($(date +%s) - start)) s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    report_failure "$t" "$log" "$findings"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings above" >&2
  exit 1
fi
echo "fuzz: all targets passed ($(($(date +%s) - fuzz_start)) s)"
