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

post_script() { # file body
  cat >"$1" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "sess_id=$sess_id"
wrk.body = '$2'
EOF
}
post_script "$work/relay.lua" "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"echo\"}}}"
post_script "$work/state.lua" \
  "{\"o\":{\"page_id\":\"$page\",\"i\":{\"doc_id\":\"state_req_f8yng\",\"res_ids\":[],\"sess_id\":\"$sess_id\"}}}"

rps() { # lua url
  wrk -t2 -c"$conns" -d"${duration}s" -s "$1" "$2" | awk '/^Requests\/sec:/ {print $2}'
}
back_end_conns() {
  ss -tn state established "( dport = :$demo_port )" 2>/dev/null | tail -n +2 | wc -l
}

direct=$(rps "$work/state.lua" "$back_end")
relay_conns_file="$work/conns"
( sleep "$((duration / 2))"; back_end_conns >"$relay_conns_file" ) &
relayed=$(rps "$work/relay.lua" "http://127.0.0.1:$velk_port/aj/doc_request")
wait $! 2>/dev/null || true
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$velk_pid/status")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
echo "relay rate: ${duration}s per run, wrk -t2 -c$conns, loopback, release build"
printf "%-40s %12s %12s %8s\n" "case" "service" "direct" "ratio"
printf "%-40s %12s %12s %8s\n" "doc_request via service vs state post (req/s)" "$relayed" "$direct" "$(ratio "$relayed" "$direct")"
echo "service connections to the back-end during the relay run: $(cat "$relay_conns_file" 2>/dev/null || echo '?') (wrk had $conns to the service)"
echo "service peak RSS: ${peak_rss} KiB"
service_survived
