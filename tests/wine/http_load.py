#!/usr/bin/env python3
"""A small, bounded load for the service under Wine: GET requests over plain
HTTP or HTTPS from a few threads, each request on a connection of its own
(--fresh: a TCP connect and, for HTTPS, a full handshake every time) or all
on kept-alive connections. Every answer must be the not-found page.

Prints one line: "<requests> requests in <s> s: <rate> req/s, <failures> failed".
Exits 1 when any request failed. Only for servers on this machine.
"""
import argparse
import socket
import ssl
import sys
import threading
import time

EXPECTED = b"404 page not found"


def read_reply(sock):
    """Reads one HTTP/1.1 reply with a Content-Length; returns its body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply header")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ValueError("reply without Content-Length")
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        body += chunk
    return body[:length]


class Client:
    def __init__(self, args):
        self.args = args
        self.context = None
        if args.tls:
            self.context = ssl.create_default_context(cafile=args.ca)
            self.context.minimum_version = ssl.TLSVersion.TLSv1_2

    def connect(self):
        raw = socket.create_connection((self.args.host, self.args.port), timeout=10)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is None:
            return raw
        return self.context.wrap_socket(raw, server_hostname=self.args.host)

    def request(self, sock, close):
        header = "Connection: close\r\n" if close else ""
        sock.sendall(f"GET / HTTP/1.1\r\nHost: {self.args.host}\r\n{header}\r\n".encode())
        if not read_reply(sock).startswith(EXPECTED):
            raise ValueError("unexpected body")


def worker(client, count, fresh, failures, lock):
    sock = None
    for _ in range(count):
        try:
            if sock is None:
                sock = client.connect()
            client.request(sock, close=fresh)
            if fresh:
                sock.close()
                sock = None
        except (OSError, ValueError) as e:
            with lock:
                failures.append(str(e))
            if sock is not None:
                sock.close()
            sock = None
    if sock is not None:
        sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--ca", help="CA file that verifies the server (with --tls)")
    p.add_argument("--requests", type=int, default=1000)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--fresh", action="store_true", help="a new connection per request")
    args = p.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        sys.exit("http_load: only local servers")

    client = Client(args)
    failures, lock = [], threading.Lock()
    share, extra = divmod(args.requests, args.threads)
    threads = [
        threading.Thread(target=worker,
                         args=(client, share + (1 if i < extra else 0), args.fresh, failures, lock))
        for i in range(args.threads)
    ]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    print(f"{args.requests} requests in {took:.2f} s: {args.requests / took:.0f} req/s, "
          f"{len(failures)} failed" + (f" (first: {failures[0]})" if failures else ""))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
