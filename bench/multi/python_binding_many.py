#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Python module keeping many submissions in flight from one thread:
Client.submit_all over batches of the same record, for --seconds.

Prints one line, in the form of trelm-multi-load's:
RUN <name> <claims/s> <errors> <claims> <seconds> <cpu us per claim> <peak RSS KiB>
"""

import argparse
import resource
import sys
import time

import trelm


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--in-flight", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--name", default="binding")
    args = ap.parse_args()

    client = trelm.Client(args.url, trelm.Signer.generate())
    claim = trelm.Assertion("Tesla_Inc", "has_revenue", "Number", 96.7, confidence=0.95,
                            source_hash="0" * 64, source_class="Clinical",
                            lifecycle_stage="Approved")
    def run(seconds):
        # One submit_all over a stream that ends when the time is up, so that
        # the window stays full from the first claim to the last.
        start = time.monotonic()
        end = start + seconds

        def claims():
            while time.monotonic() < end:
                yield claim

        results = client.submit_all(claims(), max_in_flight=args.in_flight)
        errors = sum(isinstance(r, trelm.Error) for r in results)
        return len(results), errors, time.monotonic() - start

    run(args.warmup)
    cpu0 = cpu_seconds()
    claims, errors, elapsed = run(args.seconds)
    cpu = cpu_seconds() - cpu0
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"RUN {args.name} {claims / elapsed:.1f} {errors} {claims} {elapsed:.3f} "
          f"{1e6 * cpu / max(claims, 1):.1f} {rss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
