#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Python module doing one submit per call, for comparison with the C++
Assert and with the pure-Python client (bench/python_client.py): the same
record, over one client.

Driven by trelm-load (mode "external"): it reads "run <seconds>" lines from
its standard input and answers each with "done <calls> <errors> <seconds>".
"""

import argparse
import sys
import time

import trelm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="base URL, e.g. http://127.0.0.1:8080")
    ap.add_argument("--serve", action="store_true", help="take run commands on stdin")
    args = ap.parse_args()

    client = trelm.Client(args.url, trelm.Signer.generate())
    assertion = trelm.Assertion("Tesla_Inc", "has_revenue", "Number", 96.7, confidence=0.95,
                                source_hash="0" * 64, source_class="Clinical",
                                lifecycle_stage="Approved")

    def run(seconds):
        calls = errors = 0
        start = time.monotonic()
        end = start + seconds
        now = start
        submit = client.submit
        while now < end:
            try:
                submit(assertion)
            except trelm.Error:
                errors += 1
            calls += 1
            now = time.monotonic()
        return calls, errors, now - start

    while True:
        cmd = sys.stdin.readline().split()
        if not cmd or cmd[0] == "quit":
            break
        if cmd[0] == "run":
            calls, errors, elapsed = run(float(cmd[1]))
            print(f"done {calls} {errors} {elapsed:.6f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
