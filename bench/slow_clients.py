#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Probe latency of a service while connections hold on.

Opens IDLE keep-alive connections (each after one answered GET /v1/health)
and SLOW connections that send a request head one byte every --gap seconds,
then times --probes requests on fresh connections (GET /v1/health, each with
a 30 s time-out) and prints

  PROBE <median_ms> <max_ms> <failed>

Usage: bench/slow_clients.py --url http://127.0.0.1:PORT [--idle 200]
       [--slow 64] [--gap 4] [--probes 5]
"""
import argparse
import socket
import statistics
import threading
import time
import urllib.parse

HEALTH = b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
SLOW_HEAD = b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"


def read_answer(s):
    data = bytearray()
    need = None
    while need is None or len(data) < need:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
        end = data.find(b"\r\n\r\n")
        if need is not None or end < 0:
            continue
        need = end + 4
        for line in bytes(data[:end]).split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                need += int(line.split(b":")[1])
    return bytes(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--idle", type=int, default=200)
    p.add_argument("--slow", type=int, default=64)
    p.add_argument("--gap", type=float, default=4)
    p.add_argument("--probes", type=int, default=5)
    a = p.parse_args()
    u = urllib.parse.urlparse(a.url)
    addr = (u.hostname, u.port)

    idle = []
    for _ in range(a.idle):
        s = socket.create_connection(addr)
        s.sendall(HEALTH)
        read_answer(s)
        idle.append(s)
    slow = [socket.create_connection(addr) for _ in range(a.slow)]
    stop = threading.Event()

    def trickle():
        at = 0
        while not stop.is_set() and at < len(SLOW_HEAD):
            for s in slow:
                try:
                    s.send(SLOW_HEAD[at:at + 1])
                except OSError:
                    pass
            at += 1
            stop.wait(a.gap)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(0.5)

    took, failed = [], 0
    for _ in range(a.probes):
        start = time.monotonic()
        try:
            s = socket.create_connection(addr, timeout=30)
            s.sendall(HEALTH)
            ok = read_answer(s).startswith(b"HTTP/1.1 200")
            s.close()
        except OSError:
            ok = False
        took.append((time.monotonic() - start) * 1000)
        failed += 0 if ok else 1
    stop.set()
    print(f"PROBE {statistics.median(took):.1f} {max(took):.1f} {failed}")


if __name__ == "__main__":
    main()
