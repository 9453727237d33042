#!/usr/bin/env bash
# Re-runs a hostile page's and client's attacks on the release service and
# prints what they cost: the service's peak and settled memory after request
# body bombs, the log bytes written during floods of refused requests, and
# how long a normal call takes meanwhile. Figures only; nothing here passes
# or fails but the service's survival.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/service_fixture.sh

kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$velk_pid/status"; }
log_bytes() { du -sb "$root/logs" | cut -f1; }
normal_call() {
  curl -s -o /dev/null -w '%{time_total}' -b "sess_id=$sess_id" -H 'Content-Type: application/json' \
    -d '{"o":{"page_id":"benchpage0","i":{"doc_id":"echo"}}}' "http://127.0.0.1:$velk_port/aj/doc_request"
}

# A body of small keys, the costliest to parse per byte.
python3 - "$work/bomb.json" <<'PY'
import sys
keys = ",".join('"k%d":1' % n for n in range(6_000_000))
body = '{"o":{"page_id":"bombpage01","i":{' + keys + '}}}'
open(sys.argv[1], "w").write(body[: 64 * 1024 * 1024 - 3] + "}}}")
PY
bomb() {
  curl -s -o /dev/null -w '%{http_code} ' -b "sess_id=$sess_id" -H 'Content-Type: application/json' \
    --data-binary @"$work/bomb.json" "http://127.0.0.1:$velk_port/aj/doc_request" || true
}
echo "before bombs: RSS $(kb VmRSS) kB"
bomb; echo "one 64 MB body: peak RSS $(kb VmHWM) kB"
bombs=()
for _ in 1 2 3 4; do
  bomb &
  bombs+=($!)
done
wait "${bombs[@]}"
echo "four at once: peak RSS $(kb VmHWM) kB, normal call $(normal_call) s"
sleep 2
echo "settled: RSS $(kb VmRSS) kB"

# flood <seconds> <header lines...>: refused calls on kept-alive connections
# from 8 threads; prints the number of calls.
flood() {
  python3 - "$velk_port" "$@" <<'PY'
import http.client, sys, threading, time
port, seconds, headers = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
count = [0]
def run():
    end = time.time() + seconds
    c = http.client.HTTPConnection("127.0.0.1", port)
    while time.time() < end:
        try:
            c.putrequest("POST", "/aj/doc_request", skip_host=True)
            for h in headers:
                name, value = h.split(":", 1)
                c.putheader(name, value.strip())
            c.putheader("Content-Length", "2")
            c.endheaders(b"{}")
            c.getresponse().read()
            count[0] += 1
        except Exception:
            c = http.client.HTTPConnection("127.0.0.1", port)
threads = [threading.Thread(target=run) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(count[0])
PY
}
before=$(log_bytes)
calls=$(flood 10 "Host: 127.0.0.1:$velk_port" "Origin: http://evil.example")
echo "foreign-origin flood, 10 s: $calls calls, normal call $(normal_call) s"
sleep 11  # the writer's period
echo "  log bytes written: $(( $(log_bytes) - before ))"
before=$(log_bytes)
calls=$(flood 10 "Host: $(head -c 60000 /dev/zero | tr '\0' h).example")
echo "60 KB foreign Host flood, 10 s: $calls calls, normal call $(normal_call) s"
sleep 11
echo "  log bytes written: $(( $(log_bytes) - before ))"
service_survived
