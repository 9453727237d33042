#!/usr/bin/env bash
# The push channel beside its baselines in one run (release build, demo
# back-end as state server and business tier): a command's round trip by
# push, by poll and as a direct post to the demo (p50/p99), and the service's
# memory and state requests for many open idle sockets.
#   bench/push_channel_bench.sh [sockets, default 10000] [rounds, default 400]
set -euo pipefail
cd "$(dirname "$0")/.."
sockets=${1:-10000}
rounds=${2:-400}
ulimit -n "$(ulimit -Hn)"
DEMO_STATE_TRACE=$(mktemp)
export DEMO_STATE_TRACE
source bench/service_fixture.sh
$load node --no-warnings --experimental-websocket bench/push_channel_bench.mjs \
  "$velk_port" "$demo_port" "$velk_pid" "$DEMO_STATE_TRACE" "$sess_id" "$sockets" "$rounds"
rm -f "$DEMO_STATE_TRACE"
service_survived
