#!/usr/bin/env bash
# Relay rate: "/aj/doc_request" calls per second through the service against
# the demo back-end, beside the rate of posting the service's own state
# request straight to the demo back-end with the same load generator. Each
# relayed call costs a state post and a business post besides its own
# exchange, so the ratio shows what the relay adds. Also reports how many TCP
# connections the service held to the back-end (keep-alive reuse).
# Needs wrk (scripts/install-deps.sh --bench).
#   bench/relay_rate_bench.sh [seconds per run, default 10] [connections, default 32]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
conns=${2:-32}
command -v wrk >/dev/null || { echo "missing wrk: run scripts/install-deps.sh --bench" >&2; exit 1; }

source bench/service_fixture.sh
page=benchpage1

wrk_post_script "$work/relay.lua" "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"echo\"}}}"
wrk_post_script "$work/state.lua" \
  "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"state_req_f8yng\",\"res_ids\":[],\"sess_id\":\"$sess_id\"}}}"

rounds=${ROUNDS:-3}
run_wrk() { # lua url -> req/s and requests
  $load wrk -t2 -c"$conns" -d"${duration}s" -s "$1" "$2" |
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {print r, n}'
}
back_end_conns() {
  ss -tn state established "( dport = :$demo_port )" 2>/dev/null | tail -n +2 | wc -l
}
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf "%-6s %12s %12s %12s %12s %12s %8s\n" "$@"; }

echo
echo "relay: ${duration}s per run, wrk -t2 -c$conns on cpus $load_cpus, service on $service_cpus," \
  "demo on $backend_cpus, $rounds rounds alternating"
row "round" "relay req/s" "svc us/call" "svc cs/call" "direct req/s" "demo us/call" "ratio"
for r in $(seq "$rounds"); do
  d0=$(cpu_us "$demo_pid")
  read -r direct direct_n < <(run_wrk "$work/state.lua" "$back_end")
  d1=$(cpu_us "$demo_pid")
  c0=$(cpu_us "$velk_pid")
  s0=$(ctx_switches "$velk_pid")
  ( sleep "$((duration / 2))"; back_end_conns >"$work/conns" ) &
  read -r relayed relayed_n < <(run_wrk "$work/relay.lua" "http://127.0.0.1:$velk_port/aj/doc_request")
  wait $! 2>/dev/null || true
  c1=$(cpu_us "$velk_pid")
  s1=$(ctx_switches "$velk_pid")
  row "$r" "$relayed" "$(per $((c1 - c0)) "$relayed_n")" "$(per $((s1 - s0)) "$relayed_n")" \
    "$direct" "$(per $((d1 - d0)) "$direct_n")" "$(ratio "$relayed" "$direct")"
done
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$velk_pid/status")
echo "(ratio: relayed calls against state posts straight to the demo; each relayed call makes"
echo " a state post and a business post besides its own exchange)"
echo "service connections to the back-end during the last relay run: $(cat "$work/conns" 2>/dev/null || echo '?') (wrk had $conns to the service)"
echo "service threads: $(ls /proc/$velk_pid/task | wc -l); peak RSS: ${peak_rss} KiB"
service_survived
