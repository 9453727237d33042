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
targets=(json_roundtrip csv_reader multipart_form router request_head backend_answer)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Per input: 10 s at most and 2 GiB; inputs up to 256 KiB, well past every
# limit a reader has (the request header and the trailer, 64 KiB each, on
# the server and in the client; the multipart header block, 16 KiB), so that
# each can be reached and passed.
limits=(-timeout=10 -rss_limit_mb=2048 -max_len=262144)

# Targets run side by side, two at a time by default (each fuzzer is one
# process; CI machines have two cores or more): the stage takes about
# ceil(targets / 2) times the per-target time. VELK_FUZZ_PARALLEL=1 runs
# them one after another.
parallel=${VELK_FUZZ_PARALLEL:-2}

# fuzz_target <target>: replays its saved inputs, then fuzzes it; what it
# has to say goes to its report file, shown whole once it ends (so that the
# lines of targets running side by side do not mix). Non-zero on a finding.
fuzz_target() {
  local t=$1
  local exe="$build/fuzz/fuzz_$t"
  local findings="$build/fuzz-findings/$t"
  local corpus="$build/fuzz-corpus/$t"
  local log="$build/fuzz-logs/$t.log"
  local report="$build/fuzz-logs/$t.report"
  rm -rf "$findings"
  mkdir -p "$findings" "$corpus" "$(dirname "$log")"
  : >"$report"

  # Every input that once crashed must pass now.
  local saved replay_failed=0
  for saved in fuzz/regressions/"$t"/*; do
    [ -f "$saved" ] || continue
    if ! "$exe" "${limits[@]}" "$saved" >"$log" 2>&1; then
      tail -n 40 "$log" >>"$report"
      echo "fuzz: $t crashing input (saved regression): $saved" >>"$report"
      replay_failed=1
    fi
  done
  if [ "$replay_failed" -ne 0 ]; then
    cat "$report" >&2
    return 1
  fi

  # The copy grows with what earlier runs in this build folder found.
  local input
  for input in fuzz/corpus/"$t"/*; do
    [ -e "$corpus/$(basename "$input")" ] || cp "$input" "$corpus"/
  done
  local start
  start=$(date +%s)
  if "$exe" "${limits[@]}" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(($(date +%s) - start)) s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
    return 0
  fi
  {
    echo "fuzz: $t FAILED; log: $log"
    tail -n 40 "$log"
    local found
    for found in "$findings"/*; do
      [ -e "$found" ] && echo "fuzz: $t crashing input: $found"
    done
  } >>"$report"
  cat "$report" >&2
  return 1
}

failed=0
running=0
fuzz_start=$(date +%s)
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings above" >&2
  exit 1
fi
echo "fuzz: all targets passed ($(($(date +%s) - fuzz_start)) s)"
