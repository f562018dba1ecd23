# SPDX-License-Identifier: Apache-2.0
"""Fixtures: the local service on a free loopback port, and scripted servers."""

from __future__ import annotations

import http.server
import os
import re
import subprocess
import threading
import time

import pytest

import trelm


def _program(name: str) -> str:
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.fail(f"{name} must name the built program (the test is run by ctest)")
    return path


@pytest.fixture(scope="session")
def devserver():
    """The local service, on a free port; yields its base URL."""
    process = subprocess.Popen(
        [_program("TRELM_DEVSERVER"), "--listen", "127.0.0.1:0", "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = None
    deadline = time.monotonic() + 60
    while url is None and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        match = re.search(r"listening on (http://\S+)", line)
        if match:
            url = match.group(1)
    if url is None:
        process.kill()
        pytest.fail("the local service did not start")
    yield url
    process.terminate()
    process.wait(timeout=30)


@pytest.fixture(scope="session")
def cli() -> str:
    return _program("TRELM_CLI")


@pytest.fixture(scope="session")
def signer() -> trelm.Signer:
    return trelm.Signer.from_seed(bytes(range(32)))


class ScriptedServer:
    """An HTTP server on loopback that answers every request as `answer` says:
    a (status, headers, body) triple, or a callable taking the handler."""

    def __init__(self):
        self.answer = (200, {}, b"{}")
        self.requests: list[tuple[str, str, bytes]] = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, body))
                answer = outer.answer
                if callable(answer):
                    answer(self)
                    return
                status, headers, payload = answer
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _serve
            do_POST = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def scripted():
    server = ScriptedServer()
    yield server
    server.close()


ZERO_HASH = "00" * 32


def claim(**fields) -> trelm.Assertion:
    """A valid assertion; keyword arguments change single fields."""
    base = dict(subject="Tesla_Inc", predicate="has_revenue", object_type="Number",
                object_value=96.7, confidence=0.95, source_hash=ZERO_HASH)
    base.update(fields)
    subject = base.pop("subject")
    predicate = base.pop("predicate")
    object_type = base.pop("object_type")
    object_value = base.pop("object_value")
    return trelm.Assertion(subject, predicate, object_type, object_value, **base)
