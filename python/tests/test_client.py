# SPDX-License-Identifier: Apache-2.0
"""The client against the local service and scripted servers: answers,
errors with their kinds, the GIL, Ctrl-C and memory."""

from __future__ import annotations

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import trelm

from conftest import claim


def test_submit_query_health(devserver, signer):
    a = claim(subject=f"py-{time.monotonic_ns()}", vector=[0.5, 0.25])
    with trelm.Client(devserver, signer) as client:
        first = client.submit(a)
        again = client.submit(a)
        assert (first.status, first.status_code) == ("created", 201)
        assert (again.status, again.hash) == ("exists", first.hash)

        page = client.query(subject=a.subject, predicate=a.predicate, limit=10)
        assert page.total_count == 1 and not page.has_more and len(page) == 1
        stored = page.assertions[0]
        assert (stored.hash, stored.object_value, stored.vector) == (first.hash, 96.7, [0.5, 0.25])
        assert stored.signatures[0].agent_id == signer.agent_id

        health = client.health()
        assert health.status and health.assertions_count >= 1
    with pytest.raises(ValueError, match="closed"):
        client.health()


def test_submit_all_keeps_input_order_with_mixed_outcomes(devserver, signer):
    tag = time.monotonic_ns()
    good = [claim(subject=f"all-{tag}-{i}") for i in range(5)]
    bad = claim(subject="bad", source_hash="not hex")
    with trelm.Client(devserver, signer) as client:
        results = client.submit_all([good[0], bad, *good[1:], good[0]], max_in_flight=4)
        singles = [client.submit(a).hash for a in good]
    assert isinstance(results[1], trelm.ValidationError) and results[1].field == "source_hash"
    assert [r.hash for r in results if not isinstance(r, trelm.Error)] == [*singles, singles[0]]
    assert results[-1].status == "exists"


def error_body(code, message):
    return json.dumps({"error": message, "code": code}).encode()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stall(handler):
    time.sleep(3)


# (name, answer, expected class, expected kind, attributes)
ERRORS = [
    ("api 400", (400, {"Content-Type": "application/json"}, error_body("BAD", "no")),
     trelm.APIError, trelm.ErrorKind.API, {"status": 400, "code": "BAD", "message": "no"}),
    ("api 503 unusable body", (503, {}, b"down"), trelm.APIError, trelm.ErrorKind.API,
     {"status": 503, "code": "UNKNOWN", "message": "down"}),
    ("decode", (200, {"Content-Type": "application/json"}, b"{not json"), trelm.DecodeError,
     trelm.ErrorKind.DECODE, {}),
    ("timeout", stall, trelm.TimeoutError, trelm.ErrorKind.TIMEOUT, {}),
]


@pytest.mark.parametrize("name,answer,cls,kind,attributes", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_carry_their_kind(scripted, signer, name, answer, cls, kind, attributes):
    scripted.answer = answer
    client = trelm.Client(scripted.url, signer, timeout=1.0)
    with pytest.raises(cls) as caught:
        client.health()
    assert caught.value.kind == kind
    assert isinstance(caught.value, trelm.Error)
    for key, value in attributes.items():
        assert getattr(caught.value, key) == value


def test_transport_and_validation_errors(signer):
    client = trelm.Client(f"http://127.0.0.1:{closed_port()}", signer)
    with pytest.raises(trelm.TransportError) as caught:
        client.health()
    assert caught.value.kind == trelm.ErrorKind.TRANSPORT
    assert isinstance(caught.value, ConnectionError)
    with pytest.raises(trelm.ValidationError) as refused:
        client.submit(claim(confidence=2.0))
    assert refused.value.field == "confidence" and refused.value.kind == trelm.ErrorKind.VALIDATION


def test_two_threads_wait_for_a_slow_service_at_once(scripted, signer):
    arrived = threading.Barrier(2, timeout=20)

    def slow(handler):
        arrived.wait()  # both requests are in the server at the same time
        body = b'{"status":"ok","version":"1","assertions_count":0}'
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    scripted.answer = slow
    client = trelm.Client(scripted.url, signer, timeout=30.0)
    results = []
    threads = [threading.Thread(target=lambda: results.append(client.health().status))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    # With the GIL held during the wait, the second request would never reach
    # the server while the first waits, and the barrier would break.
    assert results == ["ok", "ok"]


def test_ctrl_c_ends_a_waiting_call(scripted):
    scripted.answer = stall
    program = textwrap.dedent(f"""
        import sys, time, trelm
        client = trelm.Client({scripted.url!r}, trelm.Signer.generate(), timeout=60.0)
        print("ready", flush=True)
        start = time.monotonic()
        try:
            client.health()
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - start, flush=True)
            sys.exit(0)
        sys.exit(3)
    """)
    process = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True,
                               env=os.environ)
    assert process.stdout.readline().strip() == "ready"
    deadline = time.monotonic() + 20
    while not scripted.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert scripted.requests, "the call never reached the server"
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=30)
    elapsed = time.monotonic() - sent
    assert process.returncode == 0, out
    assert "interrupted" in out
    assert elapsed < 2.5  # the stalled answer would take 3 s


def test_many_submissions_do_not_grow_memory(devserver, signer):
    client = trelm.Client(devserver, signer)
    a = claim(subject="memory", vector=[0.5] * 64)

    def rss_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize() // 1024

    for _ in range(2_000):
        client.submit(a)
    before = rss_kib()
    for _ in range(100_000):
        client.submit(a)
    grown = rss_kib() - before
    assert grown < 4096, f"RSS grew by {grown} KiB over 100,000 submissions"


def test_a_retry_policy_resends_a_shed_answer(scripted, signer):
    answers = [(503, {"Retry-After": "0"}, b"busy"),
               (200, {}, b'{"status":"ok","version":"1","assertions_count":3}')]

    def next_answer(handler):
        status, headers, body = answers.pop(0) if len(answers) > 1 else answers[0]
        handler.send_response(status)
        for key, value in headers.items():
            handler.send_header(key, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    scripted.answer = next_answer
    policy = trelm.RetryPolicy(max_attempts=3, initial_backoff=0.01, max_backoff=0.5)
    assert policy.max_attempts == 3
    health = trelm.Client(scripted.url, signer, retry=policy).health()
    assert health.assertions_count == 3
    assert len(scripted.requests) == 2
