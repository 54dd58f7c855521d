#!/usr/bin/env python3
"""Sends N large bodies at once from one loopback address without a session cookie and
prints, per transfer kind, how many bytes the server took before answering and its status.
Usage: upload.py http|https HOST PORT PATH N MIB [chunked]"""
import socket
import ssl
import sys
import threading


def one(scheme, host, port, path, mib, chunked, out, i):
    s = socket.create_connection((host, port), timeout=120, source_address=("127.3.0.1", 0))
    if scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname=host)
    total = mib * 1024 * 1024
    head = f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {total}\r\n\r\n"
    block = b"x" * (1024 * 1024)
    sent = 0
    try:
        s.sendall(head.encode())
        while sent < total:
            s.sendall(b"100000\r\n" + block + b"\r\n" if chunked else block)
            sent += len(block)
        if chunked:
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # the server stopped reading and closed
    status = "no answer"
    try:
        reply = s.recv(4096).decode(errors="replace")
        status = reply.split("\r\n", 1)[0] or "closed"
    except OSError as e:
        status = f"closed ({e.__class__.__name__})"
    out[i] = (sent, status)
    s.close()


def main():
    scheme, host, port, path, n, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
    chunked = len(sys.argv) > 7 and sys.argv[7] == "chunked"
    out = [None] * n
    threads = [threading.Thread(target=one, args=(scheme, host, port, path, mib, chunked, out, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = {}
    for sent, status in out:
        statuses[status] = statuses.get(status, 0) + 1
    mean = sum(s for s, _ in out) / n / 1024 / 1024
    print(f"{n} uploads ({'chunked' if chunked else 'Content-Length'}): {mean:.1f} MiB sent each on average; answers {statuses}")


if __name__ == "__main__":
    main()
