#!/usr/bin/env python3
"""Sign-in attacks and the owner beside them, in one run. MODE madeup: 4 addresses
(127.60.0.x) each keep 64 sign-ins with made-up user names going at once; MODE guess: 40
addresses (127.62.0.x) each keep guessing USER's password, one attempt at a time. Each
attack runs SECONDS. Before it, idle: the owner's sign-in (median of 5) and an admin's
POST /api/apply and POST /api/confirm. During it: the owner's sign-in from a fresh address
that never failed (127.63.0.x) at 1, 3 and 5 s, then every 5 s, and once mid-attack the
apply and confirm. Prints those times beside the idle ones, and the password checks the
attackers got (answered 401) per minute, in total and for the busiest address.
Usage: signin_attack.py http|https HOST PORT USER PASSWORD MODE SECONDS"""
import http.client
import json
import ssl
import statistics
import sys
import threading
import time


def connect(scheme, host, port, src, timeout=180):
    if scheme == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection(host, port, timeout=timeout, source_address=(src, 0), context=ctx)
    return http.client.HTTPConnection(host, port, timeout=timeout, source_address=(src, 0))


def post(scheme, host, port, src, path, body, cookie=None):
    """(status, seconds, Set-Cookie) of one POST on a fresh connection."""
    c = connect(scheme, host, port, src)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    start = time.monotonic()
    try:
        c.request("POST", path, json.dumps(body), headers)
        r = c.getresponse()
        r.read()
        return r.status, time.monotonic() - start, r.getheader("Set-Cookie") or ""
    except OSError:
        return 0, time.monotonic() - start, ""
    finally:
        c.close()


def main():
    scheme, host, port, user, password, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
    seconds = float(sys.argv[7])
    fresh = iter(f"127.63.{i // 250}.{1 + i % 250}" for i in range(10**6))

    def owner():
        st, t, cookie = post(scheme, host, port, next(fresh), "/api/login", {"username": user, "password": password})
        return st, t, cookie.split(";")[0]

    def apply_and_confirm(cookie):
        a = post(scheme, host, port, "127.64.0.1", "/api/apply", {}, cookie)
        c = post(scheme, host, port, "127.64.0.1", "/api/confirm", {}, cookie)
        return a, c

    idle = [owner() for _ in range(5)]
    if any(st != 200 for st, _, _ in idle):
        sys.exit(f"signin_attack: the owner cannot sign in while idle: {[st for st, _, _ in idle]}")
    idle_ms = statistics.median(t for _, t, _ in idle) * 1000
    cookie = idle[0][2]
    (ast, at, _), (cst, ct, _) = apply_and_confirm(cookie)
    print(f"{mode}: idle: owner's sign-in {idle_ms:.0f} ms; apply {ast} in {at * 1000:.0f} ms, confirm {cst} in {ct * 1000:.0f} ms")

    if mode == "madeup":
        addrs = [f"127.60.0.{1 + i}" for i in range(4)]
        per = 64
    else:
        addrs = [f"127.62.0.{1 + i}" for i in range(40)]
        per = 1
    checks = {a: 0 for a in addrs}
    refused = [0]
    lock = threading.Lock()
    stop = threading.Event()
    n = [0]

    def attacker(src):
        while not stop.is_set():
            with lock:
                n[0] += 1
                i = n[0]
            name = f"nobody{i}" if mode == "madeup" else user
            st, _, _ = post(scheme, host, port, src, "/api/login", {"username": name, "password": f"wrong-{i}"})
            with lock:
                if st == 401:
                    checks[src] += 1
                elif st == 429:
                    refused[0] += 1
            if st != 401:
                stop.wait(0.05)

    threads = [threading.Thread(target=attacker, args=(a,)) for a in addrs for _ in range(per)]
    begin = time.monotonic()
    for t in threads:
        t.start()
    tries = []
    mid = None
    for at_s in [1, 3, 5] + list(range(10, int(seconds) + 1, 5)):
        wait = begin + at_s - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        st, t, _ = owner()
        tries.append((at_s, st, t))
        if mid is None and time.monotonic() - begin >= seconds / 2:
            mid = apply_and_confirm(cookie)
    if mid is None:
        mid = apply_and_confirm(cookie)
    stop.set()
    elapsed = time.monotonic() - begin
    for t in threads:
        t.join()
    minutes = elapsed / 60
    times = [t * 1000 for _, st, t in tries if st == 200]
    failed = [f"{a}s:{st}" for a, st, _ in tries if st != 200]
    first5 = max((t * 1000 for a, st, t in tries if a <= 5), default=0)
    print(f"{mode}: during the attack: owner's sign-in median {statistics.median(times) if times else 0:.0f} ms, "
          f"worst {max(times, default=0):.0f} ms, worst in the first 5 s {first5:.0f} ms (idle {idle_ms:.0f} ms)"
          + (f"; not signed in: {' '.join(failed)}" if failed else ""))
    (ast, at, _), (cst, ct, _) = mid
    print(f"{mode}: during the attack: apply {ast} in {at * 1000:.0f} ms, confirm {cst} in {ct * 1000:.0f} ms")
    print(f"{mode}: attackers' password checks per minute: {sum(checks.values()) / minutes:.1f} in total, "
          f"{max(checks.values()) / minutes:.1f} for the busiest of {len(addrs)} addresses; {refused[0]} refused with 429")


if __name__ == "__main__":
    main()
