#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A walk-through of the trelm module against an assertion service on this
machine: make an identity, submit one assertion, query it back, read health.

The identity is new on every run and thrown away at the end; the example
therefore prints its agent id but never its private key. Run the local
service first (trelm-devserver), then: python3 examples/python/basic.py
"""

import sys
import time

import trelm

BASE_URL = "http://127.0.0.1:3000"
ZERO_HASH = "0" * 64


def fatal(message: str) -> None:
    stamp = time.strftime("%Y/%m/%d %H:%M:%S")
    sys.stderr.write(f"{stamp} {message}\n")
    sys.exit(1)


def main() -> None:
    signer = trelm.Signer.generate()
    print(f"Agent ID (public key): {signer.agent_id}\n")

    assertion = trelm.Assertion("Tesla_Inc", "has_revenue", "Number", 96.7,
                                confidence=0.95, lifecycle_stage="Approved",
                                source_class="Clinical", source_hash=ZERO_HASH)
    with trelm.Client(BASE_URL, signer, timeout=10.0) as client:
        try:
            created = client.submit(assertion)
        except trelm.Error as e:
            fatal(f"Failed to assert: {e}")
        print(f"\u2713 Created assertion: {created.hash} ({created.status})\n")

        try:
            result = client.query(subject="Tesla_Inc", predicate="has_revenue", lens="Consensus")
        except trelm.Error as e:
            fatal(f"Failed to query: {e}")
        print("Query Results:")
        print(f"  Total: {result.total_count} assertions")
        print(f"  Has more: {'true' if result.has_more else 'false'}\n")
        for n, a in enumerate(result.assertions, 1):
            print(f"Assertion #{n}:")
            print(f"  Hash: {a.hash}")
            print(f"  Subject: {a.subject}")
            print(f"  Predicate: {a.predicate}")
            print(f"  Object: {a.object_value!r} ({a.object_type})")
            print(f"  Confidence: {a.confidence:.2f}")
            print(f"  Lifecycle: {a.lifecycle_stage}")
            print(f"  Source Class: {a.source_class}")
            print(f"  Signatures: {len(a.signatures)} agents\n")

        try:
            health = client.health()
        except trelm.Error as e:
            fatal(f"Failed health check: {e}")
        print("TrelmDB Health:")
        print(f"  Status: {health.status}")
        print(f"  Version: {health.version}")
        print(f"  Assertions: {health.assertions_count}")


if __name__ == "__main__":
    main()
