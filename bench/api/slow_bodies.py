#!/usr/bin/env python3
"""Slow request bodies against the connection cap, and fresh requests during them. ADDRS
source addresses (127.40.0.x) hold PER connections each, every one sending POST /api/login
with Content-Length: 8192 and then one byte every 2 s; a connection the server closes is
opened again at once, so the attack keeps the cap full as best it can. Once they are open,
fresh GET /api/health requests from new addresses (127.41.0.x) are timed, one every 200 ms,
PROBES in all. Prints each probe that failed, the count answered and the median and worst
time. Usage: slow_bodies.py http|https HOST PORT ADDRS PER PROBES"""
import socket
import ssl
import statistics
import sys
import threading
import time


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


HEAD = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Content-Length: 8192\r\n\r\n")


def attacker(ctx, host, port, src, stop, opened):
    s = None
    while not stop.is_set():
        try:
            if s is None:
                s = socket.create_connection((host, port), timeout=10, source_address=(src, 0))
                if ctx is not None:
                    s = ctx.wrap_socket(s, server_hostname=host)
                s.sendall(HEAD)
                opened[0] += 1
            s.sendall(b"{")
            stop.wait(2)
        except OSError:
            if s is not None:
                s.close()
            s = None
            stop.wait(0.05)
    if s is not None:
        s.close()


def probe(ctx, host, port, src):
    start = time.monotonic()
    s = socket.create_connection((host, port), timeout=10, source_address=(src, 0))
    try:
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname=host)
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        if not got.startswith(b"HTTP/1.1 200"):
            raise OSError("no 200: %r" % got[:40])
    finally:
        s.close()
    return (time.monotonic() - start) * 1000


def main():
    scheme, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    addrs, per, probes = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    ctx = client_context() if scheme == "https" else None
    stop = threading.Event()
    opened = [0]
    threads = []
    for a in range(addrs):
        for _ in range(per):
            t = threading.Thread(target=attacker, args=(ctx, host, port, f"127.40.0.{1 + a}", stop, opened), daemon=True)
            t.start()
            threads.append(t)
    deadline = time.monotonic() + 60
    while opened[0] < addrs * per and time.monotonic() < deadline:
        time.sleep(0.1)
    times, failed = [], 0
    for i in range(probes):
        try:
            times.append(probe(ctx, host, port, f"127.41.{i // 250}.{1 + i % 250}"))
        except OSError as e:
            failed += 1
            print(f"probe {i}: failed: {e}")
        time.sleep(0.2)
    stop.set()
    answered = len(times)
    summary = f"slow bodies ({addrs} addresses x {per}, {opened[0]} opened): {answered}/{probes} fresh requests answered"
    if times:
        summary += f", median {statistics.median(times):.1f} ms, worst {max(times):.1f} ms"
    print(summary)


if __name__ == "__main__":
    main()
