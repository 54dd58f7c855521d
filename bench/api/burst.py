#!/usr/bin/env python3
"""A connection burst and fresh requests during it. One process opens N connections, PER
from each loopback source address 127.10.x.y and onwards, and holds them without sending a
byte; meanwhile fresh GET PATH requests from new addresses (127.250.0.x) are timed, one
every 100 ms, PROBES in all. Prints each probe's time (and its parts: the TCP connect, the
TLS handshake, the reply) and the summary. The client's TLS context is made once, before
any timing: loading a trust store takes tens of milliseconds and is not the server's time;
so is the resolver's first call (tens of milliseconds on the first probe's connect).
Usage: burst.py http|https HOST PORT PATH N PER PROBES"""
import multiprocessing
import socket
import ssl
import statistics
import sys
import time


def source(k):
    return f"127.{10 + k // 62500}.{k // 250 % 250}.{1 + k % 250}"


def hold(host, port, n, per, opened, done):
    held = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source(i // per), 0))
        s.connect_ex((host, port))
        held.append(s)
        opened.value = i + 1
    done.set()
    time.sleep(3600)


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fresh(ctx, host, port, path, i):
    t0 = time.monotonic()
    s = socket.create_connection((host, port), timeout=10, source_address=(f"127.250.0.{1 + i % 250}", 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t1 = time.monotonic()
    if ctx:
        s = ctx.wrap_socket(s, server_hostname=host)
    t2 = time.monotonic()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(4096)
        if not b:
            break
        got += b
    s.close()
    status = got.split(b"\r\n", 1)[0].decode(errors="replace")
    t3 = time.monotonic()
    parts = f"connect {(t1 - t0) * 1000:.1f}" + (f", handshake {(t2 - t1) * 1000:.1f}" if ctx else "") + f", reply {(t3 - t2) * 1000:.1f}"
    return (t3 - t0) * 1000, f"{status} ({parts})"


def main():
    scheme, host, port, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    n, per, probes = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    opened = multiprocessing.Value("i", 0)
    done = multiprocessing.Event()
    p = multiprocessing.Process(target=hold, args=(host, port, n, per, opened, done), daemon=True)
    p.start()
    while opened.value < 1024:
        time.sleep(0.001)
    ctx = client_context() if scheme == "https" else None
    socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    times = []
    worst = None  # (ms, probe, burst connections opened before it)
    for i in range(probes):
        before = opened.value
        try:
            ms, status = fresh(ctx, host, port, path, i)
        except OSError as e:
            ms, status = None, f"failed: {e}"
        print(f"probe {i}: {before} burst connections opened: " + (f"{ms:.1f} ms {status}" if ms is not None else status), flush=True)
        if ms is not None and status.startswith("HTTP/1.1 200"):
            times.append(ms)
            if worst is None or ms > worst[0]:
                worst = (ms, i, before)
        time.sleep(0.1)
    p.kill()
    if times:
        print(f"{scheme}: {len(times)}/{probes} fresh requests answered during the burst; median {statistics.median(times):.1f} ms, "
              f"worst {worst[0]:.1f} ms (probe {worst[1]}, {worst[2]} burst connections opened before it)")
    else:
        print(f"{scheme}: 0/{probes} fresh requests answered during the burst")


if __name__ == "__main__":
    main()
