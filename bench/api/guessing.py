#!/usr/bin/env python3
"""Distributed password guessing against one account, and its owner meanwhile. One wrong
password every 0.5 s for USER, each from the next of 40 source addresses (127.50.0.x), for
SECONDS; from half-time on, the owner tries the right password from an address that never
failed (127.51.0.1), once a second until signed in. Prints the guesses the server heard
(answered 401, not 429) per minute and the owner's time to sign in with the tries it took.
Usage: guessing.py http|https HOST PORT USER PASSWORD SECONDS"""
import http.client
import json
import ssl
import sys
import threading
import time


def login(scheme, host, port, src, user, password):
    if scheme == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection(host, port, timeout=30, source_address=(src, 0), context=ctx)
    else:
        c = http.client.HTTPConnection(host, port, timeout=30, source_address=(src, 0))
    try:
        c.request("POST", "/api/login", json.dumps({"username": user, "password": password}),
                  {"Content-Type": "application/json"})
        return c.getresponse().status
    finally:
        c.close()


def main():
    scheme, host, port, user, password = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    seconds = float(sys.argv[6])
    heard, refused = [0], [0]
    stop = threading.Event()
    owner = {}

    def guess(i):
        try:
            st = login(scheme, host, port, f"127.50.0.{1 + i % 40}", user, f"wrong-{i}")
        except OSError:
            return
        if st == 401:
            heard[0] += 1
        elif st == 429:
            refused[0] += 1

    def owner_tries():
        stop.wait(seconds / 2)
        start, tries = time.monotonic(), 0
        while not stop.is_set():
            tries += 1
            if login(scheme, host, port, "127.51.0.1", user, password) == 200:
                owner["ms"], owner["tries"] = (time.monotonic() - start) * 1000, tries
                return
            stop.wait(1)

    o = threading.Thread(target=owner_tries)
    o.start()
    begin, i, workers = time.monotonic(), 0, []
    while time.monotonic() - begin < seconds:
        t = threading.Thread(target=guess, args=(i,))
        t.start()
        workers.append(t)
        i += 1
        time.sleep(0.5)
    stop.set()
    for t in workers:
        t.join()
    o.join()
    minutes = seconds / 60
    print(f"guessing (40 addresses, {i} wrong passwords in {seconds:.0f} s): {heard[0] / minutes:.1f} guesses heard per minute, "
          f"{refused[0]} refused with 429")
    if owner:
        print(f"owner from a clean address: signed in after {owner['ms']:.0f} ms, {owner['tries']} tries")
    else:
        print("owner from a clean address: never signed in")


if __name__ == "__main__":
    main()
