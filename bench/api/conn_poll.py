#!/usr/bin/env python3
"""Readers while the connection list is polled: the p99 of GET /api/health and GET /api/me
(signed in), idle and while CLIENTS clients poll GET /api/connections back to back, each
SECONDS. Usage: conn_poll.py http|https HOST PORT USER PASSWORD CLIENTS SECONDS"""
import http.client
import json
import ssl
import sys
import threading
import time


def connect(scheme, host, port):
    if scheme == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection(host, port, timeout=60, context=ctx)
    return http.client.HTTPConnection(host, port, timeout=60)


def get(c, path, cookie):
    c.request("GET", path, headers={"Cookie": cookie})
    r = c.getresponse()
    r.read()
    return r.status


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))] * 1000 if xs else 0


def readers(scheme, host, port, cookie, seconds):
    """p99 in ms of /api/health and /api/me, asked in turn on one kept-alive connection."""
    c = connect(scheme, host, port)
    out = {"/api/health": [], "/api/me": []}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in out:
            start = time.monotonic()
            if get(c, path, cookie) != 200:
                sys.exit(f"conn_poll: {path} failed")
            out[path].append(time.monotonic() - start)
        time.sleep(0.02)
    c.close()
    return {p: p99(v) for p, v in out.items()}


def main():
    scheme, host, port, user, password = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    clients, seconds = int(sys.argv[6]), float(sys.argv[7])
    c = connect(scheme, host, port)
    c.request("POST", "/api/login", json.dumps({"username": user, "password": password}), {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"conn_poll: sign-in failed: {r.status}")
    cookie = r.getheader("Set-Cookie").split(";")[0]
    c.close()
    idle = readers(scheme, host, port, cookie, seconds)
    stop = threading.Event()
    polls, rows = [0], [0]

    def poller():
        pc = connect(scheme, host, port)
        while not stop.is_set():
            pc.request("GET", "/api/connections", headers={"Cookie": cookie})
            resp = pc.getresponse()
            body = resp.read()
            polls[0] += 1
            rows[0] = json.loads(body).get("total", 0) if resp.status == 200 else -1
        pc.close()

    ts = [threading.Thread(target=poller) for _ in range(clients)]
    for t in ts:
        t.start()
    busy = readers(scheme, host, port, cookie, seconds)
    stop.set()
    for t in ts:
        t.join()
    print(f"connections poll ({clients} clients, {polls[0]} listings of {rows[0]} flows in {seconds:.0f} s): "
          + ", ".join(f"{p} p99 {idle[p]:.1f} -> {busy[p]:.1f} ms" for p in idle))


if __name__ == "__main__":
    main()
