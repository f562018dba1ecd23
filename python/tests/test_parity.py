# SPDX-License-Identifier: Apache-2.0
"""The module's JSON text, digest and signature against the C++ program's
--dry-run, and the signature against an independent Ed25519 (PyNaCl)."""

from __future__ import annotations

import json
import subprocess

import nacl.signing
import pytest

import trelm

from conftest import ZERO_HASH

HASH_B = "ab" * 32

# (name, object type, object value, extra fields, vector)
CASES = [
    ("number", "Number", 96.7, {}, None),
    ("integer", "Number", 42, {}, None),
    ("negative zero", "Number", -0.0, {}, None),
    ("smallest subnormal", "Number", 5e-324, {}, None),
    ("largest double", "Number", 1.7976931348623157e308, {}, None),
    ("exponent boundary high", "Number", 1e21, {}, None),
    ("plain boundary high", "Number", 1e20, {}, None),
    ("exponent boundary low", "Number", 1e-7, {}, None),
    ("plain boundary low", "Number", 0.000001, {}, None),
    ("largest exact integer", "Number", 2**53, {}, None),
    ("large round integer", "Number", 10**20, {}, None),
    ("negative integer", "Number", -(10**15) - 7, {}, None),
    ("text with html", "Text", "<a href='x'>&</a>", {}, None),
    ("text with line separators", "Text", "a\u2028b\u2029c", {}, None),
    ("text with controls", "Text", "tab\there\nnl\x00nul\x1fus\x7fdel", {}, None),
    ("text with quotes", "Text", 'say "hi" \\ back', {}, None),
    ("text non-ascii", "Text", "Zürich 東京 😀", {}, None),
    ("empty text", "Text", "", {}, None),
    ("boolean", "Bool", True, {}, None),
    ("null", "Null", None, {}, None),
    ("list", "List", [1, 2.5, "x", None, False, [], {}], {}, None),
    ("map sorted", "Map", {"b": 1, "a": {"z": [1], "y": None}, "ä": "u"}, {}, None),
    ("confidence zero", "Number", 1, {"confidence": 0.0}, None),
    ("confidence one", "Number", 1, {"confidence": 1.0}, None),
    ("confidence tenth", "Number", 1, {"confidence": 0.1}, None),
    ("optional hashes", "Number", 1,
     {"parent_hash": HASH_B, "visual_hash": "0123456789abcdef", "epoch": HASH_B}, None),
    ("class and stage", "Number", 1, {"source_class": "Clinical", "lifecycle_stage": "Approved"},
     None),
    ("class with escapes", "Number", 1, {"source_class": "<x>\u2028"}, None),
    ("vector", "Number", 1, {}, [1.5, -0.0, 0.1, 1e-45, 3.4028234663852886e38, 1.17549435e-38]),
    ("vector thirds", "Number", 1, {}, [1 / 3, 2 / 3, 1e10 / 3, 1e-10 / 3]),
]

FLAG_OF = {"parent_hash": "--parent-hash", "visual_hash": "--visual-hash", "epoch": "--epoch",
           "source_class": "--source-class", "lifecycle_stage": "--lifecycle"}


def cli_dry_run(cli, key_file, tmp_path, object_type, object_value, extra, vector):
    args = [cli, "--key", str(key_file), "assert", "--subject", "Tesla_Inc", "--predicate",
            "has_revenue", "--object", object_type, json.dumps(object_value, ensure_ascii=False),
            "--confidence", repr(extra.get("confidence", 0.95)), "--source-hash", ZERO_HASH,
            "--dry-run"]
    for field, flag in FLAG_OF.items():
        if field in extra:
            args += [flag, extra[field]]
    if vector is not None:
        path = tmp_path / "vector.json"
        path.write_text(json.dumps(vector))
        args += ["--vector", str(path)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    return lines


@pytest.fixture(scope="module")
def key(tmp_path_factory):
    signer = trelm.Signer.generate()
    path = tmp_path_factory.mktemp("key") / "agent.key"
    signer.save_key_file(path)
    return signer, path


@pytest.mark.parametrize("name,object_type,object_value,extra,vector", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_the_cpp_program(cli, key, tmp_path, name, object_type, object_value, extra,
                                 vector):
    signer, key_file = key
    fields = dict(extra)
    fields.setdefault("confidence", 0.95)
    a = trelm.Assertion("Tesla_Inc", "has_revenue", object_type, object_value,
                        source_hash=ZERO_HASH, vector=vector, **fields)
    expected = cli_dry_run(cli, key_file, tmp_path, object_type, object_value, extra, vector)

    assert trelm.digest_input(a).hex() == expected["digest input"]
    assert trelm.digest(a).hex() == expected["digest"]

    entry = json.loads(expected["signature"])
    signed = trelm.Assertion("Tesla_Inc", "has_revenue", object_type, object_value,
                             source_hash=ZERO_HASH, vector=vector,
                             signatures=[trelm.Signature(entry["agent_id"], entry["signature"],
                                                         entry["timestamp"])],
                             **fields)
    assert trelm.canonical_json(signed).decode() == expected["body"]

    # Ed25519 is deterministic: the module's signature is the program's, and
    # an independent implementation accepts it.
    signature = signer.sign(trelm.digest(a))
    assert signature.hex() == entry["signature"]
    nacl.signing.VerifyKey(bytes.fromhex(signer.agent_id)).verify(trelm.digest(a), signature)
    assert trelm.verify_signature(a, signer.agent_id, signature)


def test_a_numpy_vector_is_the_list_it_holds():
    import numpy
    values = [0.1, 1e-45, -2.5, 3.4e38]
    from_list = trelm.Assertion("s", "p", "Number", 1, source_hash=ZERO_HASH, vector=values)
    array = numpy.array(values, dtype=numpy.float32)
    from_array = trelm.Assertion("s", "p", "Number", 1, source_hash=ZERO_HASH, vector=array)
    strided = trelm.Assertion("s", "p", "Number", 1, source_hash=ZERO_HASH,
                              vector=numpy.repeat(array, 2)[::2])
    assert from_array == from_list == strided
    assert trelm.digest(from_array) == trelm.digest(from_list)


@pytest.mark.parametrize("value", [2**53 + 1, 10**30, -(2**64) - 1, 10**400])
def test_integers_a_float64_cannot_hold_are_refused(value):
    with pytest.raises(ValueError, match="float64"):
        trelm.Assertion("s", "p", "Number", value, source_hash=ZERO_HASH)


@pytest.mark.parametrize("value", [object(), {1: "x"}, b"bytes", {"a": {1, 2}}])
def test_values_that_are_not_json_are_refused(value):
    with pytest.raises(TypeError):
        trelm.canonical_json(value)


def test_a_changed_field_no_longer_verifies(signer):
    a = trelm.Assertion("s", "p", "Number", 1, source_hash=ZERO_HASH)
    signature = signer.sign(trelm.digest(a))
    other = trelm.Assertion("s", "p", "Number", 2, source_hash=ZERO_HASH)
    assert trelm.verify_signature(a, signer.agent_id, signature)
    assert not trelm.verify_signature(other, signer.agent_id, signature)
    with pytest.raises(ValueError):
        trelm.verify_signature(a, "xyz", signature)
