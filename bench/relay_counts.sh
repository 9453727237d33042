#!/usr/bin/env bash
# Load-independent costs of a relayed "/aj/doc_request" (3 exchanges): heap
# allocations, system calls and instructions of the service per call, each
# from a fixed load of its own (wrk -t1 -c8) so that one count's tool does
# not slow the others. Counts move little with the machine's load, so they
# compare builds where rates and CPU times cannot.
#   allocations: bench/alloc_counter.c preloaded into the service
#   system calls: strace -f -c attached during the run (per name, per call)
#   instructions (COUNT=callgrind): the service run under valgrind's callgrind,
#     collecting only during a fixed number of calls (slow, so few calls)
# Needs wrk, strace, a C compiler (and valgrind for the instructions).
#   bench/relay_counts.sh [seconds per count, default 3]
#   COUNT=callgrind [CALLGRIND_OUT=file] bench/relay_counts.sh [calls, default 300]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-3}
for tool in wrk strace cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

if [ "${COUNT:-}" = callgrind ]; then
  calls=${1:-300}
  out=$(mktemp -d)
  SERVICE_WRAP="valgrind --tool=callgrind --callgrind-out-file=$out/cg.%p"
  export SERVICE_WRAP
  source bench/service_fixture.sh
  trap 'stop_service_and_demo; rm -rf "$out"' EXIT
  body='{"o":{"page_id":"benchpage1","i":{"doc_id":"echo"}}}'
  # One connection for all calls (curl keeps it alive across URLs of one run).
  urls() { for _ in $(seq "$1"); do printf 'url = "http://127.0.0.1:%s/aj/doc_request"\noutput = "/dev/null"\n' "$velk_port"; done; }
  calls_on_one_connection() {
    urls "$1" | curl -fsS -K - -b "sess_id=$sess_id" -H 'Content-Type: application/json' \
      -d "$body" --parallel-max 1
  }
  calls_on_one_connection 20
  callgrind_control -z "$velk_pid" >/dev/null 2>&1
  calls_on_one_connection "$calls"
  callgrind_control -d "$velk_pid" >/dev/null 2>&1
  sleep 1
  # CALLGRIND_OUT=file keeps the profile (callgrind_annotate reads it).
  [ -z "${CALLGRIND_OUT:-}" ] || cp "$out/cg.$velk_pid.1" "$CALLGRIND_OUT"
  total=$(cat "$out"/cg.* | awk '/^summary:/ {s += $2} /^totals:/ {t += $2} END {print (s > 0 ? s : t)}')
  echo "instructions per relayed call (callgrind, $calls calls on one connection):" \
    "$(awk -v a="$total" -v b="$calls" 'BEGIN { printf "%.0f", a / b }')"
  service_survived
  exit 0
fi

counter=$(mktemp -d)
cc -O2 -shared -fPIC -o "$counter/alloc_counter.so" bench/alloc_counter.c -ldl -lpthread
export RELAY_COUNT_FILE="$counter/allocations"
SERVICE_WRAP="env LD_PRELOAD=$counter/alloc_counter.so ALLOC_COUNT_FILE=$RELAY_COUNT_FILE"
export SERVICE_WRAP
source bench/service_fixture.sh
trap 'stop_service_and_demo; rm -rf "$counter"' EXIT

wrk_post_script "$work/relay.lua" '{"o":{"page_id":"benchpage1","i":{"doc_id":"echo"}}}'
relay() { # seconds -> completed calls
  $load wrk -t1 -c8 -d"${1}s" -s "$work/relay.lua" "http://127.0.0.1:$velk_port/aj/doc_request" |
    awk '/requests in/ {print $1}'
}
allocations() { sleep 0.3; cat "$RELAY_COUNT_FILE"; }
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }

relay 1 >/dev/null # pools, session and caches warm
a0=$(allocations)
calls=$(relay "$duration")
a1=$(allocations)
echo "allocations per relayed call: $(per $((a1 - a0)) "$calls") ($calls calls)"

strace -f -c -o "$work/strace" -p "$velk_pid" 2>/dev/null &
strace_pid=$!
sleep 0.5
calls=$(relay "$duration")
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
echo "system calls per relayed call ($calls calls, strace attached):"
awk -v n="$calls" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 {
    errors = (NF == 6 ? $5 : 0)
    printf "  %-16s %6.2f%s\n", $NF, $4 / n, (errors > 0 ? sprintf("  (%.2f failed)", errors / n) : "")
  }' "$work/strace"

service_survived
