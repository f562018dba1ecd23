#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A small Python client doing the work of one Assert per call, for comparison.

Per call it checks the record, builds the digest input (subject, 0, predicate,
0, the object's JSON text, 0, the confidence's JSON text, 0, the raw source
hash), hashes it with BLAKE2b-256, signs the digest with Ed25519 (PyNaCl),
writes the JSON request body, POSTs it over one keep-alive connection
(http.client) and reads and decodes the answer.

Standalone (--seconds) it prints one line, in the form of trelm-load's:
RUN <name> <calls_per_second> <errors> <calls> <seconds> <peak_rss_kib> <peak_rss_kib>
With --serve it is driven by trelm-load (mode "external"), which alternates
it with the library in short slices: it reads "run <seconds>" lines from its
standard input and answers each with "done <calls> <errors> <seconds>".
"""

import argparse
import hashlib
import http.client
import json
import resource
import string
import sys
import time
import urllib.parse

import nacl.signing

HEX = set(string.hexdigits)


def validate(a):
    if not 0.0 <= a["confidence"] <= 1.0:
        raise ValueError("confidence out of range")
    if not a["object"]["type"]:
        raise ValueError("object type missing")
    sh = a["source_hash"]
    if len(sh) != 64 or not set(sh) <= HEX:
        raise ValueError("bad source_hash")


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def digest_input(a):
    return b"".join(
        (
            a["subject"].encode(),
            b"\0",
            a["predicate"].encode(),
            b"\0",
            dumps(a["object"]).encode(),
            b"\0",
            dumps(a["confidence"]).encode(),
            b"\0",
            bytes.fromhex(a["source_hash"]),
        )
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="base URL, e.g. http://127.0.0.1:8080")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--warmup", type=float, default=0.3)
    ap.add_argument("--name", default="python_assert_1")
    ap.add_argument("--serve", action="store_true", help="take run commands on stdin")
    args = ap.parse_args()

    u = urllib.parse.urlsplit(args.url)
    conn = http.client.HTTPConnection(u.hostname, u.port or 80)
    path = u.path.rstrip("/") + "/v1/assert"

    key = nacl.signing.SigningKey.generate()
    agent_id = key.verify_key.encode().hex()
    headers = {"Content-Type": "application/json", "X-Agent-Id": agent_id}

    assertion = {
        "subject": "Tesla_Inc",
        "predicate": "has_revenue",
        "object": {"type": "Number", "value": 96.7},
        "confidence": 0.95,
        "source_hash": "0" * 64,
        "source_class": "Clinical",
        "lifecycle": "Approved",
    }

    def one():
        a = dict(assertion)
        validate(a)
        d = hashlib.blake2b(digest_input(a), digest_size=32).digest()
        ts = int(time.time())
        sig = key.sign(d).signature.hex()
        body = {
            "subject": a["subject"],
            "predicate": a["predicate"],
            "object": a["object"],
            "confidence": a["confidence"],
            "signatures": [{"agent_id": agent_id, "signature": sig, "timestamp": ts}],
            "source_hash": a["source_hash"],
            "source_class": a["source_class"],
            "lifecycle": a["lifecycle"],
        }
        conn.request("POST", path, body=dumps(body).encode(), headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status >= 400:
            return False
        return bool(json.loads(data).get("hash"))

    def run(seconds):
        calls = errors = 0
        start = time.monotonic()
        end = start + seconds
        now = start
        while now < end:
            try:
                if not one():
                    errors += 1
            except (OSError, http.client.HTTPException, ValueError):
                errors += 1
                conn.close()
            calls += 1
            now = time.monotonic()
        return calls, errors, now - start

    if args.serve:
        while True:
            cmd = sys.stdin.readline().split()
            if not cmd or cmd[0] == "quit":
                break
            if cmd[0] == "run":
                calls, errors, elapsed = run(float(cmd[1]))
                print(f"done {calls} {errors} {elapsed:.6f}", flush=True)
        return 0

    run(args.warmup)
    calls, errors, elapsed = run(args.seconds)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"RUN {args.name} {calls / elapsed:.1f} {errors} {calls} {elapsed:.3f} {rss} {rss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
