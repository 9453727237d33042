#!/usr/bin/env bash
# 10,000 pages each with one "/aj/doc_replies" poll parked in the service at
# the same time (release build, demo back-end as state server): answers inside
# the 2-4 s window and the service's peak memory.
#   bench/parked_polls_bench.sh [pages, default 10000]
set -euo pipefail
cd "$(dirname "$0")/.."
pages=${1:-10000}
ulimit -n "$(ulimit -Hn)"
# The demo notes when it serves each state request (see the Python side).
DEMO_STATE_TRACE=$(mktemp)
export DEMO_STATE_TRACE
source bench/service_fixture.sh
python3 bench/parked_polls_bench.py "$velk_port" "$velk_pid" "$sess_id" "$DEMO_STATE_TRACE" "$pages"
rm -f "$DEMO_STATE_TRACE"
service_survived
