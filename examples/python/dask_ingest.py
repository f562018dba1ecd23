#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Submits a file of claims (one JSON object per line) across the workers of
a Dask cluster. Each worker makes its own Signer from a key file and its own
Client from the URL: no secret is pickled or sent to a worker, only the
file's path, the key file's path and the service's URL.

    python3 dask_ingest.py claims.jsonl agent.key http://127.0.0.1:3000

A line holds the record's JSON keys: subject, predicate, object (type and
value), confidence, source_hash, and the optional ones.
"""

from __future__ import annotations

import json
import sys
from collections import Counter

import trelm

OPTIONAL = ("source_class", "parent_hash", "visual_hash", "epoch", "vector")


def assertion_of(line: str) -> trelm.Assertion:
    record = json.loads(line)
    extra = {key: record[key] for key in OPTIONAL if key in record}
    if "lifecycle" in record:
        extra["lifecycle_stage"] = record["lifecycle"]
    return trelm.Assertion(record["subject"], record["predicate"], record["object"]["type"],
                           record["object"].get("value"),
                           confidence=record.get("confidence", 1.0),
                           source_hash=record["source_hash"], **extra)


def submit_partition(lines: list[str], url: str, key_file: str,
                     max_in_flight: int = 64) -> list[dict]:
    """Runs on a worker: one partition's lines, submitted by a client of its own."""
    signer = trelm.Signer.from_key_file(key_file)
    counts: Counter[str] = Counter()
    claims = []
    for line in lines:
        try:
            claims.append(assertion_of(line))
        except (ValueError, KeyError, TypeError):
            counts["malformed"] += 1
    with trelm.Client(url, signer) as client:
        for result in client.submit_all(claims, max_in_flight=max_in_flight):
            counts[result.kind.value if isinstance(result, trelm.Error) else result.status] += 1
    return [dict(counts)]


def ingest(path: str, key_file: str, url: str, cluster_client, partitions: int = 4) -> Counter:
    """Submits every line of `path` through the cluster; returns the outcomes' counts."""
    import dask.bag

    bag = dask.bag.read_text(path).map(str.rstrip).filter(bool).repartition(partitions)
    per_partition = bag.map_partitions(submit_partition, url, key_file).compute()
    total: Counter[str] = Counter()
    for counts in per_partition:
        total.update(counts)
    return total


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        sys.stderr.write("usage: dask_ingest.py CLAIMS.jsonl KEY_FILE URL\n")
        return 2
    from distributed import Client as DaskClient, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, \
            DaskClient(cluster) as dask_client:
        counts = ingest(argv[1], argv[2], argv[3], dask_client)
    print(json.dumps(dict(sorted(counts.items()))))
    return 0 if set(counts) <= {"created", "exists"} else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
