#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A Python peer keeping many submissions in flight from one thread (asyncio).

Each of --in-flight coroutines holds one keep-alive connection (asyncio
streams over raw sockets) and per call does what bench/python_client.py does
for one Assert: check the record, build the digest input, hash it with
BLAKE2b-256, sign it with Ed25519 (PyNaCl), write the JSON body, POST it, read
and decode the answer.

Prints one line, in the form of trelm-multi-load's:
RUN <name> <claims/s> <errors> <claims> <seconds> <cpu us per claim> <peak RSS KiB>
"""

import argparse
import asyncio
import hashlib
import json
import os
import resource
import sys
import time
import urllib.parse

import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from python_client import digest_input, dumps, validate  # noqa: E402


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def main_async(args):
    u = urllib.parse.urlsplit(args.url)
    host, port = u.hostname, u.port or 80
    path = u.path.rstrip("/") + "/v1/assert"
    key = nacl.signing.SigningKey.generate()
    agent_id = key.verify_key.encode().hex()
    assertion = {
        "subject": "Tesla_Inc",
        "predicate": "has_revenue",
        "object": {"type": "Number", "value": 96.7},
        "confidence": 0.95,
        "source_hash": "0" * 64,
        "source_class": "Clinical",
        "lifecycle": "Approved",
    }
    head = (
        f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
        f"Content-Type: application/json\r\nX-Agent-Id: {agent_id}\r\n"
    )

    def request_bytes():
        a = dict(assertion)
        validate(a)
        d = hashlib.blake2b(digest_input(a), digest_size=32).digest()
        sig = key.sign(d).signature.hex()
        body = dumps(
            {
                "subject": a["subject"],
                "predicate": a["predicate"],
                "object": a["object"],
                "confidence": a["confidence"],
                "signatures": [{"agent_id": agent_id, "signature": sig, "timestamp": int(time.time())}],
                "source_hash": a["source_hash"],
                "source_class": a["source_class"],
                "lifecycle": a["lifecycle"],
            }
        ).encode()
        return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    tally = {"calls": 0, "errors": 0, "counting": False}

    async def one_connection(end):
        reader, writer = await asyncio.open_connection(host, port)
        try:
            while time.monotonic() < end:
                ok = False
                try:
                    writer.write(request_bytes())
                    headers = await reader.readuntil(b"\r\n\r\n")
                    status = int(headers[9:12])
                    length = 0
                    for line in headers.split(b"\r\n")[1:]:
                        if line[:15].lower() == b"content-length:":
                            length = int(line[15:])
                    data = await reader.readexactly(length)
                    ok = status < 400 and bool(json.loads(data).get("hash"))
                except (OSError, ValueError, asyncio.IncompleteReadError):
                    reader, writer = await asyncio.open_connection(host, port)
                if tally["counting"]:
                    tally["calls"] += 1
                    tally["errors"] += 0 if ok else 1
        finally:
            writer.close()

    async def run(seconds, counting):
        tally["counting"] = counting
        end = time.monotonic() + seconds
        await asyncio.gather(*(one_connection(end) for _ in range(args.in_flight)))

    if args.warmup > 0:
        await run(args.warmup, False)
    cpu0, t0 = cpu_seconds(), time.monotonic()
    await run(args.seconds, True)
    elapsed, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
    calls = tally["calls"]
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        f"RUN {args.name} {calls / elapsed:.1f} {tally['errors']} {calls} {elapsed:.3f} "
        f"{cpu * 1e6 / max(calls, 1):.2f} {rss}"
    )
    return 0 if tally["errors"] == 0 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--in-flight", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--name", default="python_asyncio_256")
    return asyncio.run(main_async(ap.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
