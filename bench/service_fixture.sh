# Sourced by the service benchmarks: builds the release service and the demo
# back-end, starts both on free loopback ports (scripts/lib/service.sh) and
# fetches a session cookie.
# Sets what scripts/lib/service.sh sets (work, demo_port, velk_port, velk_pid,
# demo_pid, back_end ...), sess_id, and `load` (a command prefix that pins a
# load generator).
# Pinning, so that figures taken on a shared machine can be compared: the
# service on SERVICE_CPUS, the demo back-end on BACKEND_CPUS, load generators
# on LOAD_CPUS (taskset lists). BENCH_PREBUILT=1 takes the binaries in
# BUILD_DIR as they are (to measure another tree's build). SERVICE_WRAP is a
# command prefix run between the pinning and the service (an env with
# LD_PRELOAD, valgrind).
build_dir=${BUILD_DIR:-build/bench-release}
service_cpus=${SERVICE_CPUS:-0,1}
backend_cpus=${BACKEND_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-4-6}
load="taskset -c $load_cpus"
if [ "${BENCH_PREBUILT:-0}" != 1 ]; then
  cmake --preset bench -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target tarn_velk demo_tier -j 2 >/dev/null
fi

. scripts/lib/service.sh
prepare_service "$build_dir" '"max_cmd_poll_seconds":2'
start_service_and_demo "taskset -c $backend_cpus" "taskset -c $service_cpus ${SERVICE_WRAP:-}"

curl -fsS -o /dev/null -c "$work/cookies" -H 'Content-Type: application/json' \
  -d '{"o":{"page_id":"benchpage0","i":{"doc_id":"echo"}}}' \
  "http://127.0.0.1:$velk_port/aj/doc_request" || true
sess_id=$(awk '$6 == "sess_id" {print $7}' "$work/cookies")
if [ -z "$sess_id" ]; then
  echo "no sess_id cookie from the service" >&2
  cat "$velk_log" >&2
  exit 1
fi

# Fails the benchmark when the service did not survive it.
service_survived() {
  if ! kill -0 "$velk_pid" 2>/dev/null; then
    echo "the service died during the run; last log lines:" >&2
    tail -5 "$velk_log" >&2
    return 1
  fi
}

# CPU time (user + system) of a process so far, in microseconds.
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1e6 / hz }' "/proc/$1/stat"
}
# Context switches (voluntary + involuntary) of all of a process's threads.
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
# A wrk script that POSTs `body` as JSON with the session cookie: file body.
wrk_post_script() {
  cat >"$1" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "sess_id=$sess_id"
wrk.body = '$2'
EOF
}
