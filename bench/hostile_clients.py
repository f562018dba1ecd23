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
  attacks [--only NAME] [--seconds S] [--probes P] [--big-records R]
      the five attacks, each on a service of its own, each for S seconds
      (default 15) while P fresh GET /v1/health requests are timed by curl
      (each given at most 20 s), one line a row:
      ATTACK <name> <probe_median_ms> <probe_max_ms> <probes_failed>
             <rss_kib_during> <peak_rss_kib> <attackers_ended>/<attackers> <detail>
        slow-readers  300 clients ask for a page of about 1.5 MB (--slow-page-kb;
                      more than loopback's socket buffers take at once) and read
                      2 KiB a second; ended: the connections the service has
                      closed (by its count of open sockets); detail: the
                      answers read whole
        idle-flood    5,000 idle connections from one address, each opened
                      again when the service closes it; detail: 503s seen by
                      the probes' address
        smuggle       a request hidden in the body of one whose length is in
                      "Content-Length : 5" or a folded line; detail: the
                      answers the hidden requests got (0 is right)
        drip-heads    4,000 connections over 4 loopback addresses, each head
                      sent 32 KiB at once (--drip-prefix-kb) and then growing
                      a byte per 50 ms; detail: the service's CPU
                      seconds during the attack
        big-page      R (default 300) claims of about 1 MB under one subject;
                      4 clients ask for the newest page over and over; detail:
                      the slowest page in ms and the SQLite temporary files'
                      peak bytes
  held [--delay 20ms] [--connections 256] [--seconds 5] [--procs 4]
      a service started with --answer-delay DELAY; CONNECTIONS keep-alive
      connections (split over PROCS client processes) each send their next
      GET /v1/health as soon as the last is answered:
      HELD <connections> <delay> <answers_per_s> <service_threads_after>
            <ideal_answers_per_s>
      Run with /usr/bin/python3 (PyNaCl) and a release build; loopback only.
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import resource
import selectors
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



# ---------------------------------------------------------------------------
# The five attacks, one table.

def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def probe_once(addr):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "20", "-w",
                        "%{http_code} %{time_total}", f"http://{addr[0]}:{addr[1]}/v1/health"],
                       capture_output=True, text=True)
    code, seconds = (r.stdout.split() + ["0", "20"])[:2]
    return code, float(seconds) * 1000


def open_sockets(pid):
    """The sockets the service has open."""
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
    except OSError:
        pass
    return n


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def temp_bytes(pid):
    """Bytes of the SQLite temporary files the service has open."""
    total = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            path = f"/proc/{pid}/fd/{fd}"
            try:
                if "etilqs_" in os.readlink(path):
                    total += os.stat(path).st_size
            except OSError:
                pass
    except OSError:
        pass
    return total


class Attack:
    """Runs `step` every `period` seconds on a thread until stopped."""

    def __init__(self, step, period):
        self.step, self.period = step, period
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.step()
            self.stop.wait(self.period)

    def close(self):
        self.stop.set()
        self.thread.join()


def nonblocking_connect(addr, source=None, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.setblocking(False)
    try:
        s.connect(addr)
    except BlockingIOError:
        pass
    except OSError:
        pass
    return s


def store_claims(addr, subject, count, size):
    key = nacl.signing.SigningKey.generate()
    agent = key.verify_key.encode().hex()
    conn = http.client.HTTPConnection(*addr, timeout=60)
    for i in range(count):
        value = f"{i:08d}" + "a" * (size - 8)
        conn.request("POST", "/v1/assert", body=signed_body(key, agent, subject, value),
                     headers={"Content-Type": "application/json", "X-Agent-Id": agent})
        r = conn.getresponse()
        r.read()
        if r.status >= 400:
            sys.exit(f"attacks: submission {i} answered {r.status}")
    conn.close()


def attack_slow_readers(addr, p, args):
    store_claims(addr, "Slow", 10, args.slow_page_kb * 100)
    request = b"GET /v1/query?subject=Slow&limit=10 HTTP/1.1\r\nHost: x\r\n\r\n"
    clients = []
    for _ in range(300):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(addr)
        s.sendall(request)
        s.setblocking(False)
        clients.append({"s": s, "data": bytearray(), "ended": False, "whole": False})

    def step():
        for c in clients:
            if c["ended"]:
                continue
            try:
                chunk = c["s"].recv(2048)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                c["ended"] = True
                continue
            c["data"] += chunk
            d = c["data"]
            end = d.find(b"\r\n\r\n")
            if end >= 0:
                length = 0
                for line in bytes(d[:end]).split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(d) >= end + 4 + length:
                    c["whole"] = True

    a = Attack(step, 1.0)

    def finish(service_sockets):
        a.close()
        # What the client has not read yet stays readable after the service
        # closes, so the service's side tells which connections it ended.
        ended = max(0, len(clients) - service_sockets)
        whole = sum(1 for c in clients if c["whole"])
        for c in clients:
            c["s"].close()
        return ended, len(clients), f"{whole}_read_whole"
    return finish


def attack_idle_flood(addr, p, args):
    sel = selectors.DefaultSelector()
    socks = {}
    ended = [0]

    def open_one():
        s = nonblocking_connect(addr)
        socks[s.fileno()] = s
        sel.register(s, selectors.EVENT_READ)

    for _ in range(5000):
        open_one()

    def step():
        for key, _ in sel.select(timeout=0):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del socks[s.fileno()]
                s.close()
                ended[0] += 1
                open_one()  # renewed at once

    a = Attack(step, 0.05)

    def finish(service_sockets):
        a.close()
        for s in list(socks.values()):
            s.close()
        return ended[0], 5000, "renewed_when_closed"
    return finish


def attack_smuggle(addr, p, args):
    hidden = b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
    heads = [
        b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Length : %d\r\n\r\n",
        b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nX-A: b\r\n Content-Length: %d\r\n\r\n",
        b"POST /v1/assert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n"
        b"Content-Type: application/json\r\n\r\n",
    ]
    results = {"served": 0, "ended": 0, "total": 0}

    def step():
        for h in heads:
            head = h % len(hidden) if b"%d" in h else h
            s = socket.create_connection(addr, timeout=3)
            s.sendall(head + hidden)
            data = b""
            try:
                while chunk := s.recv(65536):
                    data += chunk
                results["ended"] += 1
            except OSError:
                pass
            s.close()
            answers = [m for m in re.findall(rb"HTTP/1\.1 (\d{3})", data) if m != b"100"]
            # The first answer is the outer request's; any more is the hidden one's.
            results["served"] += max(0, len(answers) - 1)
            results["total"] += 1

    a = Attack(step, 0.2)

    def finish(service_sockets):
        a.close()
        return results["ended"], results["total"], f"{results['served']}_hidden_served"
    return finish


def attack_drip_heads(addr, p, args):
    sources = [f"127.0.0.{i}" for i in range(2, 6)]
    # Each head starts long, so that a service that scans a head again for
    # every byte that comes scans all of it each time.
    prefix = DRIP_HEAD + b"a" * (args.drip_prefix_kb * 1024)
    ended = [0]

    def connect(i):
        s = socket.socket()
        s.bind((sources[i % 4], 0))
        s.settimeout(10)
        s.connect(addr)
        s.sendall(prefix)
        s.setblocking(False)
        return [s, len(DRIP_HEAD)]

    conns = [connect(i) for i in range(4000)]
    cpu0 = cpu_seconds(p.pid)

    def step():
        for entry in conns:
            s, at = entry
            byte = DRIP_HEAD[at:at + 1] or b"a"
            try:
                if s.send(byte) == 1:
                    entry[1] = at + 1
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                ended[0] += 1
                try:
                    entry[:] = connect(ended[0])
                except OSError:
                    entry[:] = [nonblocking_connect(addr, sources[ended[0] % 4]), 0]

    a = Attack(step, 0.05)

    def finish(service_sockets):
        a.close()
        cpu = cpu_seconds(p.pid) - cpu0
        for s, _ in conns:
            s.close()
        return ended[0], 4000, f"{cpu:.1f}_cpu_s"
    return finish


def attack_big_page(addr, p, args):
    store_claims(addr, "Big", args.big_records, 1_000_000)
    request = b"GET /v1/query?subject=Big&limit=100 HTTP/1.1\r\nHost: x\r\n\r\n"
    slowest = [0.0]
    temp_peak = [0]
    stop = threading.Event()

    def query_loop():
        while not stop.is_set():
            t0 = time.monotonic()
            s = socket.create_connection(addr, timeout=60)
            s.sendall(request)
            read_answer(s)
            s.close()
            slowest[0] = max(slowest[0], (time.monotonic() - t0) * 1000)

    def watch_temp():
        while not stop.is_set():
            temp_peak[0] = max(temp_peak[0], temp_bytes(p.pid))
            stop.wait(0.01)

    ts = [threading.Thread(target=query_loop, daemon=True) for _ in range(4)]
    ts.append(threading.Thread(target=watch_temp, daemon=True))
    for t in ts:
        t.start()

    def finish(service_sockets):
        stop.set()
        for t in ts:
            t.join()
        return 0, 0, f"{slowest[0]:.0f}_ms_slowest_page_{temp_peak[0]}_temp_bytes"
    return finish


ATTACKS = {
    "slow-readers": attack_slow_readers,
    "idle-flood": attack_idle_flood,
    "smuggle": attack_smuggle,
    "drip-heads": attack_drip_heads,
    "big-page": attack_big_page,
}


def cmd_attacks(args):
    raise_fd_limit()
    names = [args.only] if args.only else list(ATTACKS)
    for name in names:
        p, addr = start(args)
        baseline = open_sockets(p.pid)
        finish = ATTACKS[name](addr, p, args)
        t0 = time.monotonic()
        time.sleep(min(2.0, args.seconds / 4))
        took, failed = [], 0
        for _ in range(args.probes):
            code, ms = probe_once(addr)
            took.append(ms)
            failed += 0 if code == "200" else 1
            if time.monotonic() - t0 > args.seconds:
                break
            time.sleep(0.2)
        left = args.seconds - (time.monotonic() - t0)
        if left > 0:
            time.sleep(left)
        rss = status_kib(p.pid, "VmRSS")
        peak = status_kib(p.pid, "VmHWM")
        ended, total, detail = finish(open_sockets(p.pid) - baseline)
        p.kill()
        p.wait()
        print(f"ATTACK {name} {statistics.median(took):.1f} {max(took):.1f} {failed} {rss} {peak} "
              f"{ended}/{total} {detail}", flush=True)



def held_client(addr, n, seconds, out):
    sel = selectors.DefaultSelector()
    for _ in range(n):
        s = socket.create_connection(addr)
        s.setblocking(False)
        s.send(HEALTH)
        sel.register(s, selectors.EVENT_READ, bytearray())
    answers = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            buf = key.data
            try:
                chunk = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(key.fileobj)
                continue
            buf += chunk
            # Each answer is one health answer; count whole ones.
            while True:
                head = buf.find(b"\r\n\r\n")
                if head < 0:
                    break
                length = int(re.search(rb"Content-Length: (\d+)", bytes(buf[:head])).group(1))
                if len(buf) < head + 4 + length:
                    break
                del buf[:head + 4 + length]
                answers += 1
                key.fileobj.send(HEALTH)
    out.put(answers)


def cmd_held(args):
    import multiprocessing
    cmd = [args.devserver, "--listen", "127.0.0.1:0", "--quiet", "--answer-delay", args.delay]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline().rsplit(":", 1)[1])
    addr = ("127.0.0.1", port)
    q = multiprocessing.Queue()
    per = args.connections // args.procs
    procs = [multiprocessing.Process(target=held_client, args=(addr, per, args.seconds, q))
             for _ in range(args.procs)]
    for pr in procs:
        pr.start()
    total = sum(q.get() for _ in procs)
    for pr in procs:
        pr.join()
    threads = status_kib(p.pid, "Threads")
    p.kill()
    p.wait()
    delay_s = float(args.delay[:-2]) / 1000 if args.delay.endswith("ms") else float(args.delay[:-1])
    ideal = per * args.procs / delay_s
    print(f"HELD {per * args.procs} {args.delay} {total / args.seconds:.0f} {threads} {ideal:.0f}")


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
    s = sub.add_parser("attacks")
    s.add_argument("--only", choices=sorted(ATTACKS))
    s.add_argument("--seconds", type=float, default=15)
    s.add_argument("--probes", type=int, default=10)
    s.add_argument("--big-records", type=int, default=300)
    s.add_argument("--slow-page-kb", type=int, default=1500)
    s.add_argument("--drip-prefix-kb", type=int, default=32)
    s = sub.add_parser("held")
    s.add_argument("--delay", default="20ms")
    s.add_argument("--connections", type=int, default=256)
    s.add_argument("--seconds", type=float, default=5)
    s.add_argument("--procs", type=int, default=4)
    args = ap.parse_args()
    {"shutdown": cmd_shutdown, "probe": cmd_probe, "smuggle": cmd_smuggle, "pages": cmd_pages,
     "attacks": cmd_attacks, "held": cmd_held}[args.cmd](args)


if __name__ == "__main__":
    main()
