#!/usr/bin/env python3
"""The owner's sign-in beside sign-in attacks, timed against the idle sign-in of the same
run. Attackers run in processes of their own on ATTACK_CPUS, the owner on OWNER_CPU (the box
is pinned elsewhere by the caller). Idle first: the owner signs in from fresh addresses
(127.63.x.x) and from home (127.72.0.1, and 127.73.0.1 for the shared round) with the browser
that signed in there, which keeps its cookies. Then, for SECONDS each:
  madeup: 4 addresses (127.60.0.x) x 64 sign-ins at once with made-up user names;
  shared: 16 sign-ins at once guessing USER's password from the owner's home 127.73.0.1;
  wide:   300 addresses (127.70.x.x), each guessing USER's password one attempt at a time.
During each the owner tries at 1, 2, 3, 5, 7 s and then every 3 s, alternately from a fresh
address and from home with its browser's cookies (in the shared round home is the guessers'
address). Prints per round the owner's median and p95 for each kind and their ratios to
idle, every answer that was not 200, and the attackers' password checks (answered 401) per
minute and their 429s.
BENCH_ROUNDS, when set, names the rounds to run.
Usage: signin_owner.py http|https HOST PORT USER PASSWORD SECONDS OWNER_CPU ATTACK_CPUS(a,b-c)"""
import http.client
import json
import multiprocessing as mp
import os
import ssl
import statistics
import sys
import threading
import time


def cpus(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def post(scheme, host, port, src, body, cookies=None, timeout=120):
    """(status, seconds, Set-Cookie values) of one sign-in on a fresh connection."""
    if scheme == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection(host, port, timeout=timeout, source_address=(src, 0), context=ctx)
    else:
        c = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(src, 0))
    headers = {"Content-Type": "application/json"}
    if cookies:
        headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
    start = time.monotonic()
    try:
        c.request("POST", "/api/login", json.dumps(body), headers)
        r = c.getresponse()
        r.read()
        return r.status, time.monotonic() - start, r.msg.get_all("Set-Cookie") or []
    except OSError:
        return 0, time.monotonic() - start, []
    finally:
        c.close()


def attack(args, addrs, per, madeup, stop, counts):
    """One attacker process: per sign-ins at once from each address, until stop."""
    scheme, host, port, user, _, _, _, attack_cpus = args
    os.sched_setaffinity(0, cpus(attack_cpus))
    n = [0]
    lock = threading.Lock()

    def one(src):
        while not stop.is_set():
            with lock:
                n[0] += 1
                i = n[0]
            name = f"nobody-{os.getpid()}-{i}" if madeup else user
            st, _, _ = post(scheme, host, port, src, {"username": name, "password": f"wrong-{i}"})
            with counts.get_lock():
                if st == 401:
                    counts[0] += 1
                elif st == 429:
                    counts[1] += 1
                else:
                    counts[2] += 1
            if st != 401:
                stop.wait(0.05)

    threads = [threading.Thread(target=one, args=(a,)) for a in addrs for _ in range(per)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Owner:
    def __init__(self, args):
        self.scheme, self.host, self.port, self.user, self.password = args[0], args[1], args[2], args[3], args[4]
        self.fresh = iter(f"127.63.{i // 250}.{1 + i % 250}" for i in range(10**6))
        self.jar = {}  # home address -> the cookies its browser keeps

    def sign_in(self, src=None):
        """From a fresh address, or from home src with the cookies its browser keeps."""
        jar = self.jar.setdefault(src, {}) if src else {}
        st, t, set_cookies = post(self.scheme, self.host, self.port, src or next(self.fresh),
                                  {"username": self.user, "password": self.password}, jar)
        for h in set_cookies:
            k, _, v = h.split(";")[0].partition("=")
            if k != "brx_session":
                jar[k] = v
        return st, t


def summary(times):
    if not times:
        return "never signed in"
    s = sorted(times)
    p95 = s[min(len(s) - 1, int(round(0.95 * (len(s) - 1))))]
    return f"median {statistics.median(s) * 1000:.0f} ms, p95 {p95 * 1000:.0f} ms"


def ratio(times, idle):
    if not times:
        return "-"
    s = sorted(times)
    p95 = s[min(len(s) - 1, int(round(0.95 * (len(s) - 1))))]
    return f"{statistics.median(s) / idle:.2f}x / {p95 / idle:.2f}x"


def main():
    args = sys.argv[1:9]
    args[2] = int(args[2])
    seconds = float(args[5])
    os.sched_setaffinity(0, cpus(args[6]))
    owner = Owner(args)
    idle_new, idle_home = [], []
    for home in ("127.72.0.1", "127.73.0.1"):
        st, _ = owner.sign_in(home)
        if st != 200:
            sys.exit(f"signin_owner: the owner cannot sign in while idle: {st}")
    for _ in range(9):
        for kind, out in ((None, idle_new), ("127.72.0.1", idle_home)):
            st, t = owner.sign_in(kind)
            if st != 200:
                sys.exit(f"signin_owner: the owner cannot sign in while idle: {st}")
            out.append(t)
    idle = statistics.median(idle_new)
    print(f"idle: owner from a new address {summary(idle_new)}; from home with its browser {summary(idle_home)}")

    rounds = [
        ("madeup", [[f"127.60.0.{1 + i}"] for i in range(4)], 64, True, "127.72.0.1"),
        ("shared", [["127.73.0.1"]], 16, False, "127.73.0.1"),
        ("wide", [[f"127.70.{i // 250}.{1 + i % 250}" for i in range(p, 300, 6)] for p in range(6)], 1, False, "127.72.0.1"),
    ]
    only = os.environ.get("BENCH_ROUNDS", "").split()
    for name, groups, per, madeup, home in rounds:
        if only and name not in only:
            continue
        stop = mp.Event()
        counts = mp.Array("l", 3)
        procs = [mp.Process(target=attack, args=(args, g, per, madeup, stop, counts)) for g in groups]
        begin = time.monotonic()
        for p in procs:
            p.start()
        tries = {"new": [], "home": []}
        refused = []
        at = [1, 2, 3, 5, 7] + [7 + 3 * k for k in range(1, 100)]
        for i, at_s in enumerate(t for t in at if t < seconds):
            wait = begin + at_s - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            kind = "new" if i % 2 == 0 else "home"
            st, t = owner.sign_in(None if kind == "new" else home)
            if st == 200:
                tries[kind].append(t)
            else:
                refused.append(f"{kind}@{at_s}s:{st}")
        stop.set()
        elapsed = time.monotonic() - begin
        for p in procs:
            p.join()
        minutes = elapsed / 60
        print(f"{name}: owner from a new address {summary(tries['new'])} ({ratio(tries['new'], idle)} of idle); "
              f"from home with its browser {summary(tries['home'])} ({ratio(tries['home'], idle)} of idle)"
              + (f"; not signed in: {' '.join(refused)}" if refused else "; every try signed in"))
        print(f"{name}: attackers' password checks {counts[0] / minutes:.0f} per minute, "
              f"{counts[1]} refused with 429, {counts[2]} other answers")


if __name__ == "__main__":
    main()
