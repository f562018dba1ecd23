#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Clients that hold trelm-devserver's resources, and what the service does.

Each command starts its own service (--devserver, default
build-release/bin/trelm-devserver, on a private database unless --db) and
prints one line:

  shutdown --clients N
      N connections send a request head one byte a second, then the
      service gets SIGTERM:  SHUTDOWN <clients> <seconds_to_exit> <status>
  probe --clients N [--probes P] [--settle S]
      N clients send a byte a second and connect again whenever the service
      closes them; after S seconds (default 12, past the request deadline)
      P fresh GET /v1/health requests are timed by curl, one after another:
      PROBE <clients> <median_ms> <max_ms> <failed> <service_peak_rss_kib>
  smuggle
      a submission whose 2 MB body (over the limit) is sent whole, followed
      on the same connection by a GET /v1/health: SMUGGLE <answers> <statuses>, where
      one answer (413) means the refused request closed its connection
  pages [--records 300] [--parallel 4] [--deaf 300]
      stores RECORDS claims of about 1 MB each under one subject, then runs
      PARALLEL queries for all of them at once (limit RECORDS), then has DEAF
      clients ask for the same page and never read the answer:
      PAGES <records_per_page> <has_more> <rss_kib_after_queries>
            <rss_kib_with_deaf_clients> <service_peak_rss_kib>
"""
import argparse
import hashlib
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import nacl.signing

from slow_clients import read_answer  # beside this script

HEALTH = b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
# A head that never ends: its header line grows a byte at a time.
DRIP_HEAD = b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nX-Drip: "


def start(args):
    cmd = [args.devserver, "--listen", "127.0.0.1:0", "--quiet"]
    if args.db:
        cmd += ["--db", args.db]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    port = int(line.rsplit(":", 1)[1])
    return p, ("127.0.0.1", port)


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Drippers:
    """N connections, each sent one more byte a second; with reconnect, a
    connection the service closes is opened again."""

    def __init__(self, addr, n, reconnect):
        self.addr, self.reconnect = addr, reconnect
        self.socks = [self.connect() for _ in range(n)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(self.addr)
        except BlockingIOError:
            pass
        return [s, 0]

    def run(self):
        while not self.stop.is_set():
            for entry in self.socks:
                s, at = entry
                byte = DRIP_HEAD[at:at + 1] or b"a"
                try:
                    if s.send(byte) == 1:
                        entry[1] = at + 1
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    if self.reconnect and not self.stop.is_set():
                        entry[:] = self.connect()
                    else:
                        entry[:] = [s, at]
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s, _ in self.socks:
            s.close()


def cmd_shutdown(args):
    p, addr = start(args)
    d = Drippers(addr, args.clients, reconnect=False)
    time.sleep(2.5)
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    rc = p.wait()
    took = time.monotonic() - t0
    d.close()
    print(f"SHUTDOWN {args.clients} {took:.2f} {rc}")


def cmd_probe(args):
    p, addr = start(args)
    d = Drippers(addr, args.clients, reconnect=True)
    time.sleep(args.settle)
    took, failed = [], 0
    # Timed by curl, a process of its own, so that this one's threads (and
    # Python's lock) do not count.
    for _ in range(args.probes):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "60", "-w",
                            "%{http_code} %{time_total}", f"http://{addr[0]}:{addr[1]}/v1/health"],
                           capture_output=True, text=True)
        code, seconds = (r.stdout.split() + ["0", "60"])[:2]
        took.append(float(seconds) * 1000)
        failed += 0 if code == "200" else 1
        time.sleep(0.2)
    peak = status_kib(p.pid, "VmHWM")
    d.close()
    p.terminate()
    p.wait()
    print(f"PROBE {args.clients} {statistics.median(took):.1f} {max(took):.1f} {failed} {peak}")
    if args.verbose:
        print("times_ms " + " ".join(f"{t:.1f}" for t in took))


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def signed_body(key, agent, subject, value):
    obj = {"type": "string", "value": value}
    digest_input = b"".join((subject.encode(), b"\0", b"p", b"\0", dumps(obj).encode(), b"\0",
                             b"1", b"\0", bytes(32)))
    d = hashlib.blake2b(digest_input, digest_size=32).digest()
    return dumps({"subject": subject, "predicate": "p", "object": obj, "confidence": 1,
                  "signatures": [{"agent_id": agent, "signature": key.sign(d).signature.hex(),
                                  "timestamp": int(time.time())}],
                  "source_hash": "0" * 64}).encode()


def cmd_pages(args):
    p, addr = start(args)
    key = nacl.signing.SigningKey.generate()
    agent = key.verify_key.encode().hex()
    conn = http.client.HTTPConnection(*addr)
    for i in range(args.records):
        value = f"{i:08d}" + "a" * 999_900
        conn.request("POST", "/v1/assert", body=signed_body(key, agent, "Big", value),
                     headers={"Content-Type": "application/json", "X-Agent-Id": agent})
        r = conn.getresponse()
        r.read()
        if r.status >= 400:
            sys.exit(f"pages: submission {i} answered {r.status}")
    path = f"/v1/query?limit={args.records}&subject=Big"
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    results = []

    def query():
        s = socket.create_connection(addr)
        s.sendall(request)
        data = read_answer(s)
        s.close()
        results.append(json.loads(data[data.find(b"\r\n\r\n") + 4:]))

    ts = [threading.Thread(target=query) for _ in range(args.parallel)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    after_queries = status_kib(p.pid, "VmHWM")
    deaf = []
    for _ in range(args.deaf):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(addr)
        s.sendall(request)
        deaf.append(s)
    time.sleep(3)
    with_deaf = status_kib(p.pid, "VmRSS")
    peak = status_kib(p.pid, "VmHWM")
    page = results[0]
    print(f"PAGES {len(page['assertions'])} {str(page['has_more']).lower()} {after_queries} "
          f"{with_deaf} {peak}", flush=True)
    # Measured; how it stops is another command's business.
    p.kill()
    p.wait()
    for s in deaf:
        s.close()


def cmd_smuggle(args):
    p, addr = start(args)
    s = socket.create_connection(addr, timeout=15)
    try:
        s.sendall(b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 2000000\r\n\r\n" + b"x" * 2_000_000 + HEALTH)
    except OSError:
        pass  # closed before all of it was taken
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    statuses = [line.split()[1].decode() for line in data.split(b"\r\n")
                if line.startswith(b"HTTP/1.1 ") and not line.startswith(b"HTTP/1.1 100")]
    p.terminate()
    p.wait()
    print(f"SMUGGLE {len(statuses)} {','.join(statuses)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devserver", default="build-release/bin/trelm-devserver")
    ap.add_argument("--db", default="")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("shutdown")
    s.add_argument("--clients", type=int, default=1)
    s = sub.add_parser("probe")
    s.add_argument("--clients", type=int, default=2000)
    s.add_argument("--probes", type=int, default=5)
    s.add_argument("--settle", type=float, default=12)
    s.add_argument("--verbose", action="store_true")
    sub.add_parser("smuggle")
    s = sub.add_parser("pages")
    s.add_argument("--records", type=int, default=300)
    s.add_argument("--parallel", type=int, default=4)
    s.add_argument("--deaf", type=int, default=300)
    args = ap.parse_args()
    {"shutdown": cmd_shutdown, "probe": cmd_probe, "smuggle": cmd_smuggle, "pages": cmd_pages}[args.cmd](args)


if __name__ == "__main__":
    main()
