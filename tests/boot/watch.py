#!/usr/bin/env python3
"""Watches a network namespace from before a boot: run inside it as watch.py OUT.

Every few milliseconds it reads the addresses of wan0 and lan0 and net.ipv4.ip_forward, then
lists the nftables tables, and appends to OUT (CLOCK_MONOTONIC nanoseconds, the clock
systemd's *TimestampMonotonic values count in microseconds):
  ruleset T                 the first sample with a table
  address T DEV ADDR        the first sample with ADDR on DEV
  forward T                 the first sample with forwarding on
  open T WHAT               a sample with WHAT (an address or forwarding) and no table yet
Addresses and forwarding are read before the tables, so "open" means the address or the
forwarding was there while no ruleset was, never the other way round. After the first
sample it prints "watching" on standard output; it runs until it is killed.
"""
import subprocess
import sys
import time

WATCHED = ("wan0", "lan0")


def addresses():
    out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        f = line.split()
        # "2: wan0    inet 198.51.100.2/24 ..." (a veth shows as "wan0@if5" elsewhere, not here)
        if len(f) >= 4 and f[1].split("@")[0] in WATCHED:
            found.add((f[1].split("@")[0], f[3]))
    return found


def forwarding():
    with open("/proc/sys/net/ipv4/ip_forward") as f:
        return f.read().strip() == "1"


def has_table():
    out = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout
    return any(line.startswith("table ") for line in out.splitlines())


def main():
    out = open(sys.argv[1], "a", buffering=1)
    seen_addr, seen_fwd, seen_table = set(), False, False
    announced = False
    while True:
        now = time.monotonic_ns()
        addrs, fwd = addresses(), forwarding()
        table = has_table()
        if table and not seen_table:
            out.write(f"ruleset {now}\n")
            seen_table = True
        for dev, addr in sorted(addrs - seen_addr):
            out.write(f"address {now} {dev} {addr}\n")
            if not seen_table:
                out.write(f"open {now} {dev} {addr}\n")
        seen_addr |= addrs
        if fwd and not seen_fwd:
            out.write(f"forward {now}\n")
            if not seen_table:
                out.write(f"open {now} ip_forward\n")
            seen_fwd = True
        if not announced:
            print("watching", flush=True)
            announced = True
        time.sleep(0.002)


if __name__ == "__main__":
    main()
