#!/usr/bin/env python3
"""Start-up: time from process start to the first answer of the listener, on
an empty root folder (the service writes its default settings and listens on
8080). Five runs; each starts a fresh copy of the executable.

    bench/startup_bench.py path/to/tarn_velk
"""
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def first_answer_ms(exe):
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "tarn_velk")
        shutil.copy(exe, copy)
        start = time.monotonic()
        proc = subprocess.Popen([copy, "debug"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while time.monotonic() - start < 10:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=1)
                    conn.request("GET", "/")
                    body = conn.getresponse().read()
                    conn.close()
                    if body.startswith(b"404 page not found"):
                        return (time.monotonic() - start) * 1000
                except OSError:
                    time.sleep(0.001)
            return float("nan")
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)


runs = sorted(first_answer_ms(sys.argv[1]) for _ in range(5))
print("start-up to first answer on an empty root folder (5 runs, ms): "
      + ", ".join("%.1f" % r for r in runs) + "  (median %.1f; target < 100)" % runs[2])
