# SPDX-License-Identifier: Apache-2.0
"""A file of claims submitted across the two workers of a local Dask cluster."""

from __future__ import annotations

import json
import os
import sys
import time

import pytest

import trelm

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def test_a_file_of_claims_across_a_local_dask_cluster(devserver, tmp_path):
    import distributed
    sys.path.insert(0, EXAMPLES)
    import dask_ingest

    key_file = tmp_path / "agent.key"
    trelm.Signer.generate().save_key_file(key_file)
    tag = time.monotonic_ns()
    claims = tmp_path / "claims.jsonl"
    with claims.open("w") as out:
        for i in range(200):
            out.write(json.dumps({"subject": f"dask-{tag}", "predicate": f"p{i}",
                                  "object": {"type": "Number", "value": i},
                                  "confidence": 0.5, "source_hash": "00" * 32}) + "\n")
        out.write("not json\n")

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as dask_client:
        counts = dask_ingest.ingest(str(claims), str(key_file), devserver, dask_client,
                                    partitions=4)
        workers_used = len(dask_client.scheduler_info()["workers"])
    assert counts == {"created": 200, "malformed": 1}
    assert workers_used == 2

    with trelm.Client(devserver, trelm.Signer.generate()) as client:
        assert client.query(subject=f"dask-{tag}", limit=1000).total_count == 200
