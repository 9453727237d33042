#!/usr/bin/env python3
"""Parked polls through the running service: N pages each post one
"/aj/doc_replies" at the same time and wait for its answer. Reports how many
answers came inside the 2-4 s hold window (counted from the moment the request
was written, so the state post each poll makes is included), the slowest
answer, and the service's peak resident memory (VmHWM) beside its idle memory.

    bench/parked_polls_bench.py PORT PID SESS_ID [PAGES=10000]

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


async def poll(conn, request):
    reader, writer = conn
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
        return ("ok" if status == 200 else "status %d" % status, time.monotonic() - start)
    except (OSError, asyncio.IncompleteReadError) as e:
        return ("broken", str(e))
    finally:
        writer.close()


async def main():
    port, pid, sess_id = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    pages = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    idle_rss = vm_kib(pid, "VmRSS")
    # Round one makes each page's queue (a page's very first poll is held
    # for two full ticks); round two is the steady state that is measured.
    for _ in range(2):
        # Every connection is open before any poll is sent.
        conns = []
        for i in range(0, pages, 500):
            batch = [asyncio.open_connection("127.0.0.1", port) for _ in range(min(500, pages - i))]
            conns += await asyncio.gather(*batch)
        began = time.monotonic()
        results = await asyncio.gather(
            *[poll(c, request_bytes(sess_id, "p%09d" % i)) for i, c in enumerate(conns)]
        )
        took = time.monotonic() - began
    peak = vm_kib(pid, "VmHWM")
    times = [r[1] for r in results if r[0] == "ok"]
    failures = [r for r in results if r[0] != "ok"]
    inside = sum(1 for t in times if 2.0 <= t <= 4.0)
    early = sum(1 for t in times if t < 2.0)
    late = sum(1 for t in times if t > 4.0)
    print(f"parked polls through the service: {pages} pages, one doc_replies each, sent together (second round)")
    print(f"  answered 200: {len(times)}  inside 2-4 s: {inside}  early: {early}  late: {late}  failed: {len(failures)}")
    if times:
        times.sort()
        print(f"  answer time min/median/max: {times[0]:.2f} / {times[len(times)//2]:.2f} / {times[-1]:.2f} s (all done in {took:.2f} s)")
    print(f"  service memory: idle {idle_rss} KiB, peak (VmHWM) {peak} KiB = {peak/1024:.0f} MiB (target <= 150 MiB)")
    if failures:
        print("  first failures:", failures[:3])


asyncio.run(main())
