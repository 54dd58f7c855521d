#!/usr/bin/env python3
"""Opens N idle connections to a loopback server (TLS ones complete their handshake), ten
from each source address 127.1.0.x so a per-address cap does not refuse them, prints
"holding N" and keeps them open until killed.  Usage: idle_conns.py http|https HOST PORT N"""
import signal
import socket
import ssl
import sys


def main():
    scheme, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    ctx = None
    if scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    held = []
    for i in range(n):
        s = socket.create_connection((host, port), timeout=10, source_address=(f"127.1.{i // 2500}.{1 + i // 10 % 250}", 0))
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname=host)
        held.append(s)
    print(f"holding {len(held)}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.pause()


if __name__ == "__main__":
    main()
