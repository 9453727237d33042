# Sourced: the service and the demo back-end of one build folder, each on a
# free loopback port, the service run from a temporary folder with a root
# folder of its own; both are stopped and the folder removed on exit.
#
#   prepare_service <build dir> [settings members]   copies the service, writes its settings
#   ... put files below "$root" ...
#   start_service_and_demo [demo prefix] [service prefix]
#                                                     starts both, waits until both answer
#
# The settings point both back-ends at the demo; further "locals" members
# (e.g. '"max_cmd_poll_seconds":2') come as the second argument. A prefix is
# a command line that runs the program (e.g. "taskset -c 0,1").
# Sets: work, root, demo_port, velk_port, back_end, demo_pid, velk_pid, velk_log.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

service_pids=()
stop_service_and_demo() {
  local p
  for p in "${service_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

prepare_service() {
  service_build_dir=$1
  work=$(mktemp -d)
  trap stop_service_and_demo EXIT
  demo_port=$(free_port)
  velk_port=$(free_port)
  back_end="http://127.0.0.1:$demo_port/getDocument"
  # The service's root folder is "tarnhttp" beside its executable.
  root="$work/bin/tarnhttp"
  mkdir -p "$root/res_admin"
  cp "$service_build_dir/src/tarn_velk/tarn_velk" "$work/bin/"
  cat >"$root/res_admin/res_admin_settings.txt" <<SETTINGS
{"locals":{"debug":false,"get_doc_url":"$back_end",${2:+$2,}"port":$velk_port,"state_url":"$back_end","use_unencrypted_http":true}}
SETTINGS
}

# answers <port>: any HTTP answer within ~10 s.
answers() {
  local _
  for _ in $(seq 100); do
    curl -sS -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

start_service_and_demo() {
  # shellcheck disable=SC2086  # a prefix is a command line of its own words
  ${1:-} "$service_build_dir/demo/demo_tier" "$demo_port" >"$work/demo.log" 2>&1 &
  demo_pid=$!
  service_pids+=($demo_pid)
  velk_log="$work/velk.log"
  # shellcheck disable=SC2086
  ${2:-} "$work/bin/tarn_velk" debug >"$velk_log" 2>&1 &
  velk_pid=$!
  service_pids+=($velk_pid)
  answers "$demo_port" && answers "$velk_port"
}
