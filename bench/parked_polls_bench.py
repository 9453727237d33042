#!/usr/bin/env python3
"""Parked polls through the running service: N pages each post one
"/aj/doc_replies" and wait for its answer, all parked at the same time.
Reports the service's peak resident memory (VmHWM) beside its idle memory and
whether every poll was held 2-4 s.

The hold is counted from the moment the state server served the poll's state
request (the demo back-end writes that moment per page id to the file named
by DEMO_STATE_TRACE), because a poll parks only once its state post is
answered. That is an upper bound of the hold: the poll parks a little later.
The time from writing the request is shown too; it adds the state post, which
under 10,000 polls at once is the state server's queue, not the hold.

The polls are written over one second, not in one burst, and every poll is
still parked at the same time: the first answer comes two seconds after its
poll, when the last one has long been written (the bench checks this).

    bench/parked_polls_bench.py PORT PID SESS_ID STATE_TRACE [PAGES=10000]

Run by bench/parked_polls_bench.sh, which builds and starts the service.
"""
import asyncio
import sys
import time


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request_bytes(sess_id, page_id):
    body = '{"o":{"page_id":"%s","i":{}}}' % page_id
    return (
        "POST /aj/doc_replies HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nCookie: sess_id=%s\r\n"
        "Content-Length: %d\r\n\r\n%s" % (sess_id, len(body), body)
    ).encode()


SEND_SECONDS = 1.0
SETUP_SECONDS = 2.0


async def poll(conn, request, delay):
    """(status, written at, answered at) on the monotonic clock."""
    reader, writer = conn
    await asyncio.sleep(delay)
    start = time.monotonic()
    writer.write(request)
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        status = int(head.split(b" ")[1])
        return ("ok" if status == 200 else "status %d" % status, start, time.monotonic())
    except (OSError, asyncio.IncompleteReadError) as e:
        return ("broken: " + str(e), start, None)
    finally:
        writer.close()


def last_state_posts(trace_path):
    """Page id -> when the state server last served its state request."""
    served = {}
    with open(trace_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                served[parts[0]] = float(parts[1])
    return served


def spread_line(name, values):
    values = sorted(values)
    return f"  {name} min/median/max: {values[0]:.2f} / {values[len(values)//2]:.2f} / {values[-1]:.2f} s"


async def poll_round(port, sess_id, pages, spread):
    # Every connection is open before any poll is written.
    conns = []
    for i in range(0, pages, 500):
        batch = [asyncio.open_connection("127.0.0.1", port) for _ in range(min(500, pages - i))]
        conns += await asyncio.gather(*batch)
    return await asyncio.gather(
        *[poll(c, request_bytes(sess_id, page_name(i)), spread * i / pages) for i, c in enumerate(conns)]
    )


def page_name(i):
    return "p%09d" % i


async def main():
    port, pid, sess_id, trace = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    pages = int(sys.argv[5]) if len(sys.argv) > 5 else 10000
    idle_rss = vm_kib(pid, "VmRSS")
    # Round one makes each page's queue (a page's very first poll is held for
    # two full ticks); round two is the steady state that is measured. Round
    # one is spread over a full tick so that the pages' ticks are too, and the
    # answers of round two do not all come in the same few milliseconds.
    await poll_round(port, sess_id, pages, SETUP_SECONDS)
    results = await poll_round(port, sess_id, pages, SEND_SECONDS)
    peak = vm_kib(pid, "VmHWM")

    answered = [(i, r) for i, r in enumerate(results) if r[0] == "ok"]
    failures = [r for r in results if r[0] != "ok"]
    served = last_state_posts(trace)
    holds = [r[2] - served[page_name(i)] for i, r in answered if page_name(i) in served]
    from_write = [r[2] - r[1] for _, r in answered]
    all_parked = bool(answered) and min(r[2] for _, r in answered) > max(r[1] for r in results)
    inside = sum(1 for h in holds if 2.0 <= h <= 4.0)
    print(f"parked polls through the service: {pages} pages, one doc_replies each, written over {SEND_SECONDS:.0f} s (second round)")
    print(f"  all parked at once (first answer after the last poll was written): {'yes' if all_parked else 'NO'}")
    print(f"  answered 200: {len(answered)}  failed: {len(failures)}")
    if holds:
        print(f"  held 2-4 s (from the state server's answer): {inside} of {len(holds)}"
              f"  (early {sum(1 for h in holds if h < 2.0)}, late {sum(1 for h in holds if h > 4.0)})")
        print(spread_line("hold", holds))
    if from_write:
        print(spread_line("answer time from writing the poll", from_write))
    print(f"  service memory: idle {idle_rss} KiB, peak (VmHWM) {peak} KiB = {peak/1024:.0f} MiB (goal <= 100 MB = 95 MiB)")
    if failures:
        print("  first failures:", failures[:3])


asyncio.run(main())
